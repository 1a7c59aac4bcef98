// The configuration directory: candidates in order, HOME unset, a second set-up. Each case
// runs in a child process because the chosen directory is stored for the whole process.
#include "client/config_dir.h"

#include "tests/support/files.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// What one set-up in a child left behind, read back from files because the child's memory is gone
// once it exits.
struct outcome {
    int status = -1; // the child's exit status: the set-up's result, or -1
    // Contents of chosen.txt: the directory the child saw afterwards, or "(none)" when it had
    // none.
    std::string chosen;
    std::string log;
};

// Runs the set-up in a child with the given HOME (null: unset) and working directory,
// with trace reports on so the log shows every candidate checked.
outcome set_up_in_child(const scratch_dir &dir, const char *base, const char *home,
                        const std::string &cwd) {
    // Results leave the child through files in the scratch directory. Removing chosen.txt first
    // keeps an earlier row's result from being read back as this one's.
    const std::string chosen_file = dir / "chosen.txt";
    const std::string log_file = dir / "log.txt";
    unlink(chosen_file.c_str());
    outcome o;
    o.status = run_in_child([&] {
        log_capture log(log_file);
        log_level = 3;
        if (home)
            setenv("HOME", home, 1);
        else
            unsetenv("HOME");
        // Relative candidates such as ".InCwd" are made in the working directory, so the child
        // moves there first. 100 cannot be confused with the set-up's own 0 or 1.
        if (chdir(cwd.c_str()) != 0)
            return 100;
        int result = qorl_client_set_up_config_directory(base);
        const char *chosen = get_config_directory();
        write_file(chosen_file, chosen ? chosen : "(none)");
        return result;
    });
    o.chosen = read_file(chosen_file);
    o.log = read_file(log_file);
    return o;
}

// Builds one expected trace line, e.g. checked("/d/.A", false) gives "Checking config directory:
// /d/.A [FAIL]\n".
std::string checked(const std::string &path, bool ok) {
    return "Checking config directory: " + path + (ok ? "" : " [FAIL]") + "\n";
}

TEST(ConfigDirectory, CandidatesInOrder) {
    scratch_dir dir("config");
    const std::string home = dir / "home", ro_home = dir / "ro-home";
    const std::string cwd = dir / "cwd", ro_cwd = dir / "ro-cwd";
    for (const std::string &d : {home, ro_home, cwd, ro_cwd})
        ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    // Read-only home and working directories make their candidates fail, so the set-up has to fall
    // through to the next one.
    read_only_mount ro1(ro_home), ro2(ro_cwd);
    ASSERT_TRUE(ro1.ok() && ro2.ok());
    // Plain files that block the later candidates of base "Blocked".
    ASSERT_TRUE(write_file(cwd + "/.Blocked", "x"));
    ASSERT_TRUE(write_file("/tmp/Blocked", "x"));
    ASSERT_TRUE(write_file("/tmp/Hopeless", "x"));

    struct row {
        const char *base;
        std::string home, cwd;
        int result;
        std::string chosen;
        std::vector<std::string> tried; // candidates that failed before the chosen one
    };
    // The candidates are tried in this order: HOME/.base, .base in the working directory,
    // /tmp/base, then base in the working directory. For "InTmp", both read-only places fail and
    // /tmp/InTmp is chosen. For "Hopeless", all four fail and the result is 0.
    const row rows[] = {
        {"InHome", home, ro_cwd, 1, home + "/.InHome", {}},
        {"InCwd", ro_home, cwd, 1, ".InCwd", {ro_home + "/.InCwd"}},
        {"InTmp", ro_home, ro_cwd, 1, "/tmp/InTmp", {ro_home + "/.InTmp", ".InTmp"}},
        {"Blocked",
         ro_home,
         cwd,
         1,
         "Blocked",
         {ro_home + "/.Blocked", ".Blocked", "/tmp/Blocked"}},
        {"Hopeless",
         ro_home,
         ro_cwd,
         0,
         "(none)",
         {ro_home + "/.Hopeless", ".Hopeless", "/tmp/Hopeless", "Hopeless"}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.base);
        // Each row gets its own child, so no directory stored by an earlier row is in place.
        outcome o = set_up_in_child(dir, r.base, r.home.c_str(), r.cwd);
        EXPECT_EQ(o.status, r.result);
        EXPECT_EQ(o.chosen, r.chosen);
        std::string expected;
        for (const std::string &t : r.tried)
            expected += checked(t, false);
        // A success ends with one passing check and the final line; a failure ends with the
        // give-up line instead.
        if (r.result == 1)
            expected += checked(r.chosen, true) +
                        "qorl_client_set_up_config_directory() - got final config directory '" +
                        r.chosen + "'\n";
        else
            expected += "qorl_client_set_up_config_directory() - Giving up.  Cannot create "
                        "config directory.\n";
        EXPECT_EQ(o.log, expected);
        if (r.result == 1) {
            // The child changed directory but this process did not, so a relative choice is
            // resolved against the row's cwd.
            std::string full = r.chosen[0] == '/' ? r.chosen : r.cwd + "/" + r.chosen;
            struct stat st;
            ASSERT_EQ(stat(full.c_str(), &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            // The directory is made readable only by its owner, and no xx-rw-test.qqq may be left
            // inside it.
            EXPECT_EQ(st.st_mode & 0777, 0700u);
            EXPECT_FALSE(file_exists(full + "/xx-rw-test.qqq"));
        }
    }
}

TEST(ConfigDirectory, HomeUnsetFailsAtOnce) {
    scratch_dir dir("config-nohome");
    // With HOME unset, the set-up gives up after a single error line without checking any
    // candidate.
    outcome o = set_up_in_child(dir, "NoHome", nullptr, dir.path());
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.chosen, "(none)");
    EXPECT_EQ(o.log, "Error in qorl_client_set_up_config_directory(), unable to fetch home "
                     "directory - please set HOME environment variable and restart.\n");
    EXPECT_FALSE(file_exists("/tmp/NoHome")); // no fallback is tried
    EXPECT_FALSE(file_exists(dir / ".NoHome"));
}

TEST(ConfigDirectory, NullBaseAndSecondSetUp) {
    scratch_dir dir("config-again");
    const std::string chosen_file = dir / "chosen.txt";
    const std::string log_file = dir / "log.txt";
    // All steps run in one child, because the second set-up depends on what the first one stored.
    int status = run_in_child([&] {
        log_capture log(log_file);
        setenv("HOME", dir.path().c_str(), 1);
        // A null base returns 0, stores nothing and adds no line to the log. The codes 10 to 12
        // tell which step went wrong.
        if (qorl_client_set_up_config_directory(nullptr) != 0 || get_config_directory())
            return 10;
        if (qorl_client_set_up_config_directory("First") != 1)
            return 11;
        const char *first = get_config_directory();
        // The second set-up still returns 1 and the directory then reads .Second, but it logs the
        // change error shown below.
        if (qorl_client_set_up_config_directory("Second") != 1)
            return 12;
        // The earlier text stays valid for whoever still holds it.
        write_file(chosen_file, std::string(first) + "|" + get_config_directory());
        return 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read_file(chosen_file), dir / ".First" + "|" + dir / ".Second");
    EXPECT_EQ(read_file(log_file), "Error in qorl_client_set_up_config_directory(), attempt to "
                                   "change config directory path after initial configuration.\n");
}

} // namespace
