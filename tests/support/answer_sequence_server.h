// Test support: a TCP server thread on any loopback address that answers each connection
// with the next script, for downloads that take several connections: resumes, retries,
// redirects.
#pragma once

#include "tests/support/scripted_http_server.h"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class answer_sequence_server {
  public:
    typedef std::vector<scripted_http_server::step> script;

    // Listens on address:port (port 0: any free one). Connection i gets scripts[i]; a
    // connection beyond them is closed at once. Ends after idle_ms without a connection.
    answer_sequence_server(std::vector<script> scripts, const char *address = "127.0.0.1",
                           int port = 0, int idle_ms = 15000);
    ~answer_sequence_server() { stop(); }
    answer_sequence_server(const answer_sequence_server &) = delete;
    answer_sequence_server &operator=(const answer_sequence_server &) = delete;

    bool running() const { return listener_ >= 0; }
    int port() const { return port_; }
    // Stops accepting (a connection being served is finished first).
    void stop();
    // The request heads received so far, one per connection.
    std::vector<std::string> requests();
    // Body bytes of the scripts sent so far (everything after each head's blank line).
    long body_bytes_sent() const { return body_bytes_; }

  private:
    void serve();
    // Sends one script; true when it reset (and so closed) the connection itself.
    bool answer(int fd, const script &steps);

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
