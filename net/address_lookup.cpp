// Host-name look-up on a thread that can be abandoned, so that a resolver that never answers
// costs its caller no more than the time it gave.
#include "net/address_lookup.h"

#include "client/debug_log.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

// Look-ups left running after their caller gave up. A resolver that never answers holds
// each of them for its own time-outs; past this many, no more are started.
constexpr int abandoned_limit = 16;
std::atomic<int> running_lookups{0};

// What the caller and the look-up thread share; whichever of them ends last frees it.
struct lookup_state {
    std::mutex lock;
    std::condition_variable finished;
    bool done = false;
    int result = lookup_failed;
    char host[NI_MAXHOST] = {};
    qorl_address_list list{};
};

void clear_list(qorl_address_list *list) {
    list->count = 0;
    list->offered = 0;
    list->gai_error = 0;
}

// Runs getaddrinfo and keeps the first records that fit. Returns a lookup_* result.
int resolve_into(const char *host, int flags, qorl_address_list *list) {
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags;
    struct addrinfo *found = nullptr;
    int code = getaddrinfo(host, nullptr, &hints, &found);
    clear_list(list);
    if (code != 0) {
        list->gai_error = code;
        if (code == EAI_NONAME || code == EAI_NODATA || code == EAI_ADDRFAMILY)
            return lookup_no_such_name;
        return lookup_failed;
    }
    for (struct addrinfo *a = found; a != nullptr; a = a->ai_next) {
        if (a->ai_addr == nullptr || a->ai_addrlen == 0 ||
            a->ai_addrlen > socklen_t(sizeof(sockaddr_storage)) ||
            (a->ai_family != AF_INET && a->ai_family != AF_INET6))
            continue;
        ++list->offered;
        if (list->count >= address_list_capacity)
            continue;
        qorl_address &entry = list->entries[list->count++];
        memset(&entry.address, 0, sizeof entry.address);
        memcpy(&entry.address, a->ai_addr, a->ai_addrlen);
        entry.length = a->ai_addrlen;
    }
    freeaddrinfo(found);
    return list->count > 0 ? lookup_found : lookup_no_such_name;
}

void run_lookup(std::shared_ptr<lookup_state> state) {
    qorl_address_list local;
    int result = resolve_into(state->host, 0, &local);
    {
        std::lock_guard<std::mutex> hold(state->lock);
        state->list = local;
        state->result = result;
        state->done = true;
    }
    state->finished.notify_one();
    running_lookups.fetch_sub(1);
}

void report_lookup(const char *text) {
    report_message(text, msg_resource, module_sockets);
}

} // namespace

int qorl_lookup_host(const char *host, int timeout_ms, qorl_address_list *list) {
    if (list == nullptr)
        return lookup_failed;
    clear_list(list);
    if (host == nullptr || host[0] == '\0')
        return lookup_no_such_name;
    if (strlen(host) >= NI_MAXHOST)
        return lookup_no_such_name; // longer than any name a resolver could know

    // A literal needs nobody's answer and cannot block.
    if (resolve_into(host, AI_NUMERICHOST, list) == lookup_found)
        return lookup_found;
    clear_list(list);

    auto state = std::make_shared<lookup_state>();
    snprintf(state->host, sizeof state->host, "%s", host);
    if (running_lookups.fetch_add(1) >= abandoned_limit) {
        running_lookups.fetch_sub(1);
        report_lookup("Error in qorl_lookup_host(), too many look-ups still waiting for the "
                      "resolver.");
        return lookup_failed;
    }
    try {
        std::thread(run_lookup, state).detach();
    } catch (const std::system_error &) {
        running_lookups.fetch_sub(1);
        report_lookup("Error in qorl_lookup_host(), unable to start the look-up thread.");
        return lookup_failed;
    }

    std::unique_lock<std::mutex> hold(state->lock);
    if (timeout_ms < 0) {
        state->finished.wait(hold, [&] { return state->done; });
    } else {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        if (!state->finished.wait_until(hold, deadline, [&] { return state->done; }))
            return lookup_timed_out;
    }
    *list = state->list;
    return state->result;
}

const char *qorl_lookup_result_text(int result) {
    switch (result) {
    case lookup_found:
        return "found";
    case lookup_no_such_name:
        return "no such name";
    case lookup_timed_out:
        return "timed out";
    default:
        return "look-up failed";
    }
}

const char *qorl_address_text(const qorl_address &entry, char *buffer, int size) {
    if (buffer == nullptr || size <= 0)
        return buffer;
    const void *bytes = nullptr;
    int family = entry.address.ss_family;
    if (family == AF_INET)
        bytes = &reinterpret_cast<const sockaddr_in *>(&entry.address)->sin_addr;
    else if (family == AF_INET6)
        bytes = &reinterpret_cast<const sockaddr_in6 *>(&entry.address)->sin6_addr;
    if (bytes == nullptr || inet_ntop(family, bytes, buffer, socklen_t(size)) == nullptr)
        snprintf(buffer, size_t(size), "?");
    return buffer;
}
