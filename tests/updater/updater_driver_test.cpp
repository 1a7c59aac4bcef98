// The launcher's update run against a real nginx: which listed files it picks and what it says.
#include "launcher/updater_driver.h"

#include "http/http_downloader.h"
#include "launcher/config_file.h"
#include "launcher/launcher_config.h"
#include "tests/support/files.h"
#include "tests/support/local_manifest.h"
#include "tests/support/nginx.h"
#include "tests/support/scripted_http_server.h"
#include "util/monotonic_clock.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

const char host[] = "updates.duskmere.example";
const char remote[] = "/downloads/korvix_v3";
const char list_name[] = "manifest_linux32_executables.txt.gz";

// The server's list, in its order: release R1, release R2, beta B1.
struct listed {
    std::string name;
    std::string hash;
    std::string body;
};
const listed r1{"korvix_v1.02", "1111111111aaaaaaaaaaaaaaaaaaaa", std::string(40000, '1')};
const listed r2{"korvix_v1.01", "2222222222aaaaaaaaaaaaaaaaaaaa", std::string(30000, '2')};
const listed b1{"korvix_v1.03_beta", "3333333333aaaaaaaaaaaaaaaaaaaa", std::string(20000, '3')};

std::string list_line(const listed &l) {
    return l.hash + " " + std::to_string(l.body.size()) + " " + l.name + "\n";
}
std::string manifest_line(const listed &l) {
    return manifest_record(l.hash, long(l.body.size()), l.name);
}

// GET paths in the server's access log, in order, once it has logged them all.
std::vector<std::string> requested(nginx_server &server) {
    server.stop();
    return server.requests();
}

std::vector<double> percentages;
void record_percent(void *context, double percent) {
    EXPECT_EQ(context, &percentages);
    percentages.push_back(percent);
}

struct driver_fixture {
    launcher_config config;
    scratch_dir dir{"updater_driver"};
    std::string www = dir / "www";
    std::string exe = dir / "home/.Duskmere/executables";
    std::string manifest = exe + "/update_manifest.lst";
    std::string temp = exe + "/download.tmp";

    driver_fixture() {
        mkdir((www).c_str(), 0755);
        mkdir((www + "/downloads").c_str(), 0755);
        mkdir((www + remote).c_str(), 0755);
        chmod(dir.path().c_str(), 0755);
        config.update_hosts = host;
    }
    void make_executables_folder() {
        for (const char *part : {"/home", "/home/.Duskmere", "/home/.Duskmere/executables"})
            mkdir((dir.path() + part).c_str(), 0700);
    }
    void publish(const std::string &list, const std::vector<listed> &files) {
        write_file(www + remote + "/" + list_name, gzip_text(list));
        for (const listed &l : files)
            write_file(www + remote + "/" + l.name, l.body);
    }
    int run(std::string *console) {
        testing::internal::CaptureStdout();
        const int result = run_executable_updater(config, &percentages, remote, list_name,
                                                  manifest.c_str(), exe.c_str(), temp.c_str());
        *console = testing::internal::GetCapturedStdout();
        return result;
    }
};

