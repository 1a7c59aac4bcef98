// The real launcher against a server that lists hostile names or oversized lists: nothing is
// fetched for them, and the installed image stays whole, listed once and booted.
#include "tests/e2e/e2e_support.h"
#include "tests/support/scripted_http_server.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const client_image installed = make_image("korvix_v1.01");

// Runs the launcher twice against a server listing list_text; each run must say line,
// fetch nothing but the list, and boot the installed image from an unchanged manifest.
void expect_refused_and_installed_booted(const std::string &what, const std::string &list_text,
                                         const std::string &line) {
    e2e_world w;
    w.install({installed});
    const std::string manifest_before = read_file(w.manifest);
    scripted_http_server server;
    ASSERT_TRUE(server.running());
    server.answer(list_path, gzip_text(list_text));
    for (int run_number = 1; run_number <= 2; ++run_number) {
        process_result run = w.run_launcher();
        ASSERT_FALSE(run.timed_out) << what;
        EXPECT_EQ(run.exit_code, 0) << what;
        EXPECT_TRUE(contains(run.output, line)) << what << "\n" << run.output;
        EXPECT_TRUE(contains(run.output, started_line(installed.name))) << what << "\n"
                                                                        << run.output;
        EXPECT_EQ(read_file(w.manifest), manifest_before) << what;
        EXPECT_EQ(w.listed_but_not_whole(), "") << what;
        EXPECT_EQ(read_file(w.exe + "/" + installed.name), installed.content) << what;
    }
    EXPECT_EQ(server.requests(), (std::vector<std::string>{list_path, list_path})) << what;
}

TEST(HostileNames, AreRefusedBeforeAnyDownload) {
    struct row {
        const char *what;
        std::string name;
        std::string line;
    };
    // hash (64), blank, ten-wide size, blank: one more character than a manifest line holds.
    const std::string long_name(1022 - 64 - 1 - 10 - 1 + 1, 'k');
    const row rows[] = {
        {"second spelling with //", "//" + installed.name,
         "Refusing file '//" + installed.name + "' - unsafe file name.\n"},
        {"second spelling with ./", "./" + installed.name,
         "Refusing file './" + installed.name + "' - unsafe file name.\n"},
        {"line too long to read back", long_name,
         "Refusing file '" + long_name + "' - file name too long.\n"},
        {"carriage return", installed.name + "\r",
         "Refusing file '" + installed.name + "?' - control characters in the file name.\n"},
        {"carriage return after the manifest's name", "update_manifest.lst\r",
         "Refusing file 'update_manifest.lst?' - control characters in the file name.\n"},
        {"the manifest's side file", "update_manifest.lst.tmp",
         "Refusing file 'update_manifest.lst.tmp' - unsafe file name.\n"},
        {"the writeability probe", "xx-rw-test.qqq",
         "Refusing file 'xx-rw-test.qqq' - unsafe file name.\n"},
    };
    for (const row &r : rows) {
        const client_image foreign{r.name, make_image("korvix_v6.66").content};
        expect_refused_and_installed_booted(
            r.what, manifest_line(foreign) + manifest_line(installed), r.line);
    }
}

TEST(HostileNames, OversizedListsAreRefused) {
    struct row {
        const char *what;
        std::string text;
        std::string line;
    };
    std::string records;
    for (int i = 0; i <= 1000000; ++i)
        records += "0123456789 1 a\n";
    const row rows[] = {
        {"more than 64 MiB of text", std::string((64 << 20) + 1, '\n'),
         "The server's update list is larger than 64 MiB, refused.\n"},
        {"more than a million records", records,
         "The server's update list holds more than 1000000 records, refused.\n"},
    };
    for (const row &r : rows)
        expect_refused_and_installed_booted(r.what, r.text, r.line);
}

} // namespace
