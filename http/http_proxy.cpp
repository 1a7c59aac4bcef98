// Proxies: settings from the environment, proxy URLs, the CONNECT and SOCKS5 handshakes.
#include "http/http_proxy.h"

#include "client/debug_log.h"
#include "http/http_values.h"
#include "net/tcp_socket.h"
#include "util/base64.h"
#include "util/string_utils.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

namespace {

// Value of one hexadecimal digit in either case, or -1 for any other character.
int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// Percent-decodes [from, to) into out (capacity proxy_field_capacity). False when it does not
// fit, a '%' is not followed by two hexadecimal digits, or it decodes to a NUL byte.
bool decode_credential(const char *from, const char *to, char *out) {
    // n counts output bytes. The last slot of out is kept for the terminator, so at most
    // proxy_field_capacity - 1 bytes are stored.
    int n = 0;
    for (const char *p = from; p < to; ++p) {
        char c = *p;
        if (c == '%') {
            // A '%' needs two more characters inside the range, so "ab%4" is refused. Example:
            // "p%40ss" decodes to "p@ss".
            if (to - p < 3 || hex_value(p[1]) < 0 || hex_value(p[2]) < 0)
                return false;
            c = static_cast<char>(hex_value(p[1]) * 16 + hex_value(p[2]));
            // A decoded NUL would end the C string early and silently shorten the credential.
            if (c == '\0')
                return false;
            p += 2;
        }
        if (n >= proxy_field_capacity - 1)
            return false;
        out[n++] = c;
    }
    out[n] = '\0';
    return true;
}

// Characters allowed in an unbracketed host: letters, digits, '-', '.' and '_'.
bool is_name_char(char c) {
    return isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

// Reads "host[:port]" or "[v6][:port]" of [from, to) into proxy. Null, or why not.
const char *parse_host_port(const char *from, const char *to, http_proxy *proxy) {
    const char *host_end;
    const char *after;
    // A bracketed host must parse as an IPv6 address; the brackets themselves are not stored in
    // proxy->host.
    if (from < to && *from == '[') {
        const char *close = static_cast<const char *>(memchr(from, ']', to - from));
        if (close == nullptr)
            return "the IPv6 address has no closing ']'";
        ++from;
        host_end = close;
        after = close + 1;
        struct in6_addr a;
        char text[proxy_field_capacity];
        if (host_end - from >= proxy_field_capacity)
            return "the host name is too long";
        memcpy(text, from, host_end - from);
        text[host_end - from] = '\0';
        if (inet_pton(AF_INET6, text, &a) != 1)
            return "the address in brackets is not an IPv6 address";
    } else {
        // Without brackets the first ':' ends the host. An unbracketed IPv6 address therefore
        // fails as a missing host or a bad port.
        const char *colon = static_cast<const char *>(memchr(from, ':', to - from));
        host_end = colon != nullptr ? colon : to;
        after = host_end;
        for (const char *p = from; p < host_end; ++p)
            if (!is_name_char(*p))
                return "the host name holds a character no host name has";
    }
    if (host_end == from)
        return "it names no host";
    if (host_end - from >= proxy_field_capacity)
        return "the host name is too long";
    memcpy(proxy->host, from, host_end - from);
    proxy->host[host_end - from] = '\0';
    // 1080 is the port whenever none is written, whatever the kind of proxy.
    proxy->port = 1080;
    // A lone '/' after the host is accepted, so "proxy/" gives port 1080.
    if (after < to && *after == '/' && after + 1 == to)
        return nullptr;
    if (after == to)
        return nullptr;
    if (*after != ':')
        return "something follows the host name";
    const char *digits = after + 1;
    const char *end = to;
    // A final '/' after the port is dropped, so "proxy:8080/" gives port 8080.
    if (end > digits && end[-1] == '/')
        --end;
    // More than five digits is refused before summing, so port cannot overflow. "65536" passes
    // this length test and then fails the range test.
    if (end == digits || end - digits > 5)
        return "the port is not a port number (1 to 65535)";
    int port = 0;
    for (const char *p = digits; p < end; ++p) {
        if (!isdigit(static_cast<unsigned char>(*p)))
            return "the port is not a port number (1 to 65535)";
        port = port * 10 + (*p - '0');
    }
    if (port < 1 || port > 65535)
        return "the port is not a port number (1 to 65535)";
    proxy->port = port;
    return nullptr;
}

// True when host is an IPv6 address (without brackets).
bool is_ipv6_literal(const char *host) {
    // Any colon counts: host names and IPv4 addresses have none.
    return strchr(host, ':') != nullptr;
}

// "host:port", an IPv6 address in brackets (once: a host given in them keeps them).
void append_host_port(fixed_text *text, const char *host, int port) {
    // Examples: "::1" with port 3128 gives "[::1]:3128", "[::1]" is written as given, and "proxy"
    // gives "proxy:3128".
    const bool v6 = host[0] != '[' && is_ipv6_literal(host);
    if (v6)
        text->append_char('[');
    text->append(host);
    if (v6)
        text->append_char(']');
    char digits[16];
    snprintf(digits, sizeof digits, ":%d", port);
    text->append(digits);
}

// Copies host into out without brackets and a final dot, lower case. False when too long.
bool normalise_host(const char *from, size_t length, char *out, size_t capacity) {
    // Brackets come off first, then every trailing dot. "[::1]" gives "::1", and "Example.COM."
    // gives "example.com".
    if (length >= 2 && from[0] == '[' && from[length - 1] == ']') {
        ++from;
        length -= 2;
    }
    while (length > 0 && from[length - 1] == '.')
        --length;
    // The terminator is counted, so a name must be shorter than capacity.
    if (length >= capacity)
        return false;
    for (size_t i = 0; i < length; ++i)
        out[i] = static_cast<char>(tolower(static_cast<unsigned char>(from[i])));
    out[length] = '\0';
    return true;
}

// The name part of one no_proxy entry [from, to): brackets and a port taken off, a leading
// dot dropped (".example.com" is "example.com").
void entry_name(const char *&from, const char *&to) {
    // A bracketed entry keeps only what is inside the brackets, so "[::1]:3128" gives "::1".
    if (from < to && *from == '[') {
        const char *close = static_cast<const char *>(memchr(from, ']', to - from));
        if (close != nullptr) {
            to = close;
            ++from;
            return;
        }
    }
    const char *colon = static_cast<const char *>(memchr(from, ':', to - from));
    // One colon is a port; more are an IPv6 address written without brackets.
    if (colon != nullptr && memchr(colon + 1, ':', to - colon - 1) == nullptr)
        to = colon;
    // Trailing dots are removed before the leading one, so ".example.com." gives "example.com".
    while (to > from && to[-1] == '.')
        --to;
    if (from < to && *from == '.')
        ++from;
}

// read_slot searches these in order, and the first variable that is set decides, even when its
// value is empty or unusable.
const char *const http_names[] = {"http_proxy", "all_proxy", "ALL_PROXY", nullptr};
const char *const https_names[] = {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", nullptr};

} // namespace

// Returns null on success, or a short reason phrase. On any failure proxy is reset, so no part of
// a refused URL, above all its credentials, is left in it.
const char *http_parse_proxy_url(const char *url, http_proxy *proxy) {
    *proxy = http_proxy();
    if (url == nullptr || *url == '\0')
        return "it is empty";
    const char *p = url;
    // Blanks around the value are trimmed; a blank inside it is refused by the check below.
    while (*p == ' ' || *p == '\t')
        ++p;
    const char *end = p + strlen(p);
    while (end > p && (end[-1] == ' ' || end[-1] == '\t'))
        --end;
    if (p == end)
        return "it is empty";
    for (const char *q = p; q < end; ++q)
        if (static_cast<unsigned char>(*q) < 0x21 || *q == 0x7f)
            return "it holds a blank or a control character";
    const char *sep = strstr(p, "://");
    if (sep != nullptr && sep < end) {
        const size_t n = sep - p;
        if (n == 4 && strncasecmp(p, "http", 4) == 0)
            proxy->kind = proxy_kind_http;
        else if (n == 6 && strncasecmp(p, "socks5", 6) == 0)
            proxy->kind = proxy_kind_socks5;
        else if (n == 7 && strncasecmp(p, "socks5h", 7) == 0)
            proxy->kind = proxy_kind_socks5h;
        else
            return "its scheme is not one of http://, socks5://, socks5h://";
        p = sep + 3;
    } else {
        proxy->kind = proxy_kind_http; // no scheme: an HTTP proxy, as curl takes it
    }
    // The authority ends at the first '/' (only a lone final one is accepted below); the last
    // '@' in it ends the credentials, so an unencoded '@' in a password still works.
    const char *slash = static_cast<const char *>(memchr(p, '/', end - p));
    const char *authority_end = slash != nullptr ? slash : end;
    if (slash != nullptr && slash + 1 != end)
        return "it has a path, which a proxy URL has not";
    const char *at = nullptr;
    for (const char *q = p; q < authority_end; ++q)
        if (*q == '@')
            at = q;
    if (at != nullptr) {
        // The first ':' before the '@' splits user from password. A password may hold an unencoded
        // ':' but a user may not: "u:p:w@proxy" gives user "u" and password "p:w".
        const char *colon = static_cast<const char *>(memchr(p, ':', at - p));
        const char *user_end = colon != nullptr ? colon : at;
        if (!decode_credential(p, user_end, proxy->user) ||
            (colon != nullptr && !decode_credential(colon + 1, at, proxy->password))) {
            *proxy = http_proxy();
            return "its credentials are too long or wrongly percent-encoded";
        }
        // Set even when both decoded texts are empty, so "@proxy" still counts as having
        // credentials.
        proxy->has_credentials = 1;
        p = at + 1;
    }
    const char *why = parse_host_port(p, end, proxy);
    if (why != nullptr) {
        *proxy = http_proxy();
        return why;
    }
    return nullptr;
}

// Only scheme, host and port are written, so reasons built from this text carry no user or
// password.
void http_describe_proxy(const http_proxy &proxy, fixed_text *text) {
    text->clear();
    text->append(proxy.kind == proxy_kind_socks5h  ? "socks5h://"
                 : proxy.kind == proxy_kind_socks5 ? "socks5://"
                                                   : "http://");
    append_host_port(text, proxy.host, proxy.port);
}

http_proxy_settings::http_proxy_settings() : http_(), https_(), no_proxy_(nullptr) {}

http_proxy_settings::~http_proxy_settings() {
    free_string(&no_proxy_);
}

// Clears the slot, then takes the first variable in names that is set. An empty value leaves the
// slot unusable with only a note, which means a direct connection. An unparsable value leaves a
// refusal and a note. Any other value makes the slot usable. The variable name is kept in all
// three cases.
void http_proxy_settings::read_slot(slot *s, const char *const *names) {
    *s = slot();
    for (; *names != nullptr; ++names) {
        const char *value = getenv(*names);
        if (value == nullptr)
            continue;
        snprintf(s->variable, sizeof s->variable, "%s", *names);
        if (*value == '\0') {
            snprintf(s->note, sizeof s->note,
                     "The proxy variable '%s' is empty: these hosts are reached directly.", *names);
            return;
        }
        const char *why = http_parse_proxy_url(value, &s->proxy);
        if (why != nullptr) {
            snprintf(s->refusal, sizeof s->refusal, "the proxy variable '%s' cannot be used: %s",
                     *names, why);
            snprintf(s->note, sizeof s->note, "The proxy variable '%s' cannot be used: %s.", *names,
                     why);
            return;
        }
        s->usable = 1;
        return;
    }
}

// Each call rereads both slots and replaces any previous no_proxy copy. The result is 0 when
// either slot holds a refusal.
int http_proxy_settings::read_environment() {
    read_slot(&http_, http_names);
    read_slot(&https_, https_names);
    free_string(&no_proxy_);
    // Lower-case no_proxy is preferred; NO_PROXY is read only when no_proxy is unset.
    const char *no = getenv("no_proxy");
    if (no == nullptr)
        no = getenv("NO_PROXY");
    no_proxy_ = dup_string(no);
    return http_.refusal[0] == '\0' && https_.refusal[0] == '\0';
}

// A host that cannot be normalised into the buffer is never bypassed.
int http_proxy_settings::bypasses(const char *host) const {
    if (no_proxy_ == nullptr || host == nullptr)
        return 0;
    char name[proxy_field_capacity];
    if (!normalise_host(host, strlen(host), name, sizeof name))
        return 0;
    const size_t name_length = strlen(name);
    // An address matches only an entry that writes it whole: "0.0.1" is no suffix of it.
    unsigned char address[sizeof(struct in6_addr)];
    const bool is_address =
        inet_pton(AF_INET, name, address) == 1 || inet_pton(AF_INET6, name, address) == 1;
    // Linear over the list each time: a list of ten thousand names costs well under a
    // millisecond, and a run asks for a handful of hosts.
    for (const char *p = no_proxy_; *p != '\0';) {
        while (*p == ',' || *p == ' ' || *p == '\t')
            ++p;
        const char *from = p;
        while (*p != '\0' && *p != ',' && *p != ' ' && *p != '\t')
            ++p;
        const char *to = p;
        // A lone "*" entry bypasses every host.
        if (to - from == 1 && *from == '*')
            return 1;
        entry_name(from, to);
        const size_t n = to - from;
        // Empty entries, such as those left by ",,", and entries longer than the host are skipped.
        if (n == 0 || n > name_length)
            continue;
        if (strncasecmp(name + name_length - n, from, n) != 0)
            continue;
        if (n == name_length || (!is_address && name[name_length - n - 1] == '.'))
            return 1;
    }
    return 0;
}

// No variable, or a no_proxy match, gives null with no refusal, meaning a direct connection. A
// usable slot gives its proxy. An unusable slot gives null and passes on its refusal when it has
// one; an empty variable has none.
const http_proxy *http_proxy_settings::for_target(int tls, const char *host,
                                                  const char **refusal) const {
    if (refusal != nullptr)
        *refusal = nullptr;
    const slot &s = slot_for(tls);
    if (s.variable[0] == '\0' || bypasses(host))
        return nullptr;
    if (s.usable)
        return &s.proxy;
    if (s.refusal[0] != '\0' && refusal != nullptr)
        *refusal = s.refusal;
    return nullptr;
}

// These three return the slot's stored texts, each empty when that case did not occur.
const char *http_proxy_settings::variable(int tls) const {
    return slot_for(tls).variable;
}
const char *http_proxy_settings::refusal(int tls) const {
    return slot_for(tls).refusal;
}
const char *http_proxy_settings::note(int tls) const {
    return slot_for(tls).note;
}

void http_proxy_absolute_target(const char *host, int port, const char *path, fixed_text *text) {
    text->assign("http://");
    append_host_port(text, host != nullptr ? host : "", port);
    if (path == nullptr || path[0] == '\0')
        text->append_char('/');
    else
        text->append(path);
}

// --- CONNECT answer ---

int http_connect_reply::fail(const char *why) {
    // Setting done_ to -1 makes every later take() return -1 at once.
    done_ = -1;
    reason_ = why;
    return -1;
}

// Runs at each LF and handles the status line, header lines and the blank line that ends the head.
// It returns 1 only when a final head is complete.
int http_connect_reply::end_of_line() {
    line_[line_length_] = '\0';
    const int first = lines_ == 0;
    ++lines_;
    line_length_ = 0;
    if (first) {
        // "HTTP/1.x NNN reason"
        if (strncmp(line_, "HTTP/1.", 7) != 0 || !isdigit(static_cast<unsigned char>(line_[7])) ||
            line_[8] != ' ' || !isdigit(static_cast<unsigned char>(line_[9])) ||
            !isdigit(static_cast<unsigned char>(line_[10])) ||
            !isdigit(static_cast<unsigned char>(line_[11])) ||
            (line_[12] != '\0' && line_[12] != ' '))
            return fail("the proxy's answer is not an HTTP status line");
        // The positions are fixed. In "HTTP/1.1 200 Connection established", bytes 9 to 11 are
        // "200" and byte 12 is a space; "HTTP/1.1 200" with nothing after it is accepted too.
        status_ = (line_[9] - '0') * 100 + (line_[10] - '0') * 10 + (line_[11] - '0');
        // A status below 100, such as "099", has the right shape but is refused.
        if (status_ < 100)
            return fail("the proxy's answer is not an HTTP status line");
        // Reset at every status line, since an interim head can come first.
        has_body_ = 0;
        return 0;
    }
    if (lines_ > 1 && line_[0] == '\0') {
        // The blank line: the head is complete.
        if (status_ < 200) { // an interim answer: the final one follows
            // Resetting lines_ makes the next line parse as a new status line. After "HTTP/1.1 100
            // Continue" and its blank line, the final status follows.
            lines_ = 0;
            return 0;
        }
        // Only a 2xx answer must have no body; after it the connection carries the tunnel. The
        // body of a refusal is never read.
        if (status_ < 300 && has_body_)
            return fail("the proxy answered CONNECT with a body");
        done_ = 1;
        return 1;
    }
    // A line without ':', or one that starts with ':', is refused.
    const char *colon = strchr(line_, ':');
    if (colon == nullptr || colon == line_)
        return fail("the proxy's answer has a header line without a name");
    const size_t name_length = colon - line_;
    const char *value = colon + 1;
    while (*value == ' ' || *value == '\t')
        ++value;
    if (status_ >= 200 && status_ < 300) {
        // "Content-Length: 0" is allowed, but any other value, even "00", counts as a body.
        if (name_length == 14 && strncasecmp(line_, "Content-Length", 14) == 0 &&
            strcmp(value, "0") != 0)
            has_body_ = 1;
        if (name_length == 17 && strncasecmp(line_, "Transfer-Encoding", 17) == 0)
            has_body_ = 1;
    }
    return 0;
}

// Takes one byte and returns 0 for more, 1 when the final head is complete, or -1 on failure. The
// caller feeds one byte at a time so that nothing after the head is consumed.
int http_connect_reply::take(char byte) {
    if (done_ != 0)
        return -1;
    // head_bytes_ is not reset between interim heads, so a run of 1xx answers together stays
    // within head_limit.
    if (++head_bytes_ > head_limit)
        return fail("the proxy's answer head is too long");
    // A bare LF ends a line just as CR LF does.
    if (byte == '\n') {
        saw_cr_ = 0;
        return end_of_line();
    }
    // A CR must be followed directly by LF.
    if (saw_cr_)
        return fail("the proxy's answer has a carriage return inside a line");
    if (byte == '\r') {
        saw_cr_ = 1;
        return 0;
    }
    if ((static_cast<unsigned char>(byte) < 0x20 && byte != '\t') || byte == 0x7f)
        return fail("the proxy's answer holds control bytes");
    // One byte of line_ is kept for the terminator that end_of_line writes.
    if (line_length_ >= line_limit - 1)
        return fail("the proxy's answer has a line too long");
    line_[line_length_++] = byte;
    return 0;
}

// --- the exchanges ---

namespace {

// Milliseconds left, clamped to 0 to 1000000 so the value fits an int timeout.
int remaining_ms(int64_t deadline_ms) {
    const int64_t left = deadline_ms - monotonic_ms();
    return left <= 0 ? 0 : left > 1000000 ? 1000000 : static_cast<int>(left);
}

// Starts a reason with the proxy's printable name: "proxy 'http://host:port' ...".
void begin_reason(fixed_text *reason, const http_proxy &proxy) {
    fixed_text name;
    http_describe_proxy(proxy, &name);
    reason->assign("proxy '");
    reason->append(name.text);
    reason->append("' ");
}

// Moves exactly length bytes by the deadline: writes all of data, or reads into it and never
// more than asked. 1, or -1 with the reason.
int transfer(qorl_tcp_socket &socket, bool sending, void *data, int length, int64_t deadline_ms,
             const http_proxy &proxy, fixed_text *reason) {
    // Loops until every byte is moved. A return of 0 while time is left is simply tried again. A
    // return of 0 once the deadline has passed counts as a timeout, and a negative return as a
    // closed connection.
    char *p = static_cast<char *>(data);
    while (length > 0) {
        const int left = remaining_ms(deadline_ms);
        int n = 0;
        // With no time left the socket is not called; n stays 0, and the check below takes that as
        // a timeout.
        if (left > 0)
            n = sending ? socket.write_with_timeout(p, length, left)
                        : socket.read_with_timeout(p, length, left);
        if (n < 0 || (n == 0 && remaining_ms(deadline_ms) == 0)) {
            begin_reason(reason, proxy);
            if (sending)
                reason->append(n < 0 ? "closed the connection before the request was sent"
                                     : "did not take the request in time");
            else
                reason->append(n < 0 ? "closed the connection before its answer was complete"
                                     : "did not answer in time");
            return -1;
        }
        p += n;
        length -= n;
    }
    return 1;
}

int send_all(qorl_tcp_socket &socket, const void *data, int length, int64_t deadline_ms,
             const http_proxy &proxy, fixed_text *reason) {
    return transfer(socket, true, const_cast<void *>(data), length, deadline_ms, proxy, reason);
}

int receive_exact(qorl_tcp_socket &socket, void *data, int length, int64_t deadline_ms,
                  const http_proxy &proxy, fixed_text *reason) {
    return transfer(socket, false, data, length, deadline_ms, proxy, reason);
}

// Wraps a reason as "Error in function, reason." and logs it as a protocol message of the
// downloader module.
void report_reason(const char *function, const fixed_text &reason) {
    fixed_text line;
    line.assign("Error in ");
    line.append(function);
    line.append(", ");
    line.append(reason.text);
    line.append(".");
    report_message(line.text, msg_protocol, module_downloader);
}

} // namespace

// Only a URL with credentials adds a line: base64 of "user:password" followed by CR LF. The joined
// plain text is wiped afterwards.
void http_proxy_authorization(const http_proxy &proxy, fixed_text *headers) {
    if (!proxy.has_credentials)
        return;
    fixed_text credential;
    credential.assign(proxy.user);
    credential.append_char(':');
    credential.append(proxy.password);
    headers->append("Proxy-Authorization: Basic ");
    base64_encode(*headers, reinterpret_cast<const unsigned char *>(credential.text),
                  credential.length);
    headers->append("\r\n");
    memset(credential.text, 0, sizeof credential.text);
}

// Returns 1 when the proxy answered 2xx, 0 for another status (left in *status), or -1 when
// sending, receiving or parsing failed. Every outcome other than 1 is logged with its reason.
int http_proxy_connect(qorl_tcp_socket &socket, const http_proxy &proxy, const char *host, int port,
                       int64_t deadline_ms, int *status, fixed_text *reason) {
    *status = 0;
    reason->clear();
    fixed_text target;
    target.clear();
    // The same "host:port" text serves as request target and Host value, with an IPv6 host in
    // brackets.
    append_host_port(&target, host != nullptr ? host : "", port);
    fixed_text request;
    request.assign("CONNECT ");
    request.append(target.text);
    request.append(" HTTP/1.1\r\nHost: ");
    request.append(target.text);
    request.append("\r\n");
    http_proxy_authorization(proxy, &request);
    request.append("\r\n");
    const int sent = send_all(socket, request.text, request.length, deadline_ms, proxy, reason);
    // Wiped right after sending, whether or not the send worked, because it holds the encoded
    // credential.
    memset(request.text, 0, sizeof request.text); // the credentials go no further
    if (sent < 0) {
        report_reason("http_proxy_connect()", *reason);
        return -1;
    }
    http_connect_reply reply;
    for (;;) {
        char byte;
        // Reading exactly one byte at a time leaves any bytes the proxy sends after its head in
        // the socket.
        if (receive_exact(socket, &byte, 1, deadline_ms, proxy, reason) < 0) {
            report_reason("http_proxy_connect()", *reason);
            return -1;
        }
        const int r = reply.take(byte);
        if (r == 0)
            continue;
        if (r < 0) {
            begin_reason(reason, proxy);
            reason->append("gave no usable answer to CONNECT: ");
            reason->append(reply.reason());
            report_reason("http_proxy_connect()", *reason);
            return -1;
        }
        // Only r == 1, a complete final head, leaves the loop.
        break;
    }
    *status = reply.status();
    if (*status >= 200 && *status < 300)
        return 1;
    char digits[64];
    snprintf(digits, sizeof digits, "refused CONNECT with status %d", *status);
    begin_reason(reason, proxy);
    reason->append(digits);
    // 407 and 403 get a hint; any other status gets only its number.
    reason->append(*status == 407   ? " (credentials needed or refused)"
                   : *status == 403 ? " (forbidden)"
                                    : "");
    report_reason("http_proxy_connect()", *reason);
    return 0;
}

namespace {

// Text for a nonzero SOCKS5 reply code; code 0 means success and is handled before this is called.
const char *socks_reply_text(int code) {
    switch (code) {
    case 1:
        return "general SOCKS server failure";
    case 2:
        return "connection not allowed by ruleset";
    case 3:
        return "network unreachable";
    case 4:
        return "host unreachable";
    case 5:
        return "connection refused";
    case 6:
        return "TTL expired";
    case 7:
        return "command not supported";
    case 8:
        return "address type not supported";
    default:
        return "unassigned reply code";
    }
}

// Sends a SOCKS message and reads the first in_length bytes of the answer. 1 with *reason
// begun for what follows, or -1 with the reason.
int ask(qorl_tcp_socket &socket, const void *out, int out_length, unsigned char *in, int in_length,
        int64_t deadline_ms, const http_proxy &proxy, fixed_text *reason) {
    // On success the reason is begun with the proxy's name, so the caller only appends what went
    // wrong. On failure transfer has already written a full reason.
    if (send_all(socket, out, out_length, deadline_ms, proxy, reason) < 0 ||
        receive_exact(socket, in, in_length, deadline_ms, proxy, reason) < 0)
        return -1;
    begin_reason(reason, proxy);
    return 1;
}

// The SOCKS5 exchange proper; the caller reports the reason.
int socks5_exchange(qorl_tcp_socket &socket, const http_proxy &proxy, const char *host,
                    const struct sockaddr *address, int port, int64_t deadline_ms, int *reply,
                    fixed_text *reason) {
    // Greeting: version 5, the number of methods, then the methods. That is 0 (none) alone, or 0
    // and 2 (user and password) when the URL had credentials.
    const unsigned char greeting_plain[] = {5, 1, 0};
    const unsigned char greeting_login[] = {5, 2, 0, 2};
    const bool login = proxy.has_credentials != 0;
    unsigned char choice[2];
    if (ask(socket, login ? greeting_login : greeting_plain, login ? 4 : 3, choice, 2, deadline_ms,
            proxy, reason) < 0)
        return -1;
    if (choice[0] != 5) {
        reason->append("does not speak SOCKS version 5");
        return -1;
    }
    // 0xff means no method is acceptable. Method 2 without credentials, and any method other than
    // 0 or 2, are refused the same way, returning 0 with *reply set to -1.
    if (choice[1] == 0xff || (choice[1] == 2 && !login) || (choice[1] != 0 && choice[1] != 2)) {
        reason->append(login ? "accepts neither no authentication nor a user and password"
                             : "wants authentication, and no user and password were given");
        *reply = -1;
        return 0;
    }
    if (choice[1] == 2) {
        const size_t user_length = strlen(proxy.user);
        const size_t password_length = strlen(proxy.password);
        unsigned char login_request[3 + 2 * proxy_field_capacity];
        size_t n = 0;
        // Login message: version 1, a one-byte user length and the user, then a one-byte password
        // length and the password.
        login_request[n++] = 1;
        login_request[n++] = static_cast<unsigned char>(user_length);
        memcpy(login_request + n, proxy.user, user_length);
        n += user_length;
        login_request[n++] = static_cast<unsigned char>(password_length);
        memcpy(login_request + n, proxy.password, password_length);
        n += password_length;
        unsigned char verdict[2];
        const int asked =
            ask(socket, login_request, static_cast<int>(n), verdict, 2, deadline_ms, proxy, reason);
        // Wiped whether or not the exchange worked, since it holds the plain password.
        memset(login_request, 0, sizeof login_request);
        if (asked < 0)
            return -1;
        // Only the status byte is checked, and any nonzero value is a refusal.
        if (verdict[1] != 0) {
            reason->append("refused the user and password");
            *reply = -1;
            return 0;
        }
    }
    // The request: CONNECT (1) to a name or an address.
    unsigned char request[4 + 1 + 255 + 2];
    size_t n = 0;
    request[n++] = 5;
    request[n++] = 1;
    request[n++] = 0;
    struct in_addr v4;
    struct in6_addr v6;
    char name[proxy_field_capacity];
    const char *given = host != nullptr ? host : "";
    // The host is normalised for both kinds, so an over-long name is refused even where an address
    // would be sent instead.
    if (!normalise_host(given, strlen(given), name, sizeof name)) {
        reason->append("cannot be given a host name of that length");
        return -1;
    }
    if (proxy.kind == proxy_kind_socks5) {
        if (address != nullptr && address->sa_family == AF_INET) {
            request[n++] = 1;
            memcpy(request + n, &reinterpret_cast<const sockaddr_in *>(address)->sin_addr, 4);
            n += 4;
        } else if (address != nullptr && address->sa_family == AF_INET6) {
            request[n++] = 4;
            memcpy(request + n, &reinterpret_cast<const sockaddr_in6 *>(address)->sin6_addr, 16);
            n += 16;
        } else {
            reason->append("is a socks5:// proxy, and no address was given for the host");
            return -1;
        }
    } else if (inet_pton(AF_INET, name, &v4) == 1) {
        request[n++] = 1;
        memcpy(request + n, &v4, 4);
        n += 4;
    } else if (inet_pton(AF_INET6, name, &v6) == 1) {
        request[n++] = 4;
        memcpy(request + n, &v6, 16);
        n += 16;
    } else {
        const size_t length = strlen(name);
        // The name's length travels in one byte, so it must be 1 to 255 characters.
        if (length == 0 || length > 255) {
            reason->append("cannot be given a host name of that length");
            return -1;
        }
        request[n++] = 3;
        request[n++] = static_cast<unsigned char>(length);
        memcpy(request + n, name, length);
        n += length;
    }
    // The port goes in network byte order: 443 is sent as 0x01 0xBB.
    request[n++] = static_cast<unsigned char>((port >> 8) & 0xff);
    request[n++] = static_cast<unsigned char>(port & 0xff);
    // The reply: VER REP RSV ATYP, then the bound address and port, read to their end and
    // not one byte further.
    unsigned char head[4];
    if (ask(socket, request, static_cast<int>(n), head, 4, deadline_ms, proxy, reason) < 0)
        return -1;
    if (head[0] != 5) {
        reason->append("does not speak SOCKS version 5");
        return -1;
    }
    int rest;
    // The address type sets the size of the bound address: 4 or 16 bytes, or a length byte
    // followed by that many. Each is followed by 2 port bytes, and at most 255 + 2 fit in bound.
    if (head[3] == 1) {
        rest = 4 + 2;
    } else if (head[3] == 4) {
        rest = 16 + 2;
    } else if (head[3] == 3) {
        unsigned char length;
        if (receive_exact(socket, &length, 1, deadline_ms, proxy, reason) < 0)
            return -1;
        rest = length + 2;
    } else {
        char text[80];
        snprintf(text, sizeof text, "answered with an unknown address type %d", head[3]);
        reason->append(text);
        return -1;
    }
    unsigned char bound[255 + 2];
    if (receive_exact(socket, bound, rest, deadline_ms, proxy, reason) < 0)
        return -1;
    *reply = head[1];
    if (head[1] == 0)
        return 1;
    // begin_reason starts the text again, replacing what ask began.
    begin_reason(reason, proxy);
    char text[120];
    snprintf(text, sizeof text, "refused the connection: %s (reply %d)", socks_reply_text(head[1]),
             head[1]);
    reason->append(text);
    return 0;
}

} // namespace

// Returns 1 when the tunnel is open, 0 when the proxy refused, or -1 on a transport or protocol
// failure. On a refusal, reply holds the proxy's code, or -1 for an authentication refusal. Only
// failures and refusals are logged, and on success reason is left empty.
int http_proxy_socks5(qorl_tcp_socket &socket, const http_proxy &proxy, const char *host,
                      const struct sockaddr *address, int port, int64_t deadline_ms, int *reply,
                      fixed_text *reason) {
    *reply = 0;
    reason->clear();
    const int r = socks5_exchange(socket, proxy, host, address, port, deadline_ms, reply, reason);
    if (r != 1)
        report_reason("http_proxy_socks5()", *reason);
    else
        reason->clear();
    return r;
}
