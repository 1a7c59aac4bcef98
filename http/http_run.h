// One run of fetches: the hosts it may ask (read once), the one that served, its deadline and
// where its lines go. Made by whoever starts the run and passed to every fetch of it.
#pragma once

#include "http/http_proxy.h"
#include "http/http_target.h"

#include <cstdint>
#include <memory>

constexpr int http_max_hosts = 8;

// Hosts given as text: names separated by commas or blanks, in order; at most 8, longer names
// are left out.
struct http_host_list {
    char names[http_max_hosts][256];
    int count;
};
// Fills list from hosts (may be null). Returns the number of names.
int http_parse_hosts(const char *hosts, http_host_list *list);

// One host of a run, read once when the run is made.
struct http_host {
    char entry[256];     // as listed; the lines name the host by it
    http_target target;  // scheme, name and port (its path is not used)
    const char *refusal; // why the entry cannot be used (nothing is asked of it), or null
};

// A bound on a whole run of fetches. It ends base_ms after it was made, plus the time the
// bytes added to it take at floor_bytes_per_second. Every fetch of the run keeps to it (no wait
// lasts past it, no attempt, host or hop starts after it). The callback form's bytes (a list, a
// signature) are only held as they arrive: they give the run time once the caller accepts what
// they carry (accept_held), and none when it refuses it (drop_held), so a host that sends what
// is then refused cannot hold the run.
class http_run_deadline {
  public:
    http_run_deadline(int64_t base_ms, int32_t floor_bytes_per_second);
    http_run_deadline(const http_run_deadline &) = delete;
    http_run_deadline &operator=(const http_run_deadline &) = delete;

    // Gives the run the time these bytes take at the floor rate.
    void add_bytes(int64_t bytes);
    // Bytes that give the run time only once accepted: held, then added or dropped.
    void hold_bytes(int64_t bytes);
    void accept_held();
    void drop_held();
    // When the run ends, on the monotonic clock.
    int64_t deadline_ms() const;
    // 1 once the deadline has passed, else 0.
    int passed() const;
    // The run's whole length so far, in whole seconds.
    int64_t seconds() const;

  private:
    int64_t start_ms;
    int64_t base_ms;
    int32_t floor_rate;
    int64_t bytes;
    int64_t held;
};

// What a run does with one host; the run's mirror loop (http_run::each_host) asks each in turn.
class http_host_attempt {
  public:
    virtual ~http_host_attempt() = default;
    // 1 when host served what was asked (the loop ends there), 0 when it failed. next: the
    // host asked when this one fails, or null when none follows.
    virtual int try_host(const http_host &host, const http_host *next) = 0;
    // host failed; next is the host asked now, or null when the loop ends (no host follows,
    // or the run's deadline has passed): the place for the line that says so.
    virtual void host_failed(const http_host &host, const http_host *next) = 0;
};

// One line for the user, without a line feed.
typedef void (*http_run_message)(void *context, const char *line);

// Use: construct with the host list, set the deadline and the message sink, then pass it to
// each fetch of the run. One thread only.
class http_run {
  public:
    // hosts: one host entry or several separated by commas (http_parse_hosts), each read as
    // http_parse_host_entry reads it (a bare name is plain HTTP on default_port).
    explicit http_run(const char *hosts, int default_port = 80);
    http_run(const http_run &) = delete;
    http_run &operator=(const http_run &) = delete;

    // Bounds the run from now on (http_run_deadline).
    void set_deadline(int64_t base_ms, int32_t floor_bytes_per_second);
    // The run's deadline, or null while none is set.
    http_run_deadline *deadline() const { return bound.get(); }
    // 1 once the run's deadline has passed, else 0.
    int over() const;

    // The run's one mirror loop: the host that served the run last first, then the others in
    // their listed order. Each is tried until one serves (it is then the run's host to ask
    // first, when there are several: a dead one costs one wait per run); after a failure the
    // next is asked, unless none follows or the run's deadline has passed. 1 when a host
    // served, 0 when none did (also when the run lists none).
    int each_host(http_host_attempt &attempt);
    // host served wrong bytes: the run asks it first no more (next instead, when given).
    void leave(const http_host &host, const http_host *next);
    // The host the run asks first, or null while none has served.
    const http_host *preferred_host() const;

    // 1 when the run was given a host text at all (null is a caller's error), else 0.
    int listed() const { return given; }
    int host_count() const { return count; }
    const http_host &host(int i) const { return hosts[i]; }

    // Takes the proxies the environment names (http_proxy_settings, as curl reads them) for
    // the run's hosts, and tells the debug log once which way each host is reached. Without
    // this call every host is reached directly.
    void use_proxy_environment();
    // The proxies of the run: each fetch asks them for the host of each hop.
    http_proxy_settings proxies;

    // What the run's fetches met: answered is 1 once any host answered over HTTP; reach_failure
    // is the download_outcome of the last host that could not be reached at all (no address,
    // a look-up without answer, no connection, a refused certificate, a proxy that refused),
    // 0 while none. A run that fails with answered 0 reached no host.
    int answered;
    int reach_failure;

    // Says line through message_callback (nothing when it is null).
    void say(const char *line) const;
    http_run_message message_callback;
    void *message_context;

  private:
    http_host hosts[http_max_hosts];
    int count;
    int given;
    int preferred; // index into hosts, -1 for none
    std::unique_ptr<http_run_deadline> bound;
};
