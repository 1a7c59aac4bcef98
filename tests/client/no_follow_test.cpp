// Links planted in the launcher's folders: no writer follows them, no folder walk passes them.
#include "client/directories.h"
#include "updater/file_manifest.h"
#include "updater/update_signature.h"
#include "util/stream_io.h"

#include "tests/support/files.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

mode_t mode_of(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

bool contains_text(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

bool opens(const std::string &path, const char *mode) {
    FILE *f = fopen_no_follow(path.c_str(), mode);
    if (f != nullptr)
        fclose(f);
    return f != nullptr;
}

// Each writer is handed a link to a victim file; the victim keeps its bytes and its mode.
TEST(NoFollow, WritersLeaveTheLinkedFileAlone) {
    struct row {
        const char *what;
        const char *name;                               // the link, inside the folder
        std::function<bool(const std::string &)> write; // true when it claims success
    };
    const row rows[] = {
        {"fopen wb", "download.tmp", [](const std::string &p) { return opens(p, "wb"); }},
        {"fopen ab", "log.txt", [](const std::string &p) { return opens(p, "ab"); }},
        {"lock file", "lock.tmp",
         [](const std::string &p) {
             const int fd = lock_file_acquire(p.c_str());
             lock_file_release(fd);
             return fd >= 0;
         }},
        {"writeable probe", "xx-rw-test.qqq",
         [](const std::string &p) {
             const std::string folder = p.substr(0, p.rfind('/'));
             return qorl_create_and_check_writeable_directory(folder.c_str(), 0700, nullptr) == 1;
         }},
        {"boot exec", "korvix_v1.01",
         [](const std::string &p) {
             char *const argv[] = {const_cast<char *>("x"), nullptr};
             qorl_boot_exec(p.c_str(), argv); // returns: the link is refused
             return false;
         }},
    };
    for (const row &r : rows) {
        scratch_dir dir("no-follow");
        const std::string victim = dir / "victim";
        ASSERT_TRUE(write_file(victim, "precious"));
        ASSERT_EQ(chmod(victim.c_str(), 0644), 0);
        ASSERT_EQ(mkdir((dir / "folder").c_str(), 0700), 0);
        const std::string link = dir / (std::string("folder/") + r.name);
        ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);

        EXPECT_FALSE(r.write(link)) << r.what;
        EXPECT_EQ(read_file(victim), "precious") << r.what;
        EXPECT_EQ(mode_of(victim), 0644u) << r.what;
    }
    // The lock that cannot be opened is told apart from one held elsewhere.
    scratch_dir dir("no-follow-lock");
    ASSERT_EQ(symlink((dir / "victim").c_str(), (dir / "lock.tmp").c_str()), 0);
    EXPECT_EQ(lock_file_acquire((dir / "lock.tmp").c_str()), lock_file_unopenable);
    EXPECT_FALSE(file_exists(dir / "victim"));
}

TEST(NoFollow, FolderWalkStopsAtALink) {
    scratch_dir dir("walk");
    const std::string base = dir / "executables";
    const std::string elsewhere = dir / "elsewhere";
    ASSERT_EQ(mkdir(base.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
    ASSERT_EQ(symlink(elsewhere.c_str(), (base + "/sub").c_str()), 0);
    ASSERT_TRUE(write_file(base + "/plain", "x"));
    ASSERT_TRUE(write_file(dir / "new.tmp", "new"));

    struct row {
        const char *relative;
        bool opens;
        const char *leaf;
    };
    const row rows[] = {
        {"x", true, "x"},         {"a/b/x", true, "x"}, // made on the way
        {"a//b/y", true, "y"},    {"sub/x", false, ""}, // a link to a folder is not a folder
        {"sub/c/x", false, ""},                         // nor is anything made below it
        {"plain/x", false, ""},   {"../x", false, ""},
        {"a/../../x", false, ""}, // never above the folder
        {"a/./x", false, ""},     {"..", false, ""},
    };
    for (const row &r : rows) {
        const char *leaf = nullptr;
        const int fd = qorl_open_directory_below(base.c_str(), r.relative, 0700, &leaf);
        EXPECT_EQ(fd >= 0, r.opens) << r.relative;
        if (fd >= 0) {
            EXPECT_STREQ(leaf, r.leaf) << r.relative;
            close(fd);
        }
    }
    EXPECT_TRUE(file_exists(base + "/a/b"));
    EXPECT_FALSE(file_exists(elsewhere + "/c"));

    EXPECT_EQ(qorl_rename_below((dir / "new.tmp").c_str(), base.c_str(), "sub/x"), 0);
    EXPECT_FALSE(file_exists(elsewhere + "/x"));
    EXPECT_EQ(qorl_rename_below((dir / "new.tmp").c_str(), base.c_str(), "../escaped"), 0);
    EXPECT_FALSE(file_exists(dir / "escaped"));
    EXPECT_EQ(qorl_rename_below((dir / "new.tmp").c_str(), base.c_str(), "a/b/x"), 1);
    EXPECT_EQ(read_file(base + "/a/b/x"), "new");
}

// At a fixed path in a shared folder (the debug log's) another user may plant a named pipe,
// which would hold an opener until someone reads it, or a file of theirs open to all.
TEST(NoFollow, OnlyPlainFilesOfOurOwnAreOpenedForWriting) {
    scratch_dir dir("planted");
    const std::string pipe = dir / "pipe";
    const std::string foreign = dir / "foreign";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0666), 0);
    ASSERT_TRUE(write_file(foreign, "their bytes"));
    ASSERT_EQ(chmod(foreign.c_str(), 0666), 0);
    ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0) << "the tests run as root";
    struct row {
        const char *what;
        std::string path;
        const char *mode;
        bool opens;
    } rows[] = {
        {"a pipe, appending", pipe, "ab", false},
        {"a pipe, writing", pipe, "wb", false},
        {"a pipe, reading", pipe, "rb", false},
        {"another user's file, appending", foreign, "ab", false},
        {"another user's file, writing", foreign, "wb", false},
        {"another user's file, reading", foreign, "rb", true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // In a child, so that an open that waits fails the test instead of hanging it.
        const int status = run_in_child([&] { return opens(r.path, r.mode) ? 1 : 0; }, 5000);
        EXPECT_EQ(status, r.opens ? 1 : 0);
    }
    EXPECT_EQ(read_file(foreign), "their bytes");
}

// A pipe planted where the launcher reads its own files (the manifest, the accepted serial,
// an image) would hold the open until a writer came; a folder or a pipe is no file to read.
// Every reader opens without waiting, takes a regular file only, and says what it refused.
TEST(NoFollow, ReadersTakeOnlyRegularFilesWithoutWaiting) {
    struct reader {
        const char *what;
        std::string content;                            // of a regular file it takes
        std::function<bool(const std::string &)> opens; // true when it took the file
    };
    const reader readers[] = {
        {"fopen rb", "x", [](const std::string &p) { return opens(p, "rb"); }},
        {"open below a folder", "x",
         [](const std::string &p) {
             const std::string folder = p.substr(0, p.rfind('/'));
             const int at = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
             const int fd = open_regular_file(at, p.substr(p.rfind('/') + 1).c_str());
             close(at);
             const bool blocking = fd >= 0 && (fcntl(fd, F_GETFL) & O_NONBLOCK) == 0 &&
                                   (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
             if (fd >= 0)
                 close(fd);
             return blocking;
         }},
        {"manifest", "0123456789 5 a\n",
         [](const std::string &p) {
             tavu_file_manifest m;
             return m.load_file(p.c_str()) == 1;
         }},
        {"accepted serial", "7\n",
         [](const std::string &p) {
             accepted_update accepted;
             return load_accepted_serial(p.c_str(), &accepted) == 1 && accepted.serial == 7;
         }},
        {"image start", "",
         [](const std::string &p) {
             char *const argv[] = {const_cast<char *>("x"), nullptr};
             qorl_boot_exec(p.c_str(), argv); // a start that works never comes back
             return false;
         }},
    };
    struct planted {
        const char *what;
        std::function<bool(const std::string &, const std::string &content)> make;
        bool regular;
    };
    const planted kinds[] = {
        {"a pipe",
         [](const std::string &p, const std::string &) { return mkfifo(p.c_str(), 0600) == 0; },
         false},
        {"a folder",
         [](const std::string &p, const std::string &) { return mkdir(p.c_str(), 0700) == 0; },
         false},
        {"a regular file",
         [](const std::string &p, const std::string &content) { return write_file(p, content); },
         true},
    };
    for (const reader &r : readers) {
        for (const planted &k : kinds) {
            if (k.regular && r.content.empty())
                continue; // the image would start
            SCOPED_TRACE(std::string(r.what) + ", " + k.what);
            scratch_dir dir("readers");
            const std::string path = dir / "file";
            ASSERT_TRUE(k.make(path, r.content));
            // In a child, so that an open that waits fails the test instead of hanging it.
            const std::string log_path = dir / "log";
            const int status = run_in_child(
                [&] {
                    log_capture log(log_path, 1);
                    return r.opens(path) ? 1 : 0;
                },
                5000);
            EXPECT_EQ(status, k.regular ? 1 : 0);
            EXPECT_EQ(contains_text(read_file(log_path), "' is not a regular file, refused."),
                      !k.regular)
                << read_file(log_path);
        }
    }
}

// A pipe planted at a name the launcher writes (the write probe, the lock file, the partial
// download it resumes) would hold the open until a reader came, and with a reader it would
// take the bytes. Every writer opens without waiting, takes a regular file only, and says
// what it refused.
TEST(NoFollow, WritersTakeOnlyRegularFilesWithoutWaiting) {
    struct writer {
        const char *what;
        const char *name;                              // in a private folder
        std::function<bool(const std::string &)> took; // true when it took the file
    };
    const writer writers[] = {
        {"writeable probe", "xx-rw-test.qqq",
         [](const std::string &p) {
             const std::string folder = p.substr(0, p.rfind('/'));
             return qorl_create_and_check_writeable_directory(folder.c_str(), 0700, nullptr) == 1;
         }},
        {"lock file", "lock.tmp",
         [](const std::string &p) {
             const int fd = lock_file_acquire(p.c_str());
             lock_file_release(fd);
             return fd >= 0;
         }},
        {"resumed download", "download.tmp",
         [](const std::string &p) {
             const int fd = open_regular_for_writing(p.c_str(), O_RDWR, 0600);
             const bool blocking = fd >= 0 && (fcntl(fd, F_GETFL) & O_NONBLOCK) == 0 &&
                                   (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
             if (fd >= 0)
                 close(fd);
             return blocking;
         }},
        {"fopen wb", "bootname.txt", [](const std::string &p) { return opens(p, "wb"); }},
    };
    struct planted {
        const char *what;
        bool pipe;
        bool reader; // someone holds the pipe open for reading
    };
    const planted kinds[] = {
        {"a pipe no one reads", true, false},
        {"a pipe with a reader", true, true},
        {"a regular file", false, false},
    };
    for (const writer &w : writers) {
        for (const planted &k : kinds) {
            SCOPED_TRACE(std::string(w.what) + ", " + k.what);
            scratch_dir dir("writers");
            ASSERT_EQ(chmod(dir.path().c_str(), 0700), 0);
            const std::string path = dir / w.name;
            if (k.pipe)
                ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
            else
                ASSERT_TRUE(write_file(path, "kept"));
            // In a child, so that an open that waits fails the test instead of hanging it.
            const std::string log_path = dir / "log";
            const int status = run_in_child(
                [&] {
                    const int reader = k.reader ? open(path.c_str(), O_RDONLY | O_NONBLOCK) : -1;
                    log_capture log(log_path, 1);
                    const int took = w.took(path) ? 1 : 0;
                    if (reader >= 0)
                        close(reader);
                    return took;
                },
                5000);
            EXPECT_EQ(status, k.pipe ? 0 : 1);
            EXPECT_EQ(contains_text(read_file(log_path), "' is not a regular file, refused."),
                      k.pipe)
                << read_file(log_path);
            struct stat st;
            if (k.pipe) { // left where it was
                EXPECT_TRUE(lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode));
            }
        }
    }
}

// Like OpenSSH's folder checks: only this user's own folder that no one else may write.
TEST(PrivateDirectory, OwnerModeAndLinks) {
    struct row {
        const char *what;
        std::function<void(const std::string &)> make;
        int expected;
    };
    const row rows[] = {
        {"own 0700", [](const std::string &p) { mkdir(p.c_str(), 0700); }, 1},
        {"own 0755", [](const std::string &p) { mkdir(p.c_str(), 0700), chmod(p.c_str(), 0755); },
         1},
        {"group may write",
         [](const std::string &p) { mkdir(p.c_str(), 0700), chmod(p.c_str(), 0770); }, 0},
        {"others may write",
         [](const std::string &p) { mkdir(p.c_str(), 0700), chmod(p.c_str(), 01777); }, 0},
        {"another user's",
         [](const std::string &p) {
             mkdir(p.c_str(), 0700);
             if (chown(p.c_str(), 65534, 65534) != 0) {
             }
         },
         0},
        {"link to an own folder",
         [](const std::string &p) {
             mkdir((p + "-real").c_str(), 0700);
             if (symlink((p + "-real").c_str(), p.c_str()) != 0) {
             }
         },
         0},
        {"plain file", [](const std::string &p) { write_file(p, "x"); }, 0},
        {"missing", [](const std::string &) {}, 0},
    };
    for (const row &r : rows) {
        scratch_dir dir("private");
        const std::string path = dir / "Duskmere";
        r.make(path);
        EXPECT_EQ(qorl_is_private_directory(path.c_str()), r.expected) << r.what;
        // The configuration check refuses the same folders.
        if (r.expected == 0 && file_exists(path)) {
            EXPECT_EQ(qorl_create_and_check_writeable_directory(path.c_str(), 0700, nullptr), 0)
                << r.what;
        }
    }
}

} // namespace
