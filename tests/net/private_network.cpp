// Test helper: private network namespaces, every wait bounded.
#include "tests/net/private_network.h"

#include "tests/support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

private_network::private_network() : dir_("private-network") {
    // The current namespaces are opened before unshare so the destructor can setns back to them;
    // O_CLOEXEC keeps these descriptors out of commands run inside.
    old_network_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    old_mounts_ = open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
    // unshare moves only the calling thread and needs privilege; on failure error_ is set and ok()
    // turns false.
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
        error_ = std::string("unshare: ") + strerror(errno);
        return;
    }
    // Marking every mount private recursively keeps the bind mounts made by replace_file from
    // propagating outside the new mount namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        error_ = std::string("private mounts: ") + strerror(errno);
        return;
    }
    // A new network namespace starts with loopback down; a failure here lands in error_ through
    // run.
    run({"/usr/sbin/ip", "link", "set", "lo", "up"});
}

private_network::~private_network() {
    // Unmounting in reverse order undoes a path replaced twice layer by layer; MNT_DETACH lets the
    // unmount go ahead even while the file is still in use.
    for (auto it = replaced_.rbegin(); it != replaced_.rend(); ++it)
        umount2(it->c_str(), MNT_DETACH);
    // The mount namespace cannot be left while a look-up thread started inside still
    // shares this thread's file-system view; it is then kept, already undone above.
    if (old_mounts_ >= 0) {
        setns(old_mounts_, CLONE_NEWNS);
        close(old_mounts_);
    }
    if (old_network_ >= 0) {
        setns(old_network_, CLONE_NEWNET);
        close(old_network_);
    }
}

bool private_network::replace_file(const std::string &path, const std::string &text) {
    // Each replacement gets its own source file, numbered by the count so far, so replacing a path
    // again never overwrites contents that are still mounted.
    std::string source = dir_ / ("file" + std::to_string(replaced_.size()));
    if (!write_file(source, text) ||
        mount(source.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        error_ = "cannot replace " + path + ": " + strerror(errno);
        return false;
    }
    replaced_.push_back(path);
    return true;
}

bool private_network::run(const std::vector<std::string> &argv) {
    // Any exit code other than 0 puts the command's output in error_, which also turns ok() false.
    process_result r = run_process(argv, {}, 10000);
    if (r.exit_code == 0)
        return true;
    error_ = argv[0] + " failed: " + r.output;
    return false;
}

int listen_on(const char *address, int port, int *bound_port) {
    // Parsing goes through the library's own look-up, so either family is accepted; anything that
    // is not a single literal gives -1.
    qorl_address_list list = literal_list({address});
    if (list.count != 1)
        return -1;
    sockaddr_storage where = list.entries[0].address;
    const bool v6 = where.ss_family == AF_INET6;
    if (v6)
        reinterpret_cast<sockaddr_in6 *>(&where)->sin6_port = htons(uint16_t(port));
    else
        reinterpret_cast<sockaddr_in *>(&where)->sin_port = htons(uint16_t(port));
    int fd = socket(where.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    // SO_REUSEADDR lets a test bind a fixed port again while an earlier connection on it is still
    // in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&where), list.entries[0].length) != 0 ||
        listen(fd, 64) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    socklen_t length = sizeof where;
    // With port 0 the kernel chooses the port, so it is read back from the bound address.
    getsockname(fd, reinterpret_cast<sockaddr *>(&where), &length);
    if (bound_port != nullptr)
        *bound_port = ntohs(v6 ? reinterpret_cast<sockaddr_in6 *>(&where)->sin6_port
                               : reinterpret_cast<sockaddr_in *>(&where)->sin_port);
    return fd;
}

int accept_within(int listener, int timeout_ms) {
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1)
        return -1;
    return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

qorl_address_list literal_list(const std::vector<std::string> &addresses) {
    qorl_address_list list{};
    for (const std::string &text : addresses) {
        qorl_address_list one{};
        // Entries past address_list_capacity and texts that are not literals are skipped; a
        // time-out of 0 suffices because literals need no look-up.
        if (list.count < address_list_capacity &&
            qorl_lookup_host(text.c_str(), 0, &one) == lookup_found)
            list.entries[list.count++] = one.entries[0];
    }
    list.offered = list.count;
    return list;
}

std::string address_text(const qorl_address &entry) {
    char text[64];
    return qorl_address_text(entry, text, sizeof text);
}

int silent_resolver(const char *address) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(53);
    // Binding port 53 needs privilege; queries then arrive and stay unread, so the resolver's
    // look-ups run into their own time-outs.
    inet_pton(AF_INET, address, &where.sin_addr);
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&where), sizeof where) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}