TEST(UpdaterDriver, SelectionOfListedFiles) {
    struct row {
        const char *what;
        int beta;
        int verbose;
        std::vector<listed> installed;    // current, with their manifest lines
        std::vector<listed> wrong_size;   // on disk, listed in the manifest, size differs
        std::vector<std::string> fetched; // image names downloaded, in order
        std::vector<std::string> lines;   // console lines that must appear
    };
    const row rows[] = {
        {"fresh, normal mode", 0, 0, {}, {}, {r1.name}, {"One file to update."}},
        {"fresh, beta mode", 1, 0, {}, {}, {r1.name, b1.name}, {"2 files to update."}},
        {"first release current",
         0,
         1,
         {r1},
         {},
         {},
         {"File 'korvix_v1.02' up to date.", "Everything appears to be up to date already."}},
        {"installed second release of the wrong size",
         0,
         1,
         {r1},
         {r2},
         {r2.name},
         {"File 'korvix_v1.01' had different expected size, forcing update.",
          "One file to update."}},
        {"beta current, release missing",
         1,
         1,
         {b1},
         {},
         {r1.name},
         {"Found first file 'korvix_v1.02'.", "File 'korvix_v1.03_beta' up to date."}},
    };
    for (const row &r : rows) {
        driver_fixture f;
        f.publish(list_line(r1) + list_line(r2) + list_line(b1), {r1, r2, b1});
        std::string manifest = manifest_header;
        f.make_executables_folder();
        for (const listed &l : r.installed) {
            ASSERT_TRUE(write_file(f.exe + "/" + l.name, l.body));
            manifest += manifest_line(l);
        }
        for (const listed &l : r.wrong_size) {
            ASSERT_TRUE(write_file(f.exe + "/" + l.name, "short"));
            manifest += manifest_line(l);
        }
        if (r.installed.size() + r.wrong_size.size() > 0) {
            ASSERT_TRUE(write_file(f.manifest, manifest));
        }
        nginx_server server(f.www);
        ASSERT_TRUE(server.running()) << server.error_log();
        f.config.beta_mode = r.beta;
        f.config.verbose_printing = r.verbose;
        percentages.clear();
        f.config.updater_progress_receiver = record_percent;

        std::string console;
        EXPECT_EQ(f.run(&console), 1) << r.what;

        std::vector<std::string> expected_requests{std::string(remote) + "/" + list_name};
        for (const std::string &name : r.fetched)
            expected_requests.push_back(std::string(remote) + "/" + name);
        EXPECT_EQ(requested(server), expected_requests) << r.what;
        for (const std::string &line : r.lines)
            EXPECT_NE(console.find(line + "\n"), std::string::npos)
                << r.what << ": " << line << "\n"
                << console;
        const std::map<std::string, const listed *> by_name{
            {r1.name, &r1}, {r2.name, &r2}, {b1.name, &b1}};
        for (const std::string &name : r.fetched)
            EXPECT_EQ(read_file(f.exe + "/" + name), by_name.at(name)->body) << r.what;
        if (!r.fetched.empty()) {
            ASSERT_FALSE(percentages.empty()) << r.what;
            EXPECT_EQ(percentages.back(), 100.0) << r.what;
        } else {
            EXPECT_TRUE(percentages.empty()) << r.what;
        }
    }
}

TEST(UpdaterDriver, FreshInstallThenNothingToDo) {
    driver_fixture f;
    f.publish(list_line(r1) + list_line(r2) + list_line(b1), {r1, r2, b1});
    nginx_server server(f.www);
    ASSERT_TRUE(server.running()) << server.error_log();
    std::string console;
    ASSERT_EQ(f.run(&console), 1);
    EXPECT_EQ(read_file(f.manifest), std::string(manifest_header) + manifest_line(r1));
    EXPECT_FALSE(file_exists(f.exe + "/" + r2.name));
    EXPECT_FALSE(file_exists(f.exe + "/" + b1.name));

    ASSERT_EQ(f.run(&console), 1);
    EXPECT_NE(console.find("Everything appears to be up to date already.\n"), std::string::npos);
    EXPECT_EQ(requested(server), (std::vector<std::string>{std::string(remote) + "/" + list_name,
                                                           std::string(remote) + "/" + r1.name,
                                                           std::string(remote) + "/" + list_name}));
}

TEST(UpdaterDriver, UnsafeNamesAreNeverFetched) {
    driver_fixture f;
    const listed outside{"../x", "4444444444aaaaaaaaaaaaaaaaaaaa", "overwritten"};
    const listed lock{"lock.tmp", "5555555555aaaaaaaaaaaaaaaaaaaa", "stolen lock"};
    const listed beta{"../../x_beta", "6666666666aaaaaaaaaaaaaaaaaaaa", "overwritten"};
    f.publish(list_line(outside) + list_line(lock) + list_line(beta) + list_line(r1), {});
    write_file(f.www + "/downloads/x", outside.body);
    nginx_server server(f.www);
    ASSERT_TRUE(server.running()) << server.error_log();
    f.config.beta_mode = 1;
    std::string console;
    EXPECT_EQ(f.run(&console), 1);
    EXPECT_NE(console.find("Refusing file '../x' - unsafe file name.\n"), std::string::npos);
    EXPECT_NE(console.find("Refusing file 'lock.tmp' - unsafe file name.\n"), std::string::npos);
    // The refused names used up both slots.
    EXPECT_NE(console.find("Everything appears to be up to date already.\n"), std::string::npos);
    EXPECT_EQ(requested(server), (std::vector<std::string>{std::string(remote) + "/" + list_name}));
    EXPECT_FALSE(file_exists(f.dir / "home/.Duskmere/x"));
    EXPECT_FALSE(file_exists(f.dir / "home/x_beta"));
}

