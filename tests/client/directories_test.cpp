// Directory trees, the writeable check, the lock between processes, the image boot, the browser.
#include "client/directories.h"

#include "tests/support/files.h"
#include "tests/support/lock_prober.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Uses stat, so a symlink counts by what it points at; any stat failure, such as a missing path,
// gives false just like a plain file does.
bool is_directory(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST(RecursiveMkdir, CreatesDirectoriesBeforeTheLastSeparator) {
    scratch_dir dir("mkdir");
    // The rows are relative paths, so they land in the scratch folder only while this working
    // directory is in force; the assertion stops the test before anything is created elsewhere.
    working_directory cwd(dir.path());
    ASSERT_TRUE(cwd.ok());
    // The plain file and the existing directory give the rows a component that blocks creation and
    // one that is already present.
    ASSERT_TRUE(write_file(dir / "plain", "x"));
    ASSERT_EQ(mkdir((dir / "existing").c_str(), 0700), 0);

    struct row {
        const char *path;
        int result;
        std::vector<std::string> made;     // directories that must exist afterwards
        std::vector<std::string> not_made; // paths that must not exist afterwards
        // The error buffer is preset to "E:" and compared as "E:" plus this text, so the function
        // appends: an empty entry means nothing was added, a name is the component that could not
        // become a directory.
        const char *error_text;            // what the error text receives
    };
    const std::string abs = dir.path();
    // Only components before the last separator are made: "r1/r2/r3" creates r1 and r1/r2 but not
    // r3, while a trailing separator makes the last name too. Doubled slashes and back-slashes
    // both count as separators. An empty path or a bare name succeeds and creates nothing. Under a
    // plain file the call returns 0.
    const row rows[] = {
        {"r1/r2/r3", 1, {"r1", "r1/r2"}, {"r1/r2/r3"}, ""},
        {"t1/t2/t3/", 1, {"t1", "t1/t2", "t1/t2/t3"}, {}, ""},
        {"s1//s2\\\\s3\\", 1, {"s1", "s1/s2", "s1/s2/s3"}, {}, ""},
        {"existing/e1/", 1, {"existing/e1"}, {}, ""},
        {"single", 1, {}, {"single"}, ""},
        {"", 1, {}, {}, ""},
        {"plain/p1/", 0, {}, {"plain/p1"}, "plain"},
        {"plain/", 0, {}, {}, "plain"}, // EEXIST from a plain file is no directory
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.path);
        fixed_text error;
        // The prefix shows the error text is appended to rather than overwritten.
        error.assign("E:");
        EXPECT_EQ(qorl_recursive_mkdir(r.path, 0700, &error), r.result);
        EXPECT_EQ(std::string(error.text), std::string("E:") + r.error_text);
        for (const std::string &d : r.made)
            EXPECT_TRUE(is_directory(dir / d)) << d;
        for (const std::string &d : r.not_made)
            EXPECT_FALSE(file_exists(dir / d)) << d;
    }
}

