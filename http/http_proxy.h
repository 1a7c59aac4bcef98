// Proxies: the settings read from the environment as curl reads them, and the two handshakes
// (HTTP CONNECT, SOCKS5) that open a tunnel through a proxy over an already connected socket.
#pragma once

#include "client/fixed_text.h"

#include <cstdint>

class qorl_tcp_socket;
struct sockaddr;

enum : int {
    proxy_kind_http = 1,    // http://: CONNECT for https targets, absolute-form requests else
    proxy_kind_socks5 = 2,  // socks5://: the caller resolves the name, the proxy gets the address
    proxy_kind_socks5h = 3, // socks5h://: the proxy gets the name and resolves it
};

enum : int {
    proxy_field_capacity = 256, // each of host, user, password: at most 255 characters
    proxy_reason_capacity = 400,
};

// One proxy as a URL names it. The credentials are percent-decoded and are sent to the proxy
// only: never printed (http_describe_proxy leaves them out).
struct http_proxy {
    int kind = 0;
    char host[proxy_field_capacity] = {}; // a name or an address, an IPv6 one without brackets
    int port = 0;
    int has_credentials = 0; // a user (possibly empty) and password were given
    char user[proxy_field_capacity] = {};
    char password[proxy_field_capacity] = {};
};

// Reads a proxy URL: "http://[user[:password]@]host[:port][/]", "socks5://..." or
// "socks5h://..." (the scheme in any case), or a bare "host[:port]", taken as http:// as curl
// does. The last '@' ends the credentials, which are percent-decoded; an IPv6 host stands in
// brackets; without a port 1080 is used, curl's default for every proxy kind. Returns null with
// *proxy filled, or why the URL cannot be used (its text never repeats the credentials).
const char *http_parse_proxy_url(const char *url, http_proxy *proxy);

// The proxy as "scheme://host:port" (an IPv6 host in brackets), without its credentials: the
// form every line that names a proxy uses.
void http_describe_proxy(const http_proxy &proxy, fixed_text *text);

// The proxy settings of one run, read from the environment once, with curl's rules:
//  - http:// targets: http_proxy (lower case only, as curl: HTTP_PROXY can be set by a request
//    header in CGI programs), else all_proxy, else ALL_PROXY;
//  - https:// targets: https_proxy, else HTTPS_PROXY, else all_proxy, else ALL_PROXY;
//  - no_proxy, else NO_PROXY: names and domain suffixes separated by commas (and blanks). An
//    entry matches the host itself and every name below it ("example.com" and ".example.com"
//    match "example.com" and "a.example.com", not "badexample.com"); "*" matches every host;
//    addresses and "localhost" match only as written (no CIDR ranges, no resolving). A port in
//    an entry ("example.com:8080", "[::1]:3128") is ignored: the entry matches the host on any
//    port. Case is ignored, and so is a final dot on the host.
// The first of a target's variables that is set decides, even when it is empty, as in curl: an
// empty one means direct (and a note says so). A value that is not a usable proxy URL does not
// fall back to direct: every host it would serve fails with the reason, so that a player whose
// proxy is mistyped is told so instead of being sent around it.
class http_proxy_settings {
  public:
    http_proxy_settings();
    ~http_proxy_settings();
    http_proxy_settings(const http_proxy_settings &) = delete;
    http_proxy_settings &operator=(const http_proxy_settings &) = delete;

    // Reads the variables (with getenv; once per run, earlier settings are dropped). Returns 1
    // when every variable that decides is usable or unset, 0 when one is not (its reason is
    // in refusal() and for_target()).
    int read_environment();

    // The proxy for a target (tls: 1 for https://; host as in the target, an IPv6 address
    // with or without brackets). Null means direct, unless *refusal (when given) is set: then
    // the host must fail with that reason ("the proxy variable 'https_proxy' cannot be used:
    // ..."), which names the variable and never its credentials.
    const http_proxy *for_target(int tls, const char *host, const char **refusal = nullptr) const;

