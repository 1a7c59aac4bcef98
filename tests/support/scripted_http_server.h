// Test support: an HTTP server on 127.0.0.1 whose answers are scripted: cut, stalled,
// unsized, or raw bytes with pauses and resets for the replies real servers rarely give.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// How a scripted answer goes out.
enum class delivery {
    whole,           // head with Content-Length, then the whole body
    without_length,  // head without Content-Length; the body ends with the connection
    cut_short,       // Content-Length of the whole body, then half of it, then close
    stalled,         // Content-Length, half of the body, then nothing until the server stops
    dripped_head,    // the head one byte a second, never stalling long, never complete
    endless_interim, // "100 Continue" responses until the client leaves or the server stops
    two_lengths,     // a Content-Length of half the body before the true one, the whole body
};

// Serves one connection at a time on a thread of its own, reading each request head
// (for up to 5 s) before it answers.
class scripted_http_server {
  public:
    // A piece of a raw reply.
    struct step {
        std::string bytes;
        int pause_ms;       // before these bytes
        bool reset = false; // after the bytes, abort the connection (the peer reads a reset)
    };

    // Answers GET requests by path (see answer) until destroyed; paths without an answer
    // get a 404. port 0: any free one, see port().
    explicit scripted_http_server(int port = 80);
    // Serves one connection on a free port: sends the steps whatever was asked, then
    // closes, or with hold_ms > 0 keeps the connection open that long (or until the client
    // closes). It waits up to 10 s for that connection.
    explicit scripted_http_server(std::vector<step> steps, int hold_ms = 0);
    ~scripted_http_server();
    scripted_http_server(const scripted_http_server &) = delete;
    scripted_http_server &operator=(const scripted_http_server &) = delete;

    bool running() const { return listen_fd_ >= 0; }
    int port() const { return port_; }
    void answer(const std::string &path, const std::string &body, delivery how = delivery::whole);
    // The request paths received so far, in order.
    std::vector<std::string> requests();
    // The one-connection server's request head as received, once it is done with it.
    std::string request();

  private:
    struct script {
        std::string body;
        delivery how;
    };
    void start(int port);
    void serve();
    void handle(int fd);
    void send_script(int fd, const std::string &path);
    void send_steps(int fd);

    const bool one_connection_;
    const std::vector<step> steps_;
    const int hold_ms_ = 0;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::map<std::string, script> scripts_;
    std::vector<std::string> requests_;
    std::string first_head_;
    std::thread thread_;
};

// Reads from fd until a request head is complete, the client closes or goes quiet, or 5 s or
// 1 MiB have passed; returns what arrived.
std::string read_request_head(int fd);

// The text compressed in gzip format.
std::string gzip_text(const std::string &text);