TEST(UpdaterDriver, SecondSpellingsOwnFilesAndUnreadableNamesAreRefused) {
    // Each stands first in the list, so it takes the release slot: nothing but the list is
    // fetched, and the installed image keeps its bytes and its one manifest line.
    struct row {
        std::string name;
        std::string line; // the console line
    };
    const std::string long_name(1022 - 30 - 1 - 10 - 1 + 1, 'n');
    const row rows[] = {
        {"//" + r2.name, "Refusing file '//" + r2.name + "' - unsafe file name."},
        {"./" + r2.name, "Refusing file './" + r2.name + "' - unsafe file name."},
        {r2.name + "\r", "Refusing file '" + r2.name + "?' - control characters in the file name."},
        {"update_manifest.lst.tmp", "Refusing file 'update_manifest.lst.tmp' - unsafe file name."},
        {"xx-rw-test.qqq", "Refusing file 'xx-rw-test.qqq' - unsafe file name."},
        {long_name, "Refusing file '" + long_name + "' - file name too long."},
    };
    for (const row &r : rows) {
        driver_fixture f;
        f.make_executables_folder();
        write_file(f.exe + "/" + r2.name, r2.body);
        const std::string installed = std::string(manifest_header) + manifest_line(r2);
        write_file(f.manifest, installed);
        const listed hostile{r.name, "7777777777aaaaaaaaaaaaaaaaaaaa", "foreign content"};
        f.publish(list_line(hostile) + list_line(r2), {});
        nginx_server server(f.www);
        ASSERT_TRUE(server.running()) << server.error_log();
        std::string console;
        EXPECT_EQ(f.run(&console), 1);
        EXPECT_NE(console.find(r.line + "\n"), std::string::npos) << console;
        EXPECT_EQ(requested(server),
                  (std::vector<std::string>{std::string(remote) + "/" + list_name}));
        EXPECT_EQ(read_file(f.exe + "/" + r2.name), r2.body);
        EXPECT_EQ(read_file(f.manifest), installed);
    }
}

// The console's percentage line: printed when a new second has begun, never in verbose
// mode (the download dots take its place), and an empty total counts as one byte.
TEST(UpdaterDriver, PercentLines) {
    driver_fixture f;
    struct row {
        const char *what;
        int verbose;
        double done;
        double total;
        const char *console;
    };
    const row rows[] = {
        {"a quarter", 0, 25, 100, " 25.0% complete.\n"},
        {"a tenth is kept", 0, 1, 3, " 33.3% complete.\n"},
        {"the end", 0, 200, 200, "100.0% complete.\n"},
        {"an empty total", 0, 0, 0, "  0.0% complete.\n"},
        {"verbose", 1, 50, 100, ""},
    };
    for (const row &r : rows) {
        f.config.verbose_printing = r.verbose;
        updater_progress progress{f.config, nullptr}; // the last line a second long gone
        testing::internal::CaptureStdout();
        updater_overall_progress(&progress, r.done, r.total);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), r.console) << r.what;
    }
}

// Within one second only the first call prints: a run of many small blocks must not
// flood the console. Repeated when the calls happened to straddle a second's change.
TEST(UpdaterDriver, PercentLinesAtMostOnceASecond) {
    driver_fixture f;
    std::string console;
    bool one_second = false;
    updater_progress progress{f.config, nullptr};
    for (int attempt = 0; attempt < 5 && !one_second; ++attempt) {
        progress.last_percent_print_time = 0;
        testing::internal::CaptureStdout();
        for (double done : {10.0, 20.0, 30.0, 100.0})
            updater_overall_progress(&progress, done, 100);
        const time_t printed_in = progress.last_percent_print_time;
        console = testing::internal::GetCapturedStdout();
        one_second = time(nullptr) == printed_in;
    }
    ASSERT_TRUE(one_second);
    EXPECT_EQ(console, " 10.0% complete.\n");

    // The next second prints again.
    progress.last_percent_print_time = time(nullptr) - 1;
    testing::internal::CaptureStdout();
    updater_overall_progress(&progress, 100, 100);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "100.0% complete.\n");
}

