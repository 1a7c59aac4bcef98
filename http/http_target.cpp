// Host entries and redirect locations read into targets.
#include "http/http_target.h"

#include "http/http_values.h"
#include "util/digits.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cstdio>
#include <cstring>

namespace {

bool no_case_prefix(const char *text, const char *prefix) {
    return strncasecmp(text, prefix, strlen(prefix)) == 0;
}

bool host_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '.' || c == '-';
}

bool has_blank_or_control(const char *text) {
    for (const unsigned char *c = reinterpret_cast<const unsigned char *>(text); *c; ++c)
        if (*c <= 32 || *c == 127)
            return true;
    return false;
}

} // namespace

void http_describe_target(const http_target &target, fixed_text *text) {
    char port[16];
    snprintf(port, sizeof port, ":%d", target.port);
    text->assign(target.tls ? "https://" : "http://");
    http_append_host(target.host, text);
    text->append(port);
    text->append(target.path.text);
}

void http_append_host(const char *host, fixed_text *text) {
    const bool address = strchr(host, ':') != nullptr;
    if (address)
        text->append("[");
    text->append(host);
    if (address)
        text->append("]");
}

void http_host_line(const http_target &target, fixed_text *line) {
    line->clear();
    http_append_host(target.host, line);
    if (target.port != (target.tls ? 443 : 80)) {
        char port[16];
        snprintf(port, sizeof port, ":%d", target.port);
        line->append(port);
    }
}

// Reads "name[:port]" from authority up to end into target's host and port (default_port
// when none is given). Returns null, or why it is refused.
// Reads ":port" (or nothing) from text up to end into target's port (default_port when none
// is given). Returns null, or why it is refused.
static const char *read_port(const char *text, const char *end, int default_port,
                             http_target *target) {
    target->port = default_port;
    if (text == end)
        return nullptr;
    if (*text != ':')
        return "the host name is not a plain name";
    const char *digits = text + 1;
    int64_t port = 0;
    if (!http_read_decimal(digits, &port) || digits != end || port < 1 || port > 65535)
        return "the port is not a port number (1 to 65535)";
    target->port = int(port);
    return nullptr;
}

static const char *read_authority(const char *authority, const char *end, int default_port,
                                  http_target *target) {
    // An IPv6 address stands in brackets, so that its colons are not taken for the port's.
    if (authority < end && *authority == '[') {
        const char *close =
            static_cast<const char *>(memchr(authority, ']', size_t(end - authority)));
        if (close == nullptr)
            return "the address in brackets is not closed";
        const size_t length = size_t(close - authority - 1);
        unsigned char address[16];
        if (length == 0 || length >= sizeof target->host)
            return "the address in brackets is not an IPv6 address";
        memcpy(target->host, authority + 1, length);
        target->host[length] = '\0';
        if (inet_pton(AF_INET6, target->host, address) != 1)
            return "the address in brackets is not an IPv6 address";
        return read_port(close + 1, end, default_port, target);
    }
    const char *port_colon = nullptr;
    for (const char *c = authority; c < end; ++c) {
        if (*c == '@')
            return "it names a user, which is not taken";
        if (*c == ':' && port_colon == nullptr)
            port_colon = c;
        else if (port_colon == nullptr && !host_character(*c))
            return "the host name is not a plain name";
    }
    const char *host_end = port_colon != nullptr ? port_colon : end;
    if (host_end == authority || size_t(host_end - authority) >= sizeof target->host)
        return "the host name is empty or too long";
    memcpy(target->host, authority, size_t(host_end - authority));
    target->host[host_end - authority] = '\0';
    return read_port(host_end, end, default_port, target);
}

// The scheme at the start of text ("http://" or "https://", any case): 1 for https, 0 for
// http, -1 for neither; *length is the prefix's length.
static int scheme_of(const char *text, size_t *length) {
    if (no_case_prefix(text, "https://")) {
        *length = 8;
        return 1;
    }
    *length = 7;
    return no_case_prefix(text, "http://") ? 0 : -1;
}

const char *http_parse_host_entry(const char *entry, int default_port, http_target *target) {
    if (entry == nullptr || entry[0] == '\0')
        return "the entry is empty";
    if (has_blank_or_control(entry))
        return "the entry holds blanks or control characters";
    size_t prefix = 0;
    const int tls = scheme_of(entry, &prefix);
    if (tls < 0) {
        if (strstr(entry, "://") != nullptr)
            return "the scheme is neither http nor https";
        target->tls = 0;
        // An IPv6 address in brackets, with or without a port.
        if (entry[0] == '[')
            return read_authority(entry, entry + strlen(entry), default_port, target);
        // A bare name is a host on the default port, taken whole as it always was.
        if (strlen(entry) >= sizeof target->host)
            return "the host name is empty or too long";
        snprintf(target->host, sizeof target->host, "%s", entry);
        target->port = default_port;
        target->tls = 0;
        return nullptr;
    }
    const char *authority = entry + prefix;
    const char *end = authority + strcspn(authority, "/?#");
    if (*end != '\0' && strcmp(end, "/") != 0)
        return "a path, query or fragment follows the host";
    target->tls = tls;
    return read_authority(authority, end, tls ? 443 : 80, target);
}

const char *http_follow_location(const char *location, const http_target &current,
                                 http_target *next) {
    if (location == nullptr || location[0] == '\0')
        return "the redirect names no location";
    if (has_blank_or_control(location))
        return "the location holds blanks or control characters";
    // A scheme is letters, digits, "+", "-" or "." after a letter, ended by ":".
    size_t prefix = 0;
    const int tls = scheme_of(location, &prefix);
    const char *colon = location;
    if ((*colon >= 'a' && *colon <= 'z') || (*colon >= 'A' && *colon <= 'Z')) {
        while (host_character(*colon) || *colon == '+')
            ++colon;
        if (*colon == ':' && tls < 0)
            return "the location uses a scheme other than http or https";
    }
    if (current.tls && tls == 0)
        return "the location leaves HTTPS for plain HTTP";
    fixed_text path;
    path.clear();
    const char *rest = location;
    snprintf(next->host, sizeof next->host, "%s", current.host);
    next->port = current.port;
    next->tls = current.tls;
    if (tls >= 0 || strncmp(location, "//", 2) == 0) {
        const char *authority = location + (tls >= 0 ? prefix : 2);
        const char *end = authority + strcspn(authority, "/?#");
        if (tls >= 0)
            next->tls = tls;
        // The line names the redirect, so the reason need not say "location".
        if (const char *why = read_authority(authority, end, next->tls ? 443 : 80, next))
            return why;
        rest = end;
        if (*rest != '/')
            path.append("/");
    } else if (location[0] != '/') {
        // Relative to the folder of the current path (its query left out).
        const size_t query = strcspn(current.path.text, "?");
        size_t folder = 0;
        for (size_t i = 0; i < query; ++i)
            if (current.path.text[i] == '/')
                folder = i + 1;
        if (folder == 0)
            path.append("/");
        for (size_t i = 0; i < folder; ++i)
            path.append_char(current.path.text[i]);
    }
    for (; *rest != '\0' && *rest != '#'; ++rest)
        path.append_char(*rest);
    if (!path.has_room())
        return "the location is too long";
    next->path.assign(path.text);
    return nullptr;
}
