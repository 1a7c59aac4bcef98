// Mirrors that really fail over: whatever is wrong with the first host, the update comes
// from the next in the same run, and the first is not asked again.
#include "tests/e2e/delivery_support.h"
#include "tests/e2e/e2e_support.h"
#include "tools/publish_signing.h"

#include <gtest/gtest.h>

#include <sys/mount.h>

#include <memory>
#include <string>

namespace {

const std::string first_key = DUSKMERE_TEST_KEYS_DIR "/first.pem";
const client_image installed = make_image("korvix_v1.01");
const client_image offered = make_image("korvix_v1.02");
const std::string list_name = "manifest_linux32_executables.txt.gz";
const std::string image_request = "/korvix_v1.02 ";
const std::string first_host = "mirror-a.duskmere.example";
const std::string next_host = "mirror-b.duskmere.example";

// The first host answers on 127.0.0.2, the other two on 127.0.0.1.
const std::string hosts_lines = "127.0.0.1 localhost\n127.0.0.2 " + first_host + "\n127.0.0.1 " +
                                next_host + "\n127.0.0.1 updates.duskmere.example\n";

std::string move_line(const std::string &why) {
    return "Host '" + first_host + "' " + why + ", trying '" + next_host + "'.\n";
}

// What the first host does wrong.
enum class fault {
    silent,
    not_found,
    rollback,
    other_key,
    malformed_signature,
    mismatched_pair,
    unreadable
};

// The old image installed under accepted serial 2; 127.0.0.1 serves serial 3 with the new
// image. www_a is what the first host serves: serial 1 (a rollback), the good text signed
// by another key, the good list with a malformed signature field, the good text in the
// earlier form (a plain list) with a signature file of other bytes, or a signed text that is
// no list.
struct mirror_world : e2e_world {
    std::string www_a = dir / "www-a";

    bool prepare(fault f) {
        launcher = DUSKMERE_SIGNED_MIRRORS_LAUNCHER;
        install({installed});
        std::string error;
        if (!write_file(exe + "/update_serial.txt", "2\n") ||
            !publish({installed}, {"--key", first_key, "--serial", "1"}) ||
            system(("cp -a '" + www + "' '" + www_a + "'").c_str()) != 0 ||
            !publish({offered}, {"--key", first_key, "--serial", "3"}))
            return false;
        const std::string list_a = www_a + list_path;
        const std::string text = "# serial 3\n" + sha256_hex(offered.content) + " " +
                                 std::to_string(offered.content.size()) + " " + offered.name + "\n";
        std::string packed;
        const std::string other_key = dir / "other.pem"; // built into no launcher
        std::string public_key;
        if (f == fault::other_key)
            return system(("cp -a '" + www + "/.' '" + www_a + "'").c_str()) == 0 &&
                   generate_signing_key(other_key, &public_key, &error) &&
                   gzip_list(text, other_key, &packed, &error) && write_file(list_a, packed);
        if (f == fault::malformed_signature) {
            // The signature subfield one byte longer than a signature.
            packed = read_file(www + list_path);
            packed[14] = char(packed[14] + 1);
            return system(("cp -a '" + www + "/.' '" + www_a + "'").c_str()) == 0 &&
                   write_file(list_a, packed);
        }
        if (f == fault::mismatched_pair)
            return system(("cp -a '" + www + "/.' '" + www_a + "'").c_str()) == 0 &&
                   gzip_list(text, "", &packed, &error) && write_file(list_a, packed) &&
                   sign_file(first_key, www_a + ::remote + offered.name, list_a + ".sig", &error);
        if (f == fault::unreadable)
            return write_file(list_a, "# serial 4\nnot a compressed list\n") &&
                   sign_file(first_key, list_a, list_a + ".sig", &error) &&
                   system(("chmod -R a+rX '" + www_a + "'").c_str()) == 0;
        return true;
    }

