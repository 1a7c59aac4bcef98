// Where a request goes: host entries and redirect locations read into targets.
#pragma once

#include "client/fixed_text.h"

// Where a request goes: host name (or dotted address), port and path (with its query), and
// whether it goes over verified TLS (https) or plain TCP (http).
struct http_target {
    char host[256];
    int port;
    fixed_text path;
    int tls = 0; // 1: https, the host's certificate verified before anything is sent
};

// Reads one entry of a host list into target's host, port and tls (its path is left alone):
// "https://name[:port]" (443 when no port is given), "http://name[:port]" (80), either
// scheme in any case and with at most a "/" after the name; or a bare name, taken whole as
// the host, plain HTTP on default_port. An IPv6 address stands in brackets in any of them
// ("https://[2001:db8::1]:8443", "[::1]"); the host is then the address without them. Returns null
// when target was filled, else why the entry cannot be used ("the port is not a port number (1 to
// 65535)"); target may then be half filled and is not to be used.
const char *http_parse_host_entry(const char *entry, int default_port, http_target *target);

// Works out where a Location value points from current: an absolute "http://host[:port]
// /path" or "https://host[:port]/path" URL, a path starting with "//" or "/" or relative to
// current's folder (these keep current's scheme); a "#fragment" is dropped. A location that
// leaves https for plain http is refused. Returns null with *next filled, or why it cannot
// be followed.
const char *http_follow_location(const char *location, const http_target &current,
                                 http_target *next);

// Appends host to text, an IPv6 address in brackets.
void http_append_host(const char *host, fixed_text *text);
// What the Host line says of target: its host (an IPv6 address in brackets) and, when it is
// not the scheme's own, ":port".
void http_host_line(const http_target &target, fixed_text *line);

// The target as one text ("https://name:port/path"), to recognise a place already visited.
void http_describe_target(const http_target &target, fixed_text *text);
