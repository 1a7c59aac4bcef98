// The operators' walkthrough in README.md, taken as it stands: its key, publish and nginx
// steps run with this test's folders and host name put in, against the launcher built with an
// https:// host and a CA that signs through an intermediate.
#include "tests/e2e/e2e_support.h"
#include "tests/support/test_ca.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string first_key = DUSKMERE_TEST_KEYS_DIR "/first.pem";

// The indented blocks between the walkthrough's markers, each one text, in order.
std::vector<std::string> walkthrough_blocks() {
    const std::string readme = read_file(DUSKMERE_SOURCE_DIR "/README.md");
    const std::string begin = "<!-- operator walkthrough: begin -->";
    const std::string end = "<!-- operator walkthrough: end -->";
    const size_t from = readme.find(begin), to = readme.find(end);
    std::vector<std::string> blocks;
    if (from == std::string::npos || to == std::string::npos || to < from)
        return blocks;
    std::istringstream lines(readme.substr(from, to - from));
    std::string line, block;
    // A code block is indented 4 more than the list item's text (3), a paragraph is not.
    const std::string indent(7, ' ');
    while (std::getline(lines, line)) {
        if (line.rfind(indent, 0) == 0) {
            block += line.substr(indent.size()) + "\n";
        } else if (!line.empty() && !block.empty()) {
            blocks.push_back(block);
            block.clear();
        }
    }
    if (!block.empty())
        blocks.push_back(block);
    return blocks;
}

// The first block that begins with start, or "" (the test then fails on it).
std::string block_starting(const std::vector<std::string> &blocks, const std::string &start) {
    for (const std::string &b : blocks)
        if (b.rfind(start, 0) == 0)
            return b;
    return "";
}

std::string replace_all(std::string text, const std::string &from, const std::string &to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

mode_t mode_of(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

TEST(OperatorWalkthrough, KeyPublishAndTlsSiteWorkAsWritten) {
    const std::vector<std::string> blocks = walkthrough_blocks();
    const std::string keygen = block_starting(blocks, "build-tools/duskmere-publish keygen ");
    const std::string publish = block_starting(blocks, "build-tools/duskmere-publish --key ");
    const std::string site = block_starting(blocks, "server {");
    ASSERT_FALSE(keygen.empty() || publish.empty() || site.empty())
        << "the walkthrough's key, publish or site step is missing";

    e2e_world w;
    w.launcher = DUSKMERE_HTTPS_LAUNCHER;
    const std::string srv = w.dir / "srv";
    const std::string certificates = w.dir / "etc-ssl-duskmere";
    // The walkthrough's folders and host become this test's.
    auto ours = [&](std::string text) {
        text = replace_all(text, "build-tools/", DUSKMERE_BINARY_DIR "/");
        text = replace_all(text, "/srv/", srv + "/");
        text = replace_all(text, "/var/www/duskmere", w.www);
        text = replace_all(text, "/etc/ssl/duskmere/", certificates + "/");
        return replace_all(text, "updates.example.net", "updates.duskmere.example");
    };
    auto shell = [](const std::string &commands) {
        return run_process({"/bin/sh", "-e", "-c", commands}, {}, 30000);
    };

    // The key's folder does not exist yet.
    const process_result made = shell(ours(keygen));
    ASSERT_EQ(made.exit_code, 0) << ours(keygen) << made.output;
    EXPECT_EQ(mode_of(srv + "/duskmere-keys"), 0700u);
    EXPECT_EQ(mode_of(srv + "/duskmere-keys/update-key.pem"), 0600u);

    // Published with the key the test launcher was built with, in place of the new one.
    const client_image release = make_image("korvix_v1.02", 4096);
    ASSERT_EQ(system(("mkdir -p '" + srv + "/duskmere-images' '" + certificates + "'").c_str()), 0);
    ASSERT_TRUE(write_file(srv + "/duskmere-images/" + release.name, release.content));
    const std::string publishing =
        replace_all(ours(publish), srv + "/duskmere-keys/update-key.pem", first_key);
    const process_result published = shell(publishing);
    ASSERT_EQ(published.exit_code, 0) << publishing << published.output;

    scratch_dir ca_folder("walkthrough-ca");
    test_ca root(ca_folder / "root", "walkthrough-root");
    test_ca intermediate = root.intermediate("walkthrough-intermediate");
    const server_certificate leaf = intermediate.issue(
        {"updates", "updates.duskmere.example", "DNS:updates.duskmere.example", 30});
    ASSERT_TRUE(root.ok() && intermediate.ok() && leaf.ok) << root.error() << intermediate.error();
    ASSERT_EQ(mkdir((w.dir / "no-certs").c_str(), 0755), 0);
    std::vector<std::string> env = w.launcher_env();
    env.push_back("SSL_CERT_FILE=" + root.certificate());
    env.push_back("SSL_CERT_DIR=" + w.dir / "no-certs");

    // The certificate file as the walkthrough says (the full chain), then as it warns.
    struct row {
        const char *what;
        std::string fullchain;
        const char *console;
        std::string booted;
    };
    const row rows[] = {
        {"the full chain", read_file(leaf.chain),
         "Update file 'manifest_linux32_executables.txt.gz' signature verified (key 1)",
         release.name},
        {"the server's certificate alone", read_file(leaf.certificate),
         "Host 'updates.duskmere.example' refused - untrusted issuer.\n", release.name},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        ASSERT_TRUE(write_file(certificates + "/fullchain.pem", r.fullchain));
        ASSERT_TRUE(write_file(certificates + "/privkey.pem", read_file(leaf.key)));
        nginx_server server(nginx_servers{ours(site), {443, 80}}); // as the site sets it up
        ASSERT_TRUE(server.running()) << ours(site) << server.error_log();
        const process_result run = run_process({w.launcher}, env, 60000);
        EXPECT_FALSE(run.timed_out) << run.output;
        EXPECT_TRUE(contains(run.output, r.console)) << run.output;
        EXPECT_TRUE(contains(run.output, started_line(r.booted))) << run.output;
    }
    EXPECT_TRUE(read_file(w.exe + "/" + release.name) == release.content);
}

} // namespace
