// Test support: the server that answers each connection with the next script.
#include "tests/support/answer_sequence_server.h"

#include "tests/support/loopback_listener.h"
#include "util/threads.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

answer_sequence_server::answer_sequence_server(std::vector<script> scripts, const char *address,
                                               int port, int idle_ms)
    : scripts_(std::move(scripts)), idle_ms_(idle_ms) {
    // listen_on_address writes the bound port into port_, so port 0 becomes the real port. On
    // failure listener_ stays negative, no thread starts and running() reports false.
    listener_ = listen_on_address(address, port, 8, SOCK_CLOEXEC, &port_);
    if (listener_ >= 0)
        thread_ = std::thread([this]() { serve(); });
}

void answer_sequence_server::stop() {
    // serve checks stopping_ only between polls, so the join waits out at most one 50 ms poll or
    // the connection being answered, including its pauses. The listener is closed only after the
    // join, so serve never polls a closed descriptor.
    stopping_ = true;
    if (thread_.joinable())
        thread_.join();
    if (listener_ >= 0)
        close(listener_);
    listener_ = -1;
}

std::vector<std::string> answer_sequence_server::requests() {
    // Returns a copy taken under the lock, because serve appends from its own thread.
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

void answer_sequence_server::serve() {
    size_t next = 0;
    int idle = 0;
    while (!stopping_ && idle < idle_ms_) {
        pollfd p{listener_, POLLIN, 0};
        // Any result other than one ready descriptor counts as 50 ms idle; with idle_ms 15000 the
        // loop ends after 300 such polls in a row.
        if (poll(&p, 1, 50) != 1) {
            idle += 50;
            continue;
        }
        idle = 0;
        const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        const std::string request = read_request_head(fd);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The head is recorded before answering, so it is counted even when the script resets
            // the connection.
            requests_.push_back(request);
        }
        // Short-circuit: a connection beyond the scripts never reaches answer and is just closed
        // below, but next still advances.
        const bool reset = next < scripts_.size() && answer(fd, scripts_[next]);
        ++next;
        // When the script reset the connection, answer has already closed fd, so it must not be
        // closed again here.
        if (!reset) {
            shutdown(fd, SHUT_WR);
            close(fd);
        }
    }
}

bool answer_sequence_server::answer(int fd, const script &steps) {
    bool in_body = false;
    for (const scripted_http_server::step &s : steps) {
        if (s.pause_ms > 0)
            sleep_milliseconds(s.pause_ms);
        if (send(fd, s.bytes.data(), s.bytes.size(), MSG_NOSIGNAL) < 0)
            break;
        // A step's body is what follows its first blank line, and every later step counts whole.
        // For example, "...\r\n\r\nabc" adds 3 and a following "de" adds 2.
        const size_t end = s.bytes.find("\r\n\r\n");
        if (in_body)
            body_bytes_ += long(s.bytes.size());
        else if (end != std::string::npos)
            body_bytes_ += long(s.bytes.size() - end - 4);
        in_body = in_body || end != std::string::npos;
        if (s.reset) {
            // Linger on with a zero timeout makes close send a reset instead of an orderly end,
            // and it drops anything still unsent.
            linger abort{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
            close(fd);
            return true;
        }
    }
    return false;
}
