// Test support: a small HTTP server whose answers, or raw bytes, are chosen by the test.
#include "tests/support/scripted_http_server.h"

#include "tests/support/loopback_listener.h"
#include "util/monotonic_clock.h"
#include "util/threads.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>

namespace {

// Repeats send until every byte is out. MSG_NOSIGNAL turns a write to a closed peer into an error
// instead of SIGPIPE. On error or a zero send, it stops without a word.
void send_all(int fd, const char *bytes, size_t length) {
    while (length > 0) {
        ssize_t n = send(fd, bytes, length, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        bytes += n;
        length -= size_t(n);
    }
}

// Reads up to the end of a request head into head; false when the client closed or went
// quiet first. Bounded at 5 s and 1 MiB.
bool read_head(int fd, std::string &head) {
    // The 50 ms poll lets the deadline be checked while the client is silent. The size limit is
    // checked before each read, so the head can pass 1 MiB by up to one 4096-byte read.
    const int64_t deadline = monotonic_ms() + 5000;
    while (head.find("\r\n\r\n") == std::string::npos) {
        if (monotonic_ms() > deadline || head.size() > (1u << 20))
            return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0)
            continue;
        char buffer[4096];
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return false;
        head.append(buffer, size_t(n));
    }
    return true;
}

} // namespace

std::string read_request_head(int fd) {
    std::string head;
    // A partial head comes back as it is when the client closes, goes quiet or sends too much.
    read_head(fd, head);
    return head;
}

// one_connection_ is fixed here and chooses, in handle, between scripted answers and raw steps.
scripted_http_server::scripted_http_server(int port) : one_connection_(false) {
    start(port);
}

scripted_http_server::scripted_http_server(std::vector<step> steps, int hold_ms)
    : one_connection_(true), steps_(std::move(steps)), hold_ms_(hold_ms) {
    start(0);
}

void scripted_http_server::start(int port) {
    // With port 0 a free port is chosen and written into port_. When listening fails, no thread
    // starts and running() is false.
    listen_fd_ = listen_on_loopback(port, 8, SOCK_CLOEXEC, &port_);
    if (listen_fd_ < 0)
        return;
    thread_ = std::thread([this]() { serve(); });
}

scripted_http_server::~scripted_http_server() {
    // serve, the endless shapes and the stalled shape check stopping_ between polls, sends or
    // sleeps, so join can finish them. A dripped head still sleeps up to 1 s, and reading a
    // request head keeps its own 5 s bound.
    stopping_ = true;
    if (thread_.joinable())
        thread_.join();
    if (listen_fd_ >= 0)
        close(listen_fd_);
}

void scripted_http_server::answer(const std::string &path, const std::string &body, delivery how) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Replaces any earlier answer for the same path. It takes the lock because the serving thread
    // reads scripts_, and it affects only requests that arrive later.
    scripts_[path] = script{body, how};
}

std::vector<std::string> scripted_http_server::requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

std::string scripted_http_server::request() {
    // Joining waits until the single connection is handled, or until the 10 s give-up passes, so
    // first_head_ is complete. The thread is then no longer joinable, so the destructor skips its
    // join.
    if (one_connection_ && thread_.joinable())
        thread_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    return first_head_;
}

void scripted_http_server::serve() {
    // give_up bounds only the one-connection mode; the scripted mode runs until stopping_.
    // Connections are handled on this thread one at a time, so a slow answer delays the next
    // accept.
    const int64_t give_up = monotonic_ms() + 10000;
    while (!stopping_ && !(one_connection_ && monotonic_ms() > give_up)) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0)
            continue;
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        handle(fd);
        close(fd);
        if (one_connection_)
            return;
    }
}

void scripted_http_server::handle(int fd) {
    std::string head;
    const bool whole_head = read_head(fd, head);
    // Raw steps go out even after a broken request: what the client does then is the test.
    if (!whole_head && !one_connection_)
        return;
    // "GET /a HTTP/1.1" yields "/a"; the path is recorded even when the method is not GET.
    const size_t start = head.find(' ') + 1;
    const std::string path = head.substr(start, head.find(' ', start) - start);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // first_head_ keeps only the first head received; later requests add only their paths.
        if (requests_.empty())
            first_head_ = head;
        requests_.push_back(path);
    }
    if (one_connection_)
        send_steps(fd);
    else
        send_script(fd, path);
}

