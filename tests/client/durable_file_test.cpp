// Side files put in place whole: what lies at the side name is never written through, a writer
// that stops early leaves the target as it was, and small files are read back whole.
#include "client/durable_file.h"

#include "tests/support/files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

mode_t mode_of(const std::string &path) {
    struct stat st;
    // lstat reports a link itself rather than its target, a missing path gives 0, and the 07777
    // mask keeps the setuid, setgid and sticky bits so stray ones would show.
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

bool is_plain_file(const std::string &path) {
    struct stat st;
    // Through lstat a link to a regular file does not count as a plain file.
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Whatever an earlier run, a crash or a neighbour left under the side name, the new bytes
// land in the target alone, through a plain file, and nothing the leftover pointed at changes.
TEST(DurableFile, LeftoversAtTheSideNameAreReplacedNotWrittenThrough) {
    struct row {
        const char *what;
        std::function<void(const std::string &side, const std::string &victim)> plant;
    };
    // Each plant puts a different object at the side name before begin: nothing, a longer regular
    // file, a link to the victim, a link to a victim that does not exist, a named pipe, and a file
    // handed to another owner. Begin has to cope with each one.
    const row rows[] = {
        {"nothing", [](const std::string &, const std::string &) {}},
        {"a longer file from a crashed save",
         [](const std::string &side, const std::string &) {
             ASSERT_TRUE(write_file(side, "an older and much longer text\n"));
         }},
        {"a link to a file",
         [](const std::string &side, const std::string &victim) {
             ASSERT_EQ(symlink(victim.c_str(), side.c_str()), 0);
         }},
        {"a link to nothing yet",
         [](const std::string &side, const std::string &victim) {
             ASSERT_EQ(unlink(victim.c_str()), 0);
             ASSERT_EQ(symlink(victim.c_str(), side.c_str()), 0);
         }},
        {"a named pipe", [](const std::string &side,
                            const std::string &) { ASSERT_EQ(mkfifo(side.c_str(), 0666), 0); }},
        {"another user's file",
         [](const std::string &side, const std::string &) {
             ASSERT_TRUE(write_file(side, "theirs"));
             // Changing a file's owner needs privilege, which is what the failure message points
             // to.
             ASSERT_EQ(chown(side.c_str(), 65534, 65534), 0) << "the tests run as root";
         }},
    };
    for (const row &r : rows) {
        scratch_dir dir("durable");
        const std::string target = dir / "list.txt", side = dir / "list.txt.tmp";
        const std::string victim = dir / "victim";
        ASSERT_TRUE(write_file(target, "old\n"));
        ASSERT_TRUE(write_file(victim, "precious"));
        // The plant runs after the target and victim exist, so the link rows point at a real file.
        r.plant(side, victim);

        durable_file out;
        ASSERT_EQ(out.begin(target.c_str(), side.c_str(), 0600), 1) << r.what;
        EXPECT_EQ(out.write("new\n", 4), 1) << r.what;
        EXPECT_EQ(out.commit(), 1) << r.what;
        EXPECT_EQ(read_file(target), "new\n") << r.what;
        EXPECT_TRUE(is_plain_file(target)) << r.what;
        // The target ends up with the mode passed to begin, whatever owner or mode the leftover
        // had.
        EXPECT_EQ(mode_of(target), 0600u) << r.what;
        EXPECT_FALSE(file_exists(side)) << r.what;
        // The dangling-link row deleted the victim. If any other row finds it changed, or the
        // dangling row finds it created, the new bytes went through the link.
        if (file_exists(victim)) {
            EXPECT_EQ(read_file(victim), "precious") << r.what;
        } else {
            EXPECT_STREQ(r.what, "a link to nothing yet");
        }
    }
}

// A save that stops before its commit, or whose commit fails, leaves the target as it was and
// no side file behind.
TEST(DurableFile, AnUnfinishedSaveLeavesTheTargetAsItWas) {
    struct row {
        const char *what;
        // finish reports whether the target was replaced, and every row expects false.
        std::function<bool(durable_file &, const std::string &target)> finish;
    };
    const row rows[] = {
        {"abandoned",
         [](durable_file &out, const std::string &) {
             out.abandon();
             return false;
         }},
        {"destroyed", [](durable_file &, const std::string &) { return false; }},
        {"the target became a folder",
         [](durable_file &out, const std::string &target) {
             EXPECT_EQ(unlink(target.c_str()), 0);
             EXPECT_EQ(mkdir(target.c_str(), 0700), 0);
             EXPECT_TRUE(write_file(target + "/inside", "x"));
             // The commit has to fail, since the target is now a folder that is not empty; the
             // content check below is skipped for it.
             return out.commit() == 1;
         }},
        {"a write after the stream failed",
         [](durable_file &out, const std::string &) {
             FILE *stream = out.stream();
             EXPECT_NE(stream, nullptr);
             fputs("part", stream);
             EXPECT_EQ(fflush(stream), 0);
             // The next write fails (the descriptor is gone): nothing may be renamed.
             close(out.descriptor());
             out.write("more", 4);
             const int committed = out.commit();
             return committed == 1;
         }},
    };
    for (const row &r : rows) {
        scratch_dir dir("durable-unfinished");
        const std::string target = dir / "serial.txt", side = dir / "serial.txt.tmp";
        ASSERT_TRUE(write_file(target, "7\n"));
        {
            durable_file out;
            ASSERT_EQ(out.begin(target.c_str(), side.c_str(), 0666), 1) << r.what;
            ASSERT_EQ(out.write("8\n", 2), 1) << r.what;
            // The scope ends here, so the side-file check runs after the destructor has had its
            // turn.
            EXPECT_FALSE(r.finish(out, target)) << r.what;
        }
        EXPECT_FALSE(file_exists(side)) << r.what;
        // Only when the target is still a plain file; in the folder row it is a directory.
        if (is_plain_file(target)) {
            EXPECT_EQ(read_file(target), "7\n") << r.what;
        }
    }
}

TEST(DurableFile, BeginRefusesWhatItCannotCreate) {
    scratch_dir dir("durable-begin");
    durable_file out;
    // Begin returns 0 when the parent folders are missing and leaves the descriptor at -1. A null
    // target is refused before any side file is created, and a commit after a failed begin returns
    // 0.
    EXPECT_EQ(out.begin((dir / "no/such/x").c_str(), (dir / "no/such/x.tmp").c_str(), 0600), 0);
    EXPECT_EQ(out.descriptor(), -1);
    EXPECT_EQ(out.begin(nullptr, (dir / "x.tmp").c_str(), 0600), 0);
    EXPECT_EQ(out.commit(), 0);
    EXPECT_FALSE(file_exists(dir / "x.tmp"));
}

// The side name is the target's with the suffix, or nothing at all: a name cut to fit the
// buffer would be another file's.
TEST(DurableFile, SideNameIsTheTargetsWithTheSuffixOrNone) {
    // last_fit is the longest path whose side name still fits the buffer; one character more must
    // make the call fail.
    const std::string last_fit(fixed_text::capacity - 2 - (sizeof durable_side_suffix - 1), 'a');
    struct row {
        const char *name;
        const char *path;
        int fits;
    } rows[] = {
        {"short", "dir/list.txt", 1},
        {"the longest that fits", last_fit.c_str(), 1},
        {"one character more", nullptr, 0},
        {"null", nullptr, 0},
    };
    const std::string one_more = last_fit + "a";
    // Set after the table because one_more is built from last_fit only after the rows are
    // declared.
    rows[2].path = one_more.c_str();
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        fixed_text side;
        side.assign("left over");
        EXPECT_EQ(durable_side_path(r.path, &side), r.fits);
        // On failure has_room reports false, so the buffer's old "left over" text cannot be taken
        // for a side name.
        EXPECT_EQ(side.has_room(), r.fits == 1);
        if (r.fits) {
            EXPECT_EQ(std::string(side.text), std::string(r.path) + durable_side_suffix);
        }
    }
}

TEST(DurableFile, ParentFolderSync) {
    scratch_dir dir("durable-sync");
    ASSERT_TRUE(write_file(dir / "x", "x"));
    const std::string cwd_file = "plain-name-in-the-working-folder";
    struct row {
        std::string path;
        int synced;
    } rows[] = {
        {dir / "x", 1},          {dir / "not-yet-there", 1}, {"/x", 1},
        {cwd_file, 1},           {dir / "missing/x", 0}, // no folder to open
        {(dir / "x") + "/y", 0},                         // a file is no folder
    };
    for (const row &r : rows)
        EXPECT_EQ(sync_parent_folder(r.path.c_str()), r.synced) << r.path;
    EXPECT_EQ(sync_parent_folder(nullptr), 0);
}

TEST(DurableFile, SmallFilesAreReadWholeAndNeverThroughALinkOrAPipe) {
    scratch_dir dir("small-read");
    ASSERT_TRUE(write_file(dir / "short", "abc"));
    ASSERT_TRUE(write_file(dir / "exact", "abcd"));
    ASSERT_TRUE(write_file(dir / "long", "abcdefgh"));
    ASSERT_TRUE(write_file(dir / "empty", ""));
    ASSERT_EQ(symlink((dir / "short").c_str(), (dir / "link").c_str()), 0);
    ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0666), 0);
    ASSERT_EQ(mkdir((dir / "folder").c_str(), 0700), 0);
    struct row {
        const char *name;
        int32_t length; // capacity 4: 4 means "may hold more"
        const char *bytes;
        int error; // errno for -1
    } rows[] = {
        {"short", 3, "abc", 0},   {"exact", 4, "abcd", 0},     {"long", 4, "abcd", 0},
        {"empty", 0, "", 0},      {"missing", -1, "", ENOENT}, {"link", -1, "", ELOOP},
        {"pipe", -1, "", EINVAL}, {"folder", -1, "", EINVAL},
    };
    for (const row &r : rows) {
        char buffer[4];
        // Cleared first so the check sees only what the call set.
        errno = 0;
        const int32_t length = read_small_file((dir / r.name).c_str(), buffer, sizeof buffer);
        EXPECT_EQ(length, r.length) << r.name;
        if (length >= 0) {
            EXPECT_EQ(std::string(buffer, size_t(length)), r.bytes) << r.name;
        } else {
            EXPECT_EQ(errno, r.error) << r.name;
        }
    }
}

} // namespace