TEST(RecursiveMkdir, AbsolutePathsAndModes) {
    scratch_dir dir("mkdir-abs");
    // A leading back-slash is the root like "/": mkdir sees forward slashes throughout.
    std::string back = "\\" + dir.path().substr(1) + "\\b1\\b2\\";
    for (char &c : back)
        if (c == '/')
            c = '\\';
    EXPECT_EQ(qorl_recursive_mkdir(back.c_str(), 0700, nullptr), 1);
    EXPECT_TRUE(is_directory(dir / "b1/b2"));

    // With umask 0 the requested mode reaches the new directory unchanged, so 0750 can be read
    // back exactly.
    mode_t old_mask = umask(0);
    EXPECT_EQ(qorl_recursive_mkdir((dir / "m/n/").c_str(), 0750, nullptr), 1);
    umask(old_mask);
    struct stat st;
    ASSERT_EQ(stat((dir / "m/n").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750u);

    log_capture log(dir / "log");
    // A null path returns 0 and is reported to the captured log, not to the caller's error buffer.
    EXPECT_EQ(qorl_recursive_mkdir(nullptr, 0700, nullptr), 0);
    EXPECT_EQ(log.text(), "Error in qorl_recursive_mkdir(), NULL path.\n");
}

TEST(WriteableDirectory, CreatesAndProvesAndCleansUp) {
    scratch_dir dir("writeable");
    ASSERT_TRUE(write_file(dir / "plain", "x"));
    ASSERT_EQ(mkdir((dir / "ro").c_str(), 0700), 0);
    // The read-only bind mount makes "ro" an existing folder that cannot be written, so the check
    // must fail at its probe file.
    read_only_mount ro(dir / "ro");
    ASSERT_TRUE(ro.ok()) << "read-only bind mount failed: " << strerror(errno);

    struct row {
        std::string path;
        int result;
        std::string error_text;
    };
    // The rows show how a failure is named: a plain file at or above the path gives that file's
    // path; the read-only folder gives the probe file inside it; a folder that cannot be made
    // below it gives that folder. A second call on an existing writeable folder still returns 1.
    const row rows[] = {
        {dir / "new/deeper", 1, ""},
        {dir / "new/deeper", 1, ""}, // again, now existing
        {dir / "plain", 0, dir / "plain"},
        {dir / "plain/below", 0, dir / "plain"},
        {dir / "ro", 0, dir / "ro/xx-rw-test.qqq"},
        {dir / "ro/sub", 0, dir / "ro/sub"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.path);
        fixed_text error;
        error.clear();
        EXPECT_EQ(qorl_create_and_check_writeable_directory(r.path.c_str(), 0755, &error),
                  r.result);
        EXPECT_EQ(std::string(error.text), r.error_text);
    }
    struct stat st;
    ASSERT_EQ(stat((dir / "new/deeper").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u); // 0700 whatever the caller passed
    // After a successful check the probe file is removed again.
    EXPECT_FALSE(file_exists(dir / "new/deeper/xx-rw-test.qqq"));

    {
        // The empty path tests the working directory.
        working_directory cwd(dir / "ro");
        ASSERT_TRUE(cwd.ok());
        fixed_text error;
        error.clear();
        // With the read-only working directory and an empty path, the error holds the bare probe
        // name, since there is no folder prefix to put before it.
        EXPECT_EQ(qorl_create_and_check_writeable_directory("", 0700, &error), 0);
        EXPECT_STREQ(error.text, "xx-rw-test.qqq");
    }
    {
        working_directory cwd(dir / "new");
        EXPECT_EQ(qorl_create_and_check_writeable_directory("", 0700, nullptr), 1);
        EXPECT_FALSE(file_exists(dir / "new/xx-rw-test.qqq"));
    }
    log_capture log(dir / "log");
    EXPECT_EQ(qorl_create_and_check_writeable_directory(nullptr, 0700, nullptr), 0);
    EXPECT_EQ(log.text(), "Error in qorl_create_and_check_writeable_directory(), NULL path.\n");
}

TEST(LockFile, OneProcessAtATime) {
    scratch_dir dir("lock");
    const std::string path = dir / "lock.tmp";

    int fd = lock_file_acquire(path.c_str());
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The lock file is created 0600 and left empty; holding the lock is all it is for.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 0);
    {
        // The prober is another process, so the lock is tested between processes: 'n' is an
        // immediate refusal, and 'y' follows once this process releases.
        lock_prober other(path);
        EXPECT_EQ(other.try_lock(), 'n'); // at once, not after a wait
        EXPECT_EQ(lock_file_release(fd), 1);
        EXPECT_EQ(other.try_lock(), 'y');

        // The other way round: the lock held by a process goes with its exit.
        EXPECT_EQ(other.hold(), 'y');
        // While the other process holds the lock, acquiring returns -1 without waiting; ending
        // that process frees the lock, so the next acquire succeeds.
        EXPECT_EQ(lock_file_acquire(path.c_str()), -1);
        ASSERT_TRUE(other.end());
    }
    fd = lock_file_acquire(path.c_str());
    EXPECT_GE(fd, 0);
    EXPECT_EQ(lock_file_release(fd), 1);
    EXPECT_TRUE(file_exists(path)); // never deleted

    // Releasing -1 returns 0. A path that cannot be opened gives lock_file_unopenable instead of
    // -1, which lets a caller tell "held elsewhere" from "cannot open".
    EXPECT_EQ(lock_file_release(-1), 0);
    EXPECT_EQ(lock_file_acquire((dir / "missing/lock.tmp").c_str()), lock_file_unopenable);
}

TEST(LockFile, DescriptorIsNotLeftOpen) {
    scratch_dir dir("lock-fds");
    // Comparing descriptor counts shows that acquire keeps exactly one descriptor and release
    // closes it.
    int before = count_open_descriptors();
    int fd = lock_file_acquire((dir / "lock.tmp").c_str());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(count_open_descriptors(), before + 1);
    EXPECT_EQ(lock_file_release(fd), 1);
    EXPECT_EQ(count_open_descriptors(), before);
}

TEST(BootExec, ReplacesTheProcessWithTheImage) {
    scratch_dir dir("boot");
    const std::string image = dir / "client image";
    // The expected output shows this copied program writing each argument on its own line, then
    // BOOT_MARK, into the file named by RECORD_ARGS_OUT.
    ASSERT_TRUE(write_file(image, read_file(RECORD_ARGS_PROGRAM)));
    ASSERT_EQ(chmod(image.c_str(), 0600), 0); // not executable until the boot makes it so
    const std::string out = dir / "args.txt";

    // This runs in a child because a successful boot replaces the process: status 0 comes from the
    // image, and 99 would mean the call returned.
    int status = run_in_child([&] {
        setenv("RECORD_ARGS_OUT", out.c_str(), 1);
        setenv("BOOT_MARK", "inherited", 1);
        char a0[] = "client image", a1[] = "-l", a2[] = "1.095-gtk-rc4";
        char *argv[] = {a0, a1, a2, nullptr};
        qorl_boot_exec(image.c_str(), argv);
        return 99; // only reached when the boot failed
    });
    EXPECT_EQ(status, 0);
    // An argv[0] containing a space arrives whole, and variables set in the child reach the image
    // through the exec.
    EXPECT_EQ(read_file(out), "client image\n-l\n1.095-gtk-rc4\nmark=inherited\n");
    struct stat st;
    ASSERT_EQ(stat(image.c_str(), &st), 0);
    // The boot sets the mode to 0700 before exec, which is what lets the 0600 copy run at all.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(BootExec, FailuresAreReportedAndReturned) {
    scratch_dir dir("boot-fail");
    ASSERT_TRUE(write_file(dir / "not-an-image", "plain text, no interpreter line\n"));
    struct row {
        std::string path;
        std::string message;
    };
    // The missing path fails at chmod, before the trace line, so only the chmod error with ENOENT
    // appears. The text file passes chmod, so the trace line is printed, and then exec fails with
    // ENOEXEC because the file has no interpreter line.
    const row rows[] = {
        {dir / "missing", "Error in qorl_boot_exec(), chmod failed.  Return code -1, error code " +
                              std::to_string(ENOENT) + ". Filename: " + dir / "missing" + "\n"},
        {dir / "not-an-image",
         "qorl_boot_exec() - trying to boot image '" + dir / "not-an-image" + "'\n" +
             "Error in qorl_boot_exec(), exec failed.  Return code -1, error code " +
             std::to_string(ENOEXEC) + ". Filename: " + dir / "not-an-image" + "\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.path);
        log_capture log(dir / "log");
        int32_t old_level = log_level;
        log_level = 3; // show the trace line before the exec
        char a0[] = "x";
        char *argv[] = {a0, nullptr};
        qorl_boot_exec(r.path.c_str(), argv);
        // Restored right after the call, so later rows and tests run at the earlier level.
        log_level = old_level;
        EXPECT_EQ(log.text(), r.message);
    }
}

TEST(BootFile, BadWhenMissingOrUnder100Bytes) {
    scratch_dir dir("bootfile");
    ASSERT_TRUE(write_file(dir / "99", std::string(99, 'x')));
    ASSERT_TRUE(write_file(dir / "100", std::string(100, 'x')));
    log_capture log(dir / "log");
    // The limit is 100 bytes: 99 is bad and logged as too small, and 100 is accepted. A missing
    // file is bad as well but adds nothing to the log.
    EXPECT_EQ(qorl_is_boot_file_bad((dir / "99").c_str()), 1);
    EXPECT_EQ(qorl_is_boot_file_bad((dir / "100").c_str()), 0);
    EXPECT_EQ(qorl_is_boot_file_bad((dir / "missing").c_str()), 1);
    EXPECT_EQ(log.text(),
              "qorl_is_boot_file_bad() - image '" + dir / "99" + "' is too small to be valid.\n");
}

// A fake "firefox" first on PATH that records its arguments and exits with a set status.
class fake_browser {
  public:
    // Writes a shell script that prints each argument on its own line into the record file and
    // exits with the given status. Its folder is then put first on PATH, so the launcher finds
    // this script before any other browser of that name.
    fake_browser(const scratch_dir &dir, int exit_status) : record_(dir / "browser-args") {
        mkdir((dir / "bin").c_str(), 0700);
        write_file(dir / "bin/firefox", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; "
                                        "done > '" +
                                            record_ + "'\nexit " + std::to_string(exit_status) +
                                            "\n");
        chmod((dir / "bin/firefox").c_str(), 0700);
        const char *old = getenv("PATH");
        old_path_ = old ? old : "";
        setenv("PATH", (dir / "bin:" + old_path_).c_str(), 1);
    }
    // Puts PATH back; a PATH that was unset comes back as an empty one.
    ~fake_browser() { setenv("PATH", old_path_.c_str(), 1); }
    std::string arguments() const { return read_file(record_); }

  private:
    std::string record_;
    std::string old_path_;
};

TEST(LaunchBrowser, UrlReachesTheBrowserAsOneArgumentWithoutAShell) {
    scratch_dir dir("browser");
    const std::string hit = dir / "injected";
    // The URL carries command substitution, backticks, a semicolon, quotes and a trailing
    // back-slash; if any shell parsed it, one of the touch commands would create a file that the
    // checks below look for.
    const std::string url = "http://example.invalid/a?b=\"$(touch " + hit + ")\"&c=`touch " + hit +
                            "2`;touch " + hit + "3 'x' \\";
    {
        fake_browser browser(dir, 0);
        // A browser exit status of 0 gives 1, and the record holds the whole URL as a single
        // argument.
        EXPECT_EQ(launch_browser(url.c_str()), 1);
        EXPECT_EQ(browser.arguments(), url + "\n");
    }
    EXPECT_FALSE(file_exists(hit));
    EXPECT_FALSE(file_exists(hit + "2"));
    EXPECT_FALSE(file_exists(hit + "3"));
    {
        fake_browser browser(dir, 3);
        // A nonzero exit status from the browser, here 3, makes the launch return 0.
        EXPECT_EQ(launch_browser("http://example.invalid/"), 0);
        EXPECT_EQ(browser.arguments(), "http://example.invalid/\n");
    }
    const char *old = getenv("PATH");
    std::string old_path = old ? old : "";
    // With PATH pointing at a folder that does not exist there is no browser to start, and the
    // launch returns 0; a null URL returns 0 too.
    setenv("PATH", (dir / "nowhere").c_str(), 1);
    EXPECT_EQ(launch_browser("http://example.invalid/"), 0);
    setenv("PATH", old_path.c_str(), 1);
    EXPECT_EQ(launch_browser(nullptr), 0);
}

} // namespace
