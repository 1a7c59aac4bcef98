// A real caching proxy in front of the web server: a release published while the cache
// holds the old list is still installed at the next start.
#include "tests/e2e/delivery_support.h"
#include "tests/e2e/e2e_support.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <memory>
#include <string>

namespace {

const client_image installed = make_image("korvix_v1.01");
const client_image offered = make_image("korvix_v1.02");
const std::string list_request = "manifest_linux32_executables.txt.gz ";

bool accepts_on_80() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(80);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    if (fd >= 0)
        close(fd);
    return ok;
}

// Debian's squid with its default caching rules, as a reverse proxy on 127.0.0.1:80 for
// the origin on 127.0.0.1:origin_port. Squid drops root for its own user, which must write
// its logs: its files stay in a folder of that user's in the sandbox's private /tmp, since
// the checkout (and the scratch folder in it) may lie below a folder only its owner may
// enter. The destructor ends squid and removes the folder.
class caching_proxy {
  public:
    explicit caching_proxy(int origin_port) {
        char name[] = "/tmp/duskmere-squid-XXXXXX";
        const passwd *squid_user = getpwnam("proxy");
        if (squid_user == nullptr || mkdtemp(name) == nullptr)
            return;
        folder_ = name;
        if (chown(name, squid_user->pw_uid, squid_user->pw_gid) != 0)
            return;
        const std::string &folder = folder_;
        const std::string conf = folder + "/squid.conf";
        write_file(conf, "http_port 127.0.0.1:80 accel defaultsite=updates.duskmere.example "
                         "no-vhost\n"
                         "cache_peer 127.0.0.1 parent " +
                             std::to_string(origin_port) +
                             " 0 no-query originserver name=origin\n"
                             "http_access allow all\n"
                             "cache_peer_access origin allow all\n"
                             "cache_effective_user proxy\n"
                             "visible_hostname test-cache\n"
                             "dns_nameservers 127.0.0.1\n"
                             "pinger_enable off\n"
                             "shutdown_lifetime 0 seconds\n"
                             "pid_filename " +
                             folder +
                             "/squid.pid\n"
                             "access_log stdio:" +
                             folder +
                             "/access.log\n"
                             "cache_log " +
                             folder +
                             "/cache.log\n"
                             "coredump_dir " +
                             folder + "\n");
        squid_ = std::make_unique<background_process>(
            std::vector<std::string>{"/usr/sbin/squid", "-N", "-f", conf},
            std::vector<std::string>{}, folder + "/output.log");
        running_ = wait_until(accepts_on_80, 15000);
    }
    ~caching_proxy() {
        squid_.reset();
        if (!folder_.empty() && system(("rm -rf '" + folder_ + "'").c_str()) != 0) {
        }
    }
    caching_proxy(const caching_proxy &) = delete;
    caching_proxy &operator=(const caching_proxy &) = delete;
    // What squid logged (its cache log, its own output), for a failing test to print.
    std::string logs() const {
        return read_file(folder_ + "/cache.log") + read_file(folder_ + "/output.log");
    }
    std::string access_log() const { return read_file(folder_ + "/access.log"); }
    bool running() const { return running_; }

  private:
    std::string folder_;
    std::unique_ptr<background_process> squid_;
    bool running_ = false;
};

// The list has not changed for days, so the cache may keep it fresh for days by its own
// rule; a new release is published while it does.
TEST(CachingProxy, AReleasePublishedBehindAWarmCacheIsInstalled) {
    e2e_world w;
    w.install({installed});
    ASSERT_TRUE(w.publish({installed}));
    ASSERT_EQ(system(("touch -d '10 days ago' '" + w.www + "'/downloads/korvix_v3/*").c_str()), 0);
    nginx_server origin(w.www, 8080);
    ASSERT_TRUE(origin.running());
    caching_proxy cache(8080);
    ASSERT_TRUE(cache.running()) << cache.logs();

    process_result warm = w.run_launcher();
    EXPECT_FALSE(warm.timed_out) << warm.output;
    EXPECT_TRUE(contains(warm.output, started_line(installed.name))) << warm.output;
    ASSERT_EQ(origin.range_requests(list_request).size(), 1u);

    ASSERT_TRUE(w.publish({offered}));
    process_result next = w.run_launcher();
    EXPECT_FALSE(next.timed_out) << next.output;
    EXPECT_TRUE(contains(next.output, started_line(offered.name)))
        << next.output << cache.access_log();
    EXPECT_TRUE(read_file(w.exe + "/" + offered.name) == offered.content);
    // The proxy passed the list request on to the origin.
    EXPECT_EQ(origin.range_requests(list_request).size(), 2u);
}

} // namespace
