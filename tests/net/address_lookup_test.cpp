// Host-name look-ups in private networks: literals, names of the hosts file with one or
// many addresses of either family, and resolvers that refuse or never answer.
#include "net/address_lookup.h"

#include "tests/net/private_network.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

namespace {

long elapsed_ms(std::chrono::steady_clock::time_point since) {
    return long(std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - since)
                    .count());
}

std::vector<std::string> texts_of(const qorl_address_list &list) {
    std::vector<std::string> texts;
    for (int i = 0; i < list.count; ++i)
        texts.push_back(address_text(list.entries[i]));
    return texts;
}

// The stream addresses getent lists for name, in its order: the system's own view.
std::vector<std::string> getent_order(const std::string &name) {
    process_result r = run_process({"/usr/bin/getent", "ahosts", name}, {}, 10000);
    std::vector<std::string> texts;
    std::istringstream lines(r.output);
    std::string address, kind;
    while (lines >> address >> kind) {
        std::string rest;
        std::getline(lines, rest);
        if (kind == "STREAM")
            texts.push_back(address);
    }
    return texts;
}

int thread_count() {
    int count = 0;
    if (DIR *d = opendir("/proc/self/task")) {
        while (dirent *e = readdir(d))
            count += e->d_name[0] != '.';
        closedir(d);
    }
    return count;
}

const char files_only[] = "hosts: files\n";
const char files_then_dns[] = "hosts: files dns\n";

class AddressLookup : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(net.ok()) << net.error(); }
    // The hosts file shows hosts; names not in it are asked of nsswitch's other sources.
    void use(const std::string &hosts, const char *nsswitch = files_only,
             const std::string &resolv = "nameserver 127.0.0.53\n") {
        ASSERT_TRUE(net.replace_file("/etc/hosts", "127.0.0.1 localhost\n" + hosts));
        ASSERT_TRUE(net.replace_file("/etc/nsswitch.conf", nsswitch));
        ASSERT_TRUE(net.replace_file("/etc/resolv.conf", resolv));
    }
    private_network net;
};

TEST_F(AddressLookup, LiteralsAndHostsFileNames) {
    use("::1 only-six.test\n"
        "127.0.0.2 two.test\n"
        "::1 two.test\n"
        "127.0.0.3 four.test\n127.0.0.4 four.test\n::1 four.test\n127.0.0.5 four.test\n");
    struct row {
        const char *host;
        int timeout_ms; // literals need no time at all
        int result;
        std::vector<std::string> addresses; // empty: in getent's order
    };
    const row rows[] = {
        {"127.0.0.1", 0, lookup_found, {"127.0.0.1"}},
        {"::1", 0, lookup_found, {"::1"}},
        {"2001:db8::1", 0, lookup_found, {"2001:db8::1"}},
        {"::ffff:127.0.0.9", 0, lookup_found, {"::ffff:127.0.0.9"}},
        {"only-six.test", 3000, lookup_found, {"::1"}},
        {"two.test", 3000, lookup_found, {}},
        {"four.test", 3000, lookup_found, {}},
        {"absent.test", 3000, lookup_no_such_name, {}},
        {"[::1]", 3000, lookup_no_such_name, {}}, // brackets belong to URLs, not to names
        {"", 3000, lookup_no_such_name, {}},
        {"127.0.0.1 ", 3000, lookup_no_such_name, {}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.host);
        qorl_address_list list;
        list.count = 7; // emptied by the look-up whatever it finds
        ASSERT_EQ(qorl_lookup_host(r.host, r.timeout_ms, &list), r.result);
        if (r.result != lookup_found) {
            EXPECT_EQ(list.count, 0);
            continue;
        }
        std::vector<std::string> expected = r.addresses;
        if (expected.empty()) {
            expected = getent_order(r.host);
            ASSERT_GE(expected.size(), 2u);
        }
        EXPECT_EQ(texts_of(list), expected);
        EXPECT_EQ(list.offered, list.count);
        for (int i = 0; i < list.count; ++i) {
            const qorl_address &a = list.entries[i];
            EXPECT_EQ(a.length,
                      a.address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
        }
    }
    EXPECT_EQ(qorl_lookup_host(nullptr, 100, nullptr), lookup_failed);
    qorl_address_list list;
    EXPECT_EQ(qorl_lookup_host(nullptr, 100, &list), lookup_no_such_name);
    EXPECT_EQ(qorl_lookup_host(std::string(5000, 'a').c_str(), 100, &list), lookup_no_such_name);
}

// A name with hundreds of records keeps the first ones that fit and counts the rest.
TEST_F(AddressLookup, HundredsOfRecordsKeepTheFirstOnes) {
    std::string hosts;
    for (int i = 0; i < 300; ++i)
        hosts += "127.1." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1) +
                 " crowded.test\n";
    use(hosts);
    qorl_address_list list;
    ASSERT_EQ(qorl_lookup_host("crowded.test", 5000, &list), lookup_found);
    EXPECT_EQ(list.count, address_list_capacity);
    EXPECT_EQ(list.offered, 300);
    std::vector<std::string> all = getent_order("crowded.test");
    ASSERT_EQ(all.size(), 300u);
    all.resize(address_list_capacity);
    EXPECT_EQ(texts_of(list), all);
}

// Resolvers that refuse fail at once; one that never answers costs the time given, and the
// look-up left behind finishes on its own later.
TEST_F(AddressLookup, ResolversThatRefuseOrNeverAnswer) {
    use("", files_then_dns, "nameserver 127.0.0.53\noptions timeout:1 attempts:1\n");
    const int threads = thread_count();
    qorl_address_list list;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(qorl_lookup_host("refused.test", 5000, &list), lookup_failed);
    EXPECT_LT(elapsed_ms(start), 4000);
    EXPECT_NE(list.gai_error, 0);

    int resolver = silent_resolver("127.0.0.53");
    ASSERT_GE(resolver, 0);
    for (int timeout : {300, 0, 600}) {
        SCOPED_TRACE(timeout);
        start = std::chrono::steady_clock::now();
        EXPECT_EQ(qorl_lookup_host("silent.test", timeout, &list), lookup_timed_out);
        long took = elapsed_ms(start);
        EXPECT_GE(took, timeout);
        EXPECT_LT(took, timeout + 500);
        EXPECT_EQ(list.count, 0);
    }
    // Literals and the hosts file still answer while look-ups hang.
    EXPECT_EQ(qorl_lookup_host("::1", 0, &list), lookup_found);
    EXPECT_EQ(qorl_lookup_host("localhost", 2000, &list), lookup_found);
    // The resolver's own time-outs end the abandoned threads.
    EXPECT_TRUE(wait_until([&] { return thread_count() <= threads; }, 10000))
        << thread_count() << " threads, " << threads << " before";
    close(resolver);
}

} // namespace
