// The real launcher against update servers that trickle, never finish a head, send more
// than they list, or are not there at all: the installed image stays and boots.
#include "tests/e2e/e2e_support.h"
#include "tests/support/scripted_http_server.h"

#include <gtest/gtest.h>

#include <sys/mount.h>

#include <string>
#include <vector>

namespace {

const client_image installed = make_image("korvix_v1.01");
const client_image offered = make_image("korvix_v1.02");

// One hostile answer, to the list or to the offered image.
struct hostile_case {
    const char *what;
    bool at_list;     // the list is answered so; else the list is fine and the image is
    std::string body; // the image's answer (the list's answer is always the real list)
    delivery how;
    const char *log_line; // what the launcher's debug log must tell
};

// Runs the launcher once against c with `installed` in place, and checks the outcome: it
// ends by itself, boots the installed image, and leaves the folder as it was.
void expect_installed_image_survives(const hostile_case &c) {
    SCOPED_TRACE(c.what);
    e2e_world w;
    w.install({installed});
    const std::string manifest_before = read_file(w.manifest);
    const size_t log_before = debug_log().size();
    {
        scripted_http_server server;
        ASSERT_TRUE(server.running());
        const std::string list = gzip_text(manifest_line(offered));
        server.answer(list_path, list, c.at_list ? c.how : delivery::whole);
        server.answer(remote + offered.name, c.body, c.how);
        process_result run = w.run_launcher({}, 120000);
        ASSERT_FALSE(run.timed_out) << run.output;
        EXPECT_EQ(run.exit_code, 0) << run.output;
        EXPECT_TRUE(contains(run.output, started_line(installed.name))) << run.output;
        if (!c.at_list) {
            EXPECT_TRUE(contains(run.output, "Unable to update file 'korvix_v1.02' - download "
                                             "failed.\n"))
                << run.output;
        }
    }
    EXPECT_TRUE(contains(debug_log().substr(log_before), c.log_line)) << debug_log();
    EXPECT_EQ(read_file(w.manifest), manifest_before);
    EXPECT_EQ(w.listed_but_not_whole(), "");
    EXPECT_EQ(read_file(w.exe + "/" + installed.name), installed.content);
    EXPECT_FALSE(file_exists(w.exe + "/" + offered.name));
    // Nothing bigger than the listed image was ever kept.
    EXPECT_LE(file_size(w.exe + "/download.tmp"), long(offered.content.size()));
}

// A server that never finishes a head, or answers "100 Continue" without end, no longer
// holds the player: the head's deadline (30 s) and the count of interim responses end it.
TEST(HostileServer, NeverEndingResponsesAreCutOff) {
    const hostile_case cases[] = {
        {"interim responses without end to the list", true, "", delivery::endless_interim,
         "too many interim responses."},
        {"interim responses without end to the image", false, "", delivery::endless_interim,
         "too many interim responses."},
        {"image head dripped a byte a second", false, "", delivery::dripped_head,
         "the response head did not arrive in time, giving up."},
    };
    for (const hostile_case &c : cases)
        expect_installed_image_survives(c);
}

// A body longer than the list says stops where it passes the listed size, whether the
// server admits the length or not; two lengths that disagree are refused outright.
TEST(HostileServer, BodiesPastTheListedSizeAreCutOff) {
    const std::string oversize = offered.content + std::string(8 << 20, 'Z');
    const hostile_case cases[] = {
        {"longer Content-Length", false, oversize, delivery::whole,
         "the response is larger than expected.  Aborting download."},
        {"longer body without length", false, oversize, delivery::without_length,
         "more data than expected.  Aborting download."},
        {"two Content-Length values", false, offered.content, delivery::two_lengths,
         "got conflicting content lengths"},
    };
    for (const hostile_case &c : cases)
        expect_installed_image_survives(c);
}

// With the update host resolving nowhere, nothing is requested, not even from this
// machine's own port 80 (where a zero address would lead), and the installed image boots.
TEST(HostileServer, UnresolvableHostRequestsNothing) {
    e2e_world w;
    w.install({installed});
    const std::string manifest_before = read_file(w.manifest);
    const std::string hosts = w.dir / "hosts";
    ASSERT_TRUE(write_file(hosts, "127.0.0.1 localhost\n::1 localhost\n"));
    ASSERT_EQ(mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0);
    {
        scripted_http_server server;
        ASSERT_TRUE(server.running());
        server.answer(list_path, gzip_text(manifest_line(offered)));
        server.answer(remote + offered.name, offered.content);
        process_result run = w.run_launcher();
        EXPECT_FALSE(run.timed_out) << run.output;
        EXPECT_EQ(run.exit_code, 0) << run.output;
        EXPECT_TRUE(contains(run.output, started_line(installed.name))) << run.output;
        EXPECT_EQ(server.requests(), std::vector<std::string>{});
    }
    umount2("/etc/hosts", MNT_DETACH);
    EXPECT_TRUE(contains(debug_log(), "unable to resolve host 'updates.duskmere.example'."))
        << debug_log();
    EXPECT_EQ(read_file(w.manifest), manifest_before);
    EXPECT_EQ(w.listed_but_not_whole(), "");
    EXPECT_EQ(read_file(w.exe + "/" + installed.name), installed.content);
    EXPECT_FALSE(file_exists(w.exe + "/" + offered.name));
}

} // namespace