    // 1 when host is matched by the no_proxy list.
    int bypasses(const char *host) const;

    // The name of the variable that decides for tls / plain targets ("" when none is set), and
    // a note on it when there is one: why it cannot be used, or that it is empty.
    const char *variable(int tls) const;
    const char *refusal(int tls) const;
    const char *note(int tls) const;

  private:
    struct slot {
        char variable[16];
        int usable;
        http_proxy proxy;
        char refusal[proxy_reason_capacity];
        char note[proxy_reason_capacity];
    };
    static void read_slot(slot *s, const char *const *names);
    const slot &slot_for(int tls) const { return tls ? https_ : http_; }
    slot http_, https_;
    char *no_proxy_; // owned; null when neither no_proxy nor NO_PROXY is set
};

// The request target of a plain http:// request sent through an HTTP proxy, in absolute form:
// "http://host:port/path" (an IPv6 host in brackets, "/" for an empty path). The path is
// copied as given; the request writer escapes it as it does any path.
void http_proxy_absolute_target(const char *host, int port, const char *path, fixed_text *text);

// What a proxy said to CONNECT, read a byte at a time: the state is kept between calls, and
// the byte that ends the head is the last one taken, so no byte of the tunnel is ever eaten.
class http_connect_reply {
  public:
    // 0: more bytes wanted; 1: a whole final head was read (status() tells which); -1: the
    // answer is not a usable one (reason()). After 1 or -1 further bytes are refused (-1).
    int take(char byte);
    int status() const { return status_; }
    const char *reason() const { return reason_; }

  private:
    int fail(const char *why);
    int end_of_line();
    enum { line_limit = 1024, head_limit = 16384 };
    char line_[line_limit] = {};
    int line_length_ = 0;
    int head_bytes_ = 0;
    int lines_ = 0;    // lines of the current head so far
    int status_ = 0;   // status of the current head
    int has_body_ = 0; // a 2xx head that announces a body
    int done_ = 0;     // 1 finished, -1 failed
    int saw_cr_ = 0;   // the previous byte was a carriage return
    const char *reason_ = "";
};

// Appends the header line "Proxy-Authorization: Basic ..." for a proxy with credentials
// (nothing for one without): CONNECT carries it, and so does every plain request sent to an
// http:// proxy. Whoever holds the text clears it once it is sent.
void http_proxy_authorization(const http_proxy &proxy, fixed_text *headers);

// Opens a tunnel through an HTTP proxy to host:port with CONNECT (Basic credentials in
// Proxy-Authorization when the proxy has them), over a connected plain socket, by deadline_ms
// on the monotonic_ms clock. Returns 1 when the proxy answered 2xx (the tunnel is ready and
// nothing of it was read); 0 when it refused (*status set: 407, 403, 5xx ...); -1 when the
// answer could not be used or did not come in time. On 0 and -1 *reason says why, naming the
// proxy without its credentials; the caller closes the socket.
int http_proxy_connect(qorl_tcp_socket &socket, const http_proxy &proxy, const char *host, int port,
                       int64_t deadline_ms, int *status, fixed_text *reason);

// Opens a tunnel through a SOCKS5 proxy to host:port, over a connected plain socket, by
// deadline_ms: no authentication, or user and password when the proxy has credentials.
// socks5h sends host as a name (an address literal goes as an address); socks5 sends address,
// which the caller resolved (IPv4 or IPv6, its port ignored). Returns 1 when the tunnel is
// ready; 0 when the proxy refused: its method choice or the login (*reply -1), or the
// connection (*reply its reply code); -1 when its answer could not be used (an unknown address
// type among them) or did not come in time. *reason as for http_proxy_connect.
int http_proxy_socks5(qorl_tcp_socket &socket, const http_proxy &proxy, const char *host,
                      const struct sockaddr *address, int port, int64_t deadline_ms, int *reply,
                      fixed_text *reason);
