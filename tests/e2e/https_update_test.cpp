// The launcher built with an https:// update host against nginx over TLS with a CA the test
// makes: signed list, patches and a resumed download over verified TLS, refused peers asked
// nothing while the installed image boots.
#include "tests/e2e/e2e_support.h"
#include "tests/support/test_ca.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

const client_image v1 = make_image("korvix_v1.01", 4096);
const client_image v2 = make_image("korvix_v1.02", 4096);
const std::string first_key = DUSKMERE_TEST_KEYS_DIR "/first.pem";

// The certificates for the update host, made once: one from the CA the launcher is told to
// trust (SSL_CERT_FILE), and the kinds it must refuse.
struct certificates {
    scratch_dir dir{"https-ca"};
    std::string trust_file;
    std::string no_certs = dir / "no-certs";
    server_certificate good, expired, other_name, self_signed, untrusted;
    bool ok = false;
    certificates() {
        test_ca trusted(dir / "trusted", "duskmere-test-root");
        test_ca other(dir / "other", "somebody-else-root");
        const std::string name = "DNS:updates.duskmere.example";
        auto leaf = [](const std::string &label, const std::string &alt, int days = 30) {
            return certificate_request{label, "duskmere-" + label, alt, days};
        };
        good = trusted.issue(leaf("good", name));
        expired = trusted.issue(leaf("expired", name, -1));
        other_name = trusted.issue(leaf("other-name", "DNS:elsewhere.duskmere.example"));
        self_signed = trusted.self_signed(leaf("self-signed", name));
        untrusted = other.issue(leaf("untrusted", name));
        trust_file = trusted.certificate();
        ok = trusted.ok() && other.ok() && good.ok && expired.ok && other_name.ok &&
             self_signed.ok && untrusted.ok && mkdir(no_certs.c_str(), 0755) == 0;
    }
};

const certificates &made() {
    static const certificates c;
    return c;
}

// A world whose launcher updates from https://updates.duskmere.example and trusts the test CA.
struct https_world : e2e_world {
    https_world() { launcher = DUSKMERE_HTTPS_LAUNCHER; }
    std::vector<std::string> env() const {
        std::vector<std::string> all = launcher_env();
        all.push_back("SSL_CERT_FILE=" + made().trust_file);
        all.push_back("SSL_CERT_DIR=" + made().no_certs);
        return all;
    }
    process_result run() const { return run_process({launcher}, env(), 60000); }
};

// nginx on 127.0.0.1:443 serving the world's web root with certificate, plus server lines.
std::unique_ptr<nginx_server> serve(const e2e_world &w, const server_certificate &certificate,
                                    const std::string &lines = "") {
    return std::make_unique<nginx_server>(w.www, 443,
                                          "ssl_certificate " + certificate.chain +
                                              "; ssl_certificate_key " + certificate.key + ";\n" +
                                              lines,
                                          "ssl");
}

void expect_booted(const https_world &w, const process_result &run, const client_image &image) {
    EXPECT_FALSE(run.timed_out) << run.output;
    EXPECT_TRUE(contains(run.output, started_line(image.name))) << run.output;
    EXPECT_TRUE(read_file(w.exe + "/" + image.name) == image.content);
    EXPECT_EQ(w.listed_but_not_whole(), "");
}

// A first install, then the next version through its patch: list, signature, file and patch
// all over verified TLS, installed byte for byte.
TEST(HttpsUpdate, SignedListFilesAndPatch) {
    ASSERT_TRUE(made().ok);
    https_world w;
    ASSERT_TRUE(w.publish({v1}, {"--key", first_key}));
    const std::string v1_root = w.dir / "www-v1";
    ASSERT_EQ(system(("cp -a " + w.www + " " + v1_root).c_str()), 0);
    {
        auto server = serve(w, made().good);
        ASSERT_TRUE(server->running());
        process_result run = w.run();
        expect_booted(w, run, v1);
        EXPECT_TRUE(contains(run.output, "signature verified (key 1)")) << run.output;
        server->stop();
        EXPECT_EQ(server->requests(), (std::vector<std::string>{list_path, remote + v1.name}));
    }
    ASSERT_TRUE(w.publish({v2}, {"--key", first_key, "--previous", v1_root}));
    auto server = serve(w, made().good);
    ASSERT_TRUE(server->running());
    process_result run = w.run();
    expect_booted(w, run, v2);
    server->stop();
    bool patched = false;
    for (const std::string &path : server->requests()) {
        EXPECT_NE(path, remote + v2.name) << "the whole file was fetched";
        patched = patched || contains(path, "/patches/");
    }
    EXPECT_TRUE(patched);
}

// A launcher killed mid-download leaves its part; the next run asks only for the rest from
// as far as the part's note vouches for, over TLS, and the signed hash still holds over every
// byte.
TEST(HttpsUpdate, KilledDownloadResumes) {
    ASSERT_TRUE(made().ok);
    https_world w;
    const client_image big = make_image("korvix_v1.02", 3 << 20);
    w.install({v1});
    ASSERT_TRUE(w.publish({big}, {"--key", first_key}));
    const std::string partial = w.exe + "/download.tmp";
    {
        auto slow = serve(w, made().good, slow_images(400));
        ASSERT_TRUE(slow->running());
        background_process launcher({w.launcher}, w.env(), w.dir / "killed.txt");
        ASSERT_TRUE(wait_until(
            [&]() { return noted_length(partial + ".note") > long(big.content.size()) / 4; },
            30000));
        launcher.kill_now();
        launcher.wait(5000);
    }
    const long kept = noted_length(partial + ".note");
    auto server = serve(w, made().good);
    ASSERT_TRUE(server->running());
    process_result run = w.run();
    expect_booted(w, run, big);
    server->stop();
    const std::string log = read_file(server->access_log_path());
    EXPECT_TRUE(contains(log, "GET " + remote + big.name + " HTTP/1.1\" 206 " +
                                  std::to_string(long(big.content.size()) - kept)))
        << log << " kept " << kept;
}

// A peer the launcher cannot verify gets no request at all; nothing is installed, the
// installed image boots, and the console names the host and the reason.
TEST(HttpsUpdate, RefusedPeersGetNoRequest) {
    ASSERT_TRUE(made().ok);
    const certificates &c = made();
    struct row {
        const char *what;
        const server_certificate &certificate;
        std::string lines;
        const char *reason;
    } rows[] = {
        {"another name", c.other_name, "", "certificate is for another name"},
        {"expired", c.expired, "", "certificate expired"},
        {"self-signed", c.self_signed, "", "self-signed certificate"},
        {"untrusted issuer", c.untrusted, "", "untrusted issuer"},
        {"TLS 1.0 only", c.good, "ssl_protocols TLSv1; ssl_ciphers DEFAULT:@SECLEVEL=0;",
         "handshake failed"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        https_world w;
        w.install({v1});
        ASSERT_TRUE(w.publish({v2}, {"--key", first_key}));
        auto server = serve(w, r.certificate, r.lines);
        ASSERT_TRUE(server->running());
        process_result run = w.run();
        expect_booted(w, run, v1);
        EXPECT_TRUE(contains(run.output, std::string("Host 'updates.duskmere.example' refused - ") +
                                             r.reason + "."))
            << run.output;
        EXPECT_FALSE(file_exists(w.exe + "/" + v2.name));
        server->stop();
        EXPECT_EQ(read_file(server->access_log_path()), "");
    }
}

} // namespace