TEST(UpdaterDriver, AbandonedRuns) {
    struct row {
        const char *what;
        bool serve_list;
        bool block_destination;
        std::string line;
    };
    const row rows[] = {
        {"no list on the server", false, false,
         "Error fetching update file 'manifest_linux32_executables.txt.gz' from remote server, "
         "aborting update."},
        {"destination unusable", true, true, "', aborting update."},
    };
    for (const row &r : rows) {
        driver_fixture f;
        if (r.serve_list)
            f.publish(list_line(r1), {r1});
        if (r.block_destination) {
            mkdir((f.dir / "home").c_str(), 0700);
            write_file(f.dir / "home/.Duskmere", "a file where the folder should be");
        }
        nginx_server server(f.www);
        ASSERT_TRUE(server.running()) << server.error_log();
        std::string console;
        EXPECT_EQ(f.run(&console), 0) << r.what;
        EXPECT_NE(console.find(r.line + "\n"), std::string::npos) << r.what << "\n" << console;
        EXPECT_FALSE(file_exists(f.temp)) << r.what;
        EXPECT_FALSE(file_exists(f.manifest)) << r.what;
    }
}

// A run that reached no host tells the window why; one that was answered, even with an
// error, or that was refused for its own checks, does not.
TEST(UpdaterDriver, ARunThatReachedNoHostSaysWhyToTheWindow) {
    struct row {
        const char *what;
        const char *hosts; // null: the fixture's host, served by nginx
        bool serve_list;
        int unreachable;
    };
    const row rows[] = {
        {"a name without an address", "no-such-host.invalid", false, download_unresolved},
        {"a closed port", "http://127.0.0.1:9", false, download_not_connected},
        {"answered 404", nullptr, false, 0},
        {"served", nullptr, true, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        driver_fixture f;
        if (r.serve_list)
            f.publish(list_line(r1), {r1});
        nginx_server server(f.www);
        ASSERT_TRUE(server.running()) << server.error_log();
        if (r.hosts != nullptr)
            f.config.update_hosts = r.hosts;
        f.config.update_unreachable = -1; // whatever an earlier run left
        std::string console;
        f.run(&console);
        EXPECT_EQ(f.config.update_unreachable.load(), r.unreachable) << console;
    }
}

// The run keeps to its deadline whatever the server does within each download's limits: a
// run out of time fetches nothing more, says so, and keeps a part for the next run.
TEST(UpdaterDriver, RunDeadline) {
    struct row {
        const char *what;
        int32_t base_ms;
        int result;
        std::vector<std::string> requests; // names on the server
        std::vector<std::string> lines;
        bool part_kept;
    };
    const row rows[] = {
        {"no time at all",
         0,
         0,
         {},
         {"Error fetching update file 'manifest_linux32_executables.txt.gz' from remote server, "
          "aborting update.",
          "Update time limit of 0 s passed, aborting update."},
         false},
        {"a file served too slowly for the run",
         1500,
         1,
         {list_name, r1.name},
         {"2 files to update.", "Unable to update file 'korvix_v1.02' - download failed.",
          "Update time limit of 2 s passed, aborting update."},
         true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        driver_fixture f;
        f.publish(list_line(r1) + list_line(r2) + list_line(b1), {r1, r2, b1});
        nginx_server server(f.www, 80, "location ~ korvix_v1.02$ { limit_rate 4k; }");
        ASSERT_TRUE(server.running()) << server.error_log();
        f.config.beta_mode = 1;
        f.config.update_run_base_ms = r.base_ms;
        f.config.update_run_floor_rate = 1 << 30;
        std::string console;
        const int64_t start = monotonic_ms();
        EXPECT_EQ(f.run(&console), r.result);
        const int64_t took = monotonic_ms() - start;
        EXPECT_LT(took, r.base_ms + 3000);
        for (const std::string &line : r.lines)
            EXPECT_NE(console.find(line + "\n"), std::string::npos) << line << "\n" << console;
        std::vector<std::string> paths;
        for (const std::string &name : r.requests)
            paths.push_back(std::string(remote) + "/" + name);
        EXPECT_EQ(requested(server), paths);
        EXPECT_FALSE(file_exists(f.exe + "/" + r1.name));
        EXPECT_EQ(file_exists(f.temp + ".note"), r.part_kept);
        if (r.part_kept) {
            const std::string part = read_file(f.temp);
            EXPECT_GT(part.size(), 0u);
            EXPECT_TRUE(part == r1.body.substr(0, part.size()));
            EXPECT_EQ(read_file(f.manifest).find(r1.name), std::string::npos);
        }
    }
}

} // namespace
