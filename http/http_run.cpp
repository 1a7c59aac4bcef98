// One run of fetches: its hosts, the one that served, its deadline and its lines.
#include "http/http_run.h"

#include "client/debug_log.h"
#include "client/fixed_text.h"
#include "http/http_values.h"

#include <cstdio>
#include <cstring>

// Skips runs of blanks and commas, then takes a name up to the next comma or blank: "
// a.org,,b.org" gives "a.org" and "b.org" with count 2. Parsing stops once 8 names are stored, so
// any further names are dropped.
int http_parse_hosts(const char *hosts, http_host_list *list) {
    list->count = 0;
    if (hosts == nullptr)
        return 0;
    for (const char *p = hosts; *p != '\0' && list->count < http_max_hosts;) {
        while (*p == ' ' || *p == ',')
            ++p;
        const size_t n = strcspn(p, ", ");
        if (n == 0)
            break;
        // A name of 256 characters or more would leave no room for its terminator, so it is
        // skipped; the pointer still moves past it.
        if (n < sizeof list->names[0]) {
            memcpy(list->names[list->count], p, n);
            list->names[list->count++][n] = '\0';
        }
        p += n;
    }
    return list->count;
}

// A negative or zero base leaves only the byte-driven time. The clock starts here, so replacing
// the deadline restarts it.
http_run_deadline::http_run_deadline(int64_t base, int32_t floor_bytes_per_second)
    : start_ms(monotonic_ms()), base_ms(base > 0 ? base : 0), floor_rate(floor_bytes_per_second),
      bytes(0), held(0) {}

void http_run_deadline::add_bytes(int64_t count) {
    constexpr int64_t most = int64_t(1) << 50; // far beyond any run, and no overflow below
    // Testing count against most minus bytes keeps the sum from overflowing. Capped at 2^50, the
    // deadline's bytes-times-1000 term stays near 1.1e18, below INT64_MAX.
    if (count > 0)
        bytes = count < most - bytes ? bytes + count : most;
}

void http_run_deadline::hold_bytes(int64_t count) {
    constexpr int64_t most = int64_t(1) << 50;
    if (count > 0)
        held = count < most - held ? held + count : most;
}

// Held bytes go through add_bytes, so the same cap applies to them.
void http_run_deadline::accept_held() {
    add_bytes(held);
    held = 0;
}

void http_run_deadline::drop_held() {
    held = 0;
}

int64_t http_run_deadline::deadline_ms() const {
    // Dividing first and then adding the remainder's share keeps millisecond precision without
    // multiplying bytes by 1000 up front. For example, 2500 bytes at 1000 per second gives 2*1000
    // + 500*1000/1000 = 2500 ms. A floor rate of zero or less adds no time.
    const int64_t for_bytes =
        floor_rate > 0 ? bytes / floor_rate * 1000 + bytes % floor_rate * 1000 / floor_rate : 0;
    return start_ms + base_ms + for_bytes;
}

int http_run_deadline::passed() const {
    return monotonic_ms() >= deadline_ms() ? 1 : 0;
}

int64_t http_run_deadline::seconds() const {
    // Rounds to the nearest second: 1499 ms gives 1 and 1500 ms gives 2.
    return (deadline_ms() - start_ms + 500) / 1000;
}

http_run::http_run(const char *text, int default_port)
    : answered(0), reach_failure(0), message_callback(nullptr), message_context(nullptr), count(0),
      given(text != nullptr ? 1 : 0), preferred(-1) {
    http_host_list list;
    http_parse_hosts(text, &list);
    // Each parsed name becomes one host. An entry that http_parse_host_entry refuses is kept, with
    // its refusal text.
    for (int i = 0; i < list.count; ++i) {
        http_host &host = hosts[count++];
        memcpy(host.entry, list.names[i], sizeof host.entry);
        host.target.path.clear();
        host.refusal = http_parse_host_entry(host.entry, default_port, &host.target);
    }
}

void http_run::set_deadline(int64_t base_ms, int32_t floor_bytes_per_second) {
    bound = std::make_unique<http_run_deadline>(base_ms, floor_bytes_per_second);
}

int http_run::over() const {
    return bound != nullptr && bound->passed() ? 1 : 0;
}

int http_run::each_host(http_host_attempt &attempt) {
    // Builds the order to try: with 3 hosts and preferred 2, the order is 2, 0, 1. Without a
    // preferred host, the order is the listed one.
    int order[http_max_hosts];
    int n = 0;
    if (preferred >= 0)
        order[n++] = preferred;
    for (int i = 0; i < count; ++i)
        if (i != preferred)
            order[n++] = i;
    for (int i = 0; i < n; ++i) {
        const http_host &host = hosts[order[i]];
        const http_host *next = i + 1 < n ? &hosts[order[i + 1]] : nullptr;
        if (attempt.try_host(host, next)) {
            if (count > 1)
                preferred = order[i];
            return 1;
        }
        // A host cut short by the run's deadline did not fail: no other host is tried.
        const bool last = next == nullptr || over();
        attempt.host_failed(host, last ? nullptr : next);
        if (last)
            return 0;
    }
    return 0;
}

void http_run::leave(const http_host &host, const http_host *next) {
    // Compares addresses, so host must be an element of hosts, and next must also point into
    // hosts, since its index comes from the pointer difference.
    if (preferred >= 0 && &hosts[preferred] == &host)
        preferred = next != nullptr ? int(next - hosts) : -1;
}

const http_host *http_run::preferred_host() const {
    return preferred >= 0 ? &hosts[preferred] : nullptr;
}

void http_run::use_proxy_environment() {
    proxies.read_environment();
    for (int i = 0; i < count; ++i) {
        const http_host &host = hosts[i];
        // A refused host gets no line and is given no proxy.
        if (host.refusal != nullptr)
            continue;
        const char *refusal = nullptr;
        const http_proxy *proxy = proxies.for_target(host.target.tls, host.target.host, &refusal);
        fixed_text line;
        line.assign("Host '");
        line.append(host.entry);
        if (refusal != nullptr) {
            line.append("' cannot be reached: ");
            line.append(refusal);
            line.append(".");
        } else if (proxy != nullptr) {
            fixed_text name;
            http_describe_proxy(*proxy, &name);
            line.append("' is reached through proxy '");
            line.append(name.text);
            line.append("'.");
        } else {
            line.append("' is reached directly.");
        }
        report_message(line.text, msg_runtime, module_downloader);
    }
}

void http_run::say(const char *line) const {
    if (message_callback != nullptr)
        message_callback(message_context, line);
}
