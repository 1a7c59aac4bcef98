// Test support: real proxy servers (squid, dante) started with their own configuration.
#include "tests/support/proxy_daemon.h"

#include "tests/support/files.h"
#include "tests/support/nginx.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

// mkdtemp makes a uniquely named folder; chown hands it to the user's uid and gid, and chmod 0755
// lets others enter it. ok_ stays false when the user is unknown or any step fails, and start then
// does nothing. path_ is set right after mkdtemp succeeds, so the destructor removes the folder
// even when chown or chmod failed.
proxy_daemon::proxy_daemon(const char *user) {
    char name[] = "/tmp/duskmere-proxy-XXXXXX";
    const passwd *owner = getpwnam(user);
    if (owner == nullptr || mkdtemp(name) == nullptr)
        return;
    path_ = name;
    ok_ = chown(name, owner->pw_uid, owner->pw_gid) == 0 && chmod(name, 0755) == 0;
}

proxy_daemon::~proxy_daemon() {
    // The daemon is killed and reaped before its folder is removed, so it cannot write into the
    // folder during rm.
    process_.reset();
    if (!path_.empty() && system(("rm -rf '" + path_ + "'").c_str()) != 0) {
    }
}

void proxy_daemon::start(const std::string &conf, const std::vector<std::string> &argv,
                         const std::vector<int> &ports) {
    // When the folder is unusable or the configuration cannot be written, nothing starts and
    // running() stays false.
    if (!ok_ || !write_file(*this / "conf", conf))
        return;
    process_ = std::make_unique<background_process>(argv, std::vector<std::string>{},
                                                    *this / "output.log");
    running_ = true;
    // Each port gets up to 20 s. After the first port that fails, the && skips the rest.
    for (int port : ports)
        running_ = running_ && wait_for_local_port(port, 20000);
}

std::string proxy_daemon::logs() const {
    return read_file(*this / "log") + read_file(*this / "output.log");
}

std::string proxy_daemon::access_log() const {
    return read_file(*this / "access.log");
}

namespace {

// One line of the password file, hashed as htpasswd does; "" when openssl failed.
std::string password_line(const std::string &user, const std::string &password) {
    // Hashes with openssl's apr1 scheme and a fixed salt. openssl ends its output with a newline,
    // so lines can be joined directly into the password file. When openssl fails, the result is
    // "".
    const process_result hash =
        run_process({"/usr/bin/openssl", "passwd", "-apr1", "-salt", "duskmere", password});
    return hash.exit_code == 0 ? user + ":" + hash.output : "";
}

} // namespace

void start_squid(proxy_daemon &squid, int first_port, const std::string &hosts_file) {
    const std::string first = password_line(squid_user, squid_password);
    const std::string odd = password_line(squid_odd_user, squid_odd_password);
    if (first.empty() || odd.empty() || !write_file(squid / "passwords", first + odd))
        return;
    // Mode 0644 lets users other than the owner read the file, so squid's auth helper can open it.
    chmod((squid / "passwords").c_str(), 0644);
    std::string conf;
    const char *names[] = {"open", "login", "closed"};
    // Each port gets a name and an ACL that matches it: first_port 3128 gives "open" on 3128,
    // "login" on 3129 and "closed" on 3130.
    for (int i = 0; i < 3; ++i)
        conf += "http_port 127.0.0.1:" + std::to_string(first_port + i) + " name=" + names[i] +
                "\nacl " + names[i] + "_port myportname " + names[i] + "\n";
    // squid checks http_access lines in order and the first match wins: the closed port is denied,
    // the open port allowed, the login port allowed only with valid Basic credentials, and
    // everything else denied. shutdown_lifetime 0 makes squid exit without a grace period.
    conf += "auth_param basic program /usr/lib/squid/basic_ncsa_auth " + (squid / "passwords") +
            "\nacl known proxy_auth REQUIRED\n"
            "http_access deny closed_port\n"
            "http_access allow open_port\n"
            "http_access allow login_port known\n"
            "http_access deny all\n"
            "cache deny all\n"
            "hosts_file " +
            hosts_file +
            "\ndns_nameservers 127.0.0.1\n"
            "cache_effective_user proxy\n"
            "visible_hostname test-proxy\n"
            "pinger_enable off\n"
            "shutdown_lifetime 0 seconds\n"
            "pid_filename " +
            (squid / "squid.pid") + "\naccess_log stdio:" + (squid / "access.log") +
            "\ncache_log " + (squid / "log") + "\ncoredump_dir " + (squid / "") + "\n";
    // -N keeps squid in the foreground, so the tracked pid is squid itself and the destructor's
    // kill reaches it.
    squid.start(conf, {"/usr/sbin/squid", "-N", "-f", squid / "conf"},
                {first_port, first_port + 1, first_port + 2});
}

void start_dante(proxy_daemon &dante, int port) {
    const std::string conf = "logoutput: " + (dante / "log") +
                             "\ninternal: 127.0.0.1 port = " + std::to_string(port) +
                             "\n"
                             "external: 127.0.0.1\n"
                             "clientmethod: none\n"
                             "socksmethod: none\n"
                             "user.privileged: root\n"
                             "user.unprivileged: nobody\n"
                             "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                             "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n";
    dante.start(conf, {"/usr/sbin/danted", "-f", dante / "conf", "-p", dante / "danted.pid"},
                {port});
}
