// Test support for flaky and spread-out delivery: a proxy that cuts or silences one download,
// and a host that never answers.
#pragma once

#include "tests/support/files.h"
#include "tests/support/process.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// The cutting proxy the benchmarks use too (scripts/lib/cut_proxy.py) on 127.0.0.1:80, in front
// of 127.0.0.1:upstream_port. The first request whose line holds cut_path gets its response
// head and then only cut_bytes of its body before both connections close; with cut_bytes < 0
// it gets nothing at all while the client waits. Every other exchange passes whole. Ended by
// the destructor.
class cutting_proxy {
  public:
    cutting_proxy(int upstream_port, const std::string &cut_path, long cut_bytes);
    cutting_proxy(const cutting_proxy &) = delete;
    cutting_proxy &operator=(const cutting_proxy &) = delete;

    bool running() const { return running_; }
    // Response body bytes passed to clients for requests whose line holds cut_path, complete
    // for every client that is done.
    long body_bytes_passed() const;

  private:
    scratch_dir folder_;
    std::unique_ptr<background_process> proxy_;
    bool running_ = false;
};

// Listens on address:80 and takes every connection, then says nothing: each client waits
// until it gives up. Counts the connections taken. Ended by the destructor.
class silent_host {
  public:
    explicit silent_host(const char *address);
    ~silent_host();
    silent_host(const silent_host &) = delete;
    silent_host &operator=(const silent_host &) = delete;

    bool running() const { return listener_ >= 0; }
    long connections() const { return connections_; }

  private:
    void serve();

    int listener_ = -1;
    std::atomic<bool> stopping_{false};
    std::atomic<long> connections_{0};
    std::vector<int> taken_; // the serving thread's only
    std::thread thread_;
};