    process_result run_with_mirrors() {
        const std::string hosts = dir / "hosts";
        write_file(hosts, hosts_lines);
        if (mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
            return {};
        process_result run = run_process({launcher}, launcher_env(), 90000);
        umount2("/etc/hosts", MNT_DETACH);
        return run;
    }
};

TEST(MirrorFailover, TheNextHostServesTheRunAndTheFirstIsAskedOnce) {
    struct row {
        const char *what;
        fault first;
        std::string line;
        size_t list_requests; // to the first host
    } rows[] = {
        {"silent", fault::silent, move_line("did not answer within 30 s"), 1},
        {"404", fault::not_found, move_line("answered 404 for '" + list_name + "'"), 1},
        {"rollback", fault::rollback,
         move_line("served a list that failed its checks (Update file '" + list_name +
                   "' has serial 1, older than the accepted serial 2 (rollback))"),
         1},
        {"signed by another key", fault::other_key,
         move_line("served a list that failed its checks (Update file '" + list_name +
                   "' is not signed by any built-in key)"),
         1},
        {"malformed signature in the header", fault::malformed_signature,
         move_line("served a list that failed its checks (Update file '" + list_name +
                   "' has a malformed signature in its header)"),
         1},
        // A signature file that is not the list's is asked for once more, with its list.
        {"mismatched pair", fault::mismatched_pair,
         move_line("served a list that failed its checks (Update file '" + list_name +
                   "' and its signature file '" + list_name +
                   ".sig' do not match: a cache on the way or a publication in progress)"),
         2},
        {"unreadable list", fault::unreadable,
         move_line("served a list that failed its checks (not a complete list in the list "
                   "format)"),
         1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        mirror_world w;
        ASSERT_TRUE(w.prepare(r.first));
        nginx_server next(w.www);
        ASSERT_TRUE(next.running());
        std::unique_ptr<silent_host> silent;
        std::unique_ptr<nginx_server> first;
        if (r.first == fault::silent)
            silent = std::make_unique<silent_host>("127.0.0.2");
        else
            first = std::make_unique<nginx_server>(r.first == fault::not_found ? "" : w.www_a, 80,
                                                   r.first == fault::not_found ? "return 404;" : "",
                                                   "", "127.0.0.2");
        ASSERT_TRUE(silent != nullptr ? silent->running() : first->running());

        process_result run = w.run_with_mirrors();
        EXPECT_FALSE(run.timed_out) << run.output;
        EXPECT_EQ(count_of(run.output, r.line), 1u) << run.output;
        EXPECT_TRUE(contains(run.output, started_line(offered.name))) << run.output;
        EXPECT_TRUE(read_file(w.exe + "/" + offered.name) == offered.content);
        EXPECT_EQ(read_file(w.exe + "/update_serial.txt").substr(0, 2), "3 ");
        // The first host is asked for the list only; everything else comes from the next.
        if (silent != nullptr) {
            EXPECT_EQ(silent->connections(), 1);
        } else {
            EXPECT_EQ(first->range_requests(list_name + " ").size(), r.list_requests);
            EXPECT_EQ(first->range_requests(image_request).size(), 0u);
        }
        EXPECT_EQ(next.range_requests(list_name + " ").size(), 1u);
        // The next host's list carries its signature: the signature file is not asked for.
        EXPECT_EQ(next.range_requests(list_name + ".sig ").size(), 0u);
        EXPECT_EQ(next.range_requests(image_request).size(), 1u);
    }
}

// A mirror that relays the genuine signed list but serves an image of the listed size with
// other bytes (a corrupt object on a CDN) fails that host for the image: the next host is
// asked for it in the same run, with one line, and the image is installed.
TEST(MirrorFailover, WrongImageBytesComeFromTheNextHost) {
    mirror_world w;
    ASSERT_TRUE(w.prepare(fault::rollback));
    // The first host now serves the good list, with an image of the listed size that is not it.
    std::string wrong = offered.content;
    for (char &c : wrong)
        c = char(c ^ 0x5a);
    ASSERT_EQ(system(("cp -a '" + w.www + "/.' '" + w.www_a + "'").c_str()), 0);
    ASSERT_TRUE(write_file(w.www_a + ::remote + offered.name, wrong));
    nginx_server first(w.www_a, 80, "", "", "127.0.0.2");
    nginx_server next(w.www);
    ASSERT_TRUE(first.running());
    ASSERT_TRUE(next.running());

    process_result run = w.run_with_mirrors();
    EXPECT_FALSE(run.timed_out) << run.output;
    EXPECT_EQ(count_of(run.output, move_line("served '" + offered.name +
                                             "' with bytes that do not match the list")),
              1u)
        << run.output;
    EXPECT_FALSE(contains(run.output, "content does not match the manifest")) << run.output;
    EXPECT_TRUE(contains(run.output, started_line(offered.name))) << run.output;
    EXPECT_TRUE(read_file(w.exe + "/" + offered.name) == offered.content);
    EXPECT_EQ(first.range_requests(list_name + " ").size(), 1u);
    EXPECT_EQ(first.range_requests(image_request).size(), 1u);
    EXPECT_EQ(next.range_requests(list_name + " ").size(), 0u);
    EXPECT_EQ(next.range_requests(image_request).size(), 1u);
}

} // namespace