void scripted_http_server::send_steps(int fd) {
    for (const step &s : steps_) {
        if (s.pause_ms > 0)
            sleep_milliseconds(s.pause_ms);
        if (send(fd, s.bytes.data(), s.bytes.size(), MSG_NOSIGNAL) < 0)
            return;
        if (s.reset) {
            linger abort{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
            return; // the caller's close now resets the connection
        }
    }
    // Reads and discards whatever the client sends until it closes, a read fails, or hold_ms
    // passes with nothing arriving; each arrival starts the wait again.
    if (hold_ms_ > 0) {
        char buffer[4096];
        pollfd c{fd, POLLIN, 0};
        while (poll(&c, 1, hold_ms_) == 1 && read(fd, buffer, sizeof buffer) > 0) {
        }
    }
}

void scripted_http_server::send_script(int fd, const std::string &path) {
    // The answer is copied under the lock, so the slow sending below runs without holding mutex_
    // and answer() and requests() still work meanwhile.
    script s{"", delivery::whole};
    bool found;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = scripts_.find(path);
        found = it != scripts_.end();
        if (found)
            s = it->second;
    }
    if (!found) {
        const char not_found[] = "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n"
                                 "Connection: close\r\n\r\nnot found";
        send_all(fd, not_found, sizeof not_found - 1);
        return;
    }
    // The shapes that never end: each stops once a send fails (the client left).
    if (s.how == delivery::dripped_head || s.how == delivery::endless_interim) {
        const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
        const std::string head = "HTTP/1.1 200 OK\r\nX-Slow: ";
        for (size_t i = 0; !stopping_; ++i) {
            const bool drip = s.how == delivery::dripped_head;
            // dripped_head sends the status line and header name one byte a second, then "x"
            // forever, so the head never ends. endless_interim sends whole "100 Continue"
            // responses back to back with no pause.
            const char *bytes = drip ? (i < head.size() ? &head[i] : "x") : interim.data();
            if (send(fd, bytes, drip ? 1 : interim.size(), MSG_NOSIGNAL) <= 0)
                return;
            if (drip)
                sleep_milliseconds(1000);
        }
        return;
    }
    std::string out = "HTTP/1.1 200 OK\r\nConnection: close\r\n";
    // For two_lengths with a 10-byte body, "Content-Length: 5" comes before "Content-Length: 10",
    // and all 10 bytes follow.
    if (s.how == delivery::two_lengths)
        out += "Content-Length: " + std::to_string(s.body.size() / 2) + "\r\n";
    if (s.how != delivery::without_length)
        out += "Content-Length: " + std::to_string(s.body.size()) + "\r\n";
    out += "\r\n";
    // cut_short and stalled send half the body: 5 of 10 bytes, or 3 of 7. cut_short then lets the
    // caller close, and stalled keeps the connection open until the server stops.
    const size_t sent = (s.how == delivery::cut_short || s.how == delivery::stalled)
                            ? s.body.size() / 2
                            : s.body.size();
    out.append(s.body, 0, sent);
    send_all(fd, out.data(), out.size());
    if (s.how == delivery::stalled)
        while (!stopping_)
            sleep_milliseconds(20);
}

std::string gzip_text(const std::string &text) {
    z_stream z{};
    // Window bits of 15 + 16 ask zlib for a gzip wrapper instead of zlib's own.
    deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    // The buffer is deflateBound plus a margin, so one deflate call with Z_FINISH can write all of
    // the output; it is then trimmed to total_out.
    std::string out(deflateBound(&z, uLong(text.size())) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(text.data()));
    z.avail_in = uInt(text.size());
    z.next_out = reinterpret_cast<Bytef *>(&out[0]);
    z.avail_out = uInt(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}
