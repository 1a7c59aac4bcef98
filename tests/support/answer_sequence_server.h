// A TCP server thread on any loopback address that answers each connection with the next
// script, for downloads that take several connections: resumes, retries, redirects.
#pragma once

#include "tests/support/scripted_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Reads from fd until a request head is complete (or 5 s pass without a byte).
inline std::string read_request_head(int fd) {
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
        pollfd c{fd, POLLIN, 0};
        if (poll(&c, 1, 5000) != 1)
            break;
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        request.append(buffer, size_t(n));
    }
    return request;
}

class answer_sequence_server {
  public:
    typedef std::vector<scripted_http_server::step> script;

    // Listens on address:port (port 0: any free one). Connection i gets scripts[i]; a
    // connection beyond them is closed at once. Ends after idle_ms without a connection.
    answer_sequence_server(std::vector<script> scripts, const char *address = "127.0.0.1",
                           int port = 0, int idle_ms = 15000)
        : scripts_(std::move(scripts)), idle_ms_(idle_ms) {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        inet_pton(AF_INET, address, &a.sin_addr);
        socklen_t length = sizeof a;
        if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            listen(listener_, 8) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &length) != 0) {
            if (listener_ >= 0)
                close(listener_);
            listener_ = -1;
            return;
        }
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this]() { serve(); });
    }
    ~answer_sequence_server() { stop(); }

    bool running() const { return listener_ >= 0; }
    int port() const { return port_; }
    // Stops accepting (a connection being served is finished first).
    void stop() {
        stopping_ = true;
        if (thread_.joinable())
            thread_.join();
        if (listener_ >= 0)
            close(listener_);
        listener_ = -1;
    }
    // The request heads received so far, one per connection.
    std::vector<std::string> requests() {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }
    // Body bytes of the scripts sent so far (everything after each head's blank line).
    long body_bytes_sent() const { return body_bytes_; }

  private:
    void serve() {
        size_t next = 0;
        int idle = 0;
        while (!stopping_ && idle < idle_ms_) {
            pollfd p{listener_, POLLIN, 0};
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
                requests_.push_back(request);
            }
            const bool reset = next < scripts_.size() && answer(fd, scripts_[next]);
            ++next;
            if (!reset) {
                shutdown(fd, SHUT_WR);
                close(fd);
            }
        }
    }

    // Sends one script; true when it reset (and so closed) the connection itself.
    bool answer(int fd, const script &steps) {
        bool in_body = false;
        for (const scripted_http_server::step &s : steps) {
            if (s.pause_ms > 0)
                usleep(useconds_t(s.pause_ms) * 1000);
            if (send(fd, s.bytes.data(), s.bytes.size(), MSG_NOSIGNAL) < 0)
                break;
            const size_t end = s.bytes.find("\r\n\r\n");
            if (in_body)
                body_bytes_ += long(s.bytes.size());
            else if (end != std::string::npos)
                body_bytes_ += long(s.bytes.size() - end - 4);
            in_body = in_body || end != std::string::npos;
            if (s.reset) {
                linger abort{1, 0};
                setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
                close(fd);
                return true;
            }
        }
        return false;
    }

    std::vector<script> scripts_;
    int idle_ms_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<long> body_bytes_{0};
    std::mutex mutex_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

// Scripts for the server above: whole, cut and partial answers with a validator.
namespace scripted_answers {

typedef answer_sequence_server::script script;

inline std::string head(int status, const std::string &fields) {
    const char *reason = status == 200 ? "OK" : status == 206 ? "Partial Content" : "Other";
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n" + fields + "\r\n";
}

inline std::string length(size_t n) {
    return "Content-Length: " + std::to_string(n) + "\r\n";
}

// A whole 200 answer with a validator.
inline script whole(const std::string &body, const std::string &etag = "\"v1\"") {
    return {{head(200, length(body.size()) + "ETag: " + etag + "\r\n") + body, 0}};
}

// A 200 answer that announces the whole body and ends after cut bytes of it.
inline script cut_at(const std::string &body, size_t cut, bool reset = false,
                     const std::string &fields = "ETag: \"v1\"\r\n") {
    return {{head(200, length(body.size()) + fields) + body.substr(0, cut), 0, reset}};
}

// The rest from `from`, as a 206 with the given Content-Range (the proper one when empty).
inline script rest_from(const std::string &body, size_t from, const std::string &range = "") {
    const std::string r = range.empty() ? "bytes " + std::to_string(from) + "-" +
                                              std::to_string(body.size() - 1) + "/" +
                                              std::to_string(body.size())
                                        : range;
    return {
        {head(206, length(body.size() - from) + "Content-Range: " + r + "\r\n") + body.substr(from),
         0}};
}

} // namespace scripted_answers
