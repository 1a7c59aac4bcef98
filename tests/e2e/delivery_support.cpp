// Test support for flaky and spread-out delivery: the cutting proxy, a silent host.
#include "tests/e2e/delivery_support.h"

#include "tests/support/files.h"
#include "tests/support/loopback_listener.h"
#include "tests/support/nginx.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

namespace {

// Hands each connection taken on listener to take, until stopping is set (seen within
// 50 ms).
void accept_until(int listener, const std::atomic<bool> &stopping,
                  const std::function<void(int)> &take) {
    // Each pass checks stopping first, and the 50 ms poll timeout bounds how long a set flag goes
    // unseen.
    while (!stopping) {
        pollfd p{listener, POLLIN, 0};
        // A timeout (0) or an error such as an interrupted poll (-1) simply loops back to the
        // stopping check.
        if (poll(&p, 1, 50) != 1)
            continue;
        const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0)
            take(client);
    }
}

} // namespace

cutting_proxy::cutting_proxy(int upstream_port, const std::string &cut_path, long cut_bytes)
    : folder_("cutting-proxy") {
    proxy_ = std::make_unique<background_process>(
        std::vector<std::string>{"/usr/bin/python3",
                                 DUSKMERE_SOURCE_DIR "/scripts/lib/cut_proxy.py", "127.0.0.1",
                                 "127.0.0.1:" + std::to_string(upstream_port), cut_path,
                                 std::to_string(cut_bytes), folder_ / "passed"},
        std::vector<std::string>{}, folder_ / "output.log");
    // running_ is true only if something accepts on local port 80 within 5000 ms.
    running_ = wait_for_local_port(80, 5000);
}

long cutting_proxy::body_bytes_passed() const {
    // atol yields 0 for a missing or empty file, so 0 also covers "nothing recorded yet".
    return atol(read_file(folder_ / "passed").c_str());
}

silent_host::silent_host(const char *address) {
    listener_ = listen_on_address(address, 80, 8, SOCK_CLOEXEC, nullptr);
    if (listener_ >= 0)
        thread_ = std::thread([this]() { serve(); });
}

silent_host::~silent_host() {
    // Set before join so serve returns within 50 ms; joining before closing taken_ keeps the
    // thread from pushing into it meanwhile.
    stopping_ = true;
    if (thread_.joinable())
        thread_.join();
    // Taken connections are never read or answered, only held open until here.
    for (int fd : taken_)
        close(fd);
    if (listener_ >= 0)
        close(listener_);
}

void silent_host::serve() {
    accept_until(listener_, stopping_, [this](int client) {
        taken_.push_back(client);
        ++connections_;
    });
}
