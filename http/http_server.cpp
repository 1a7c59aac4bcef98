// HTTP processor, server side: response heads, Set-Cookie lines and the cookie lists.
#include "http/http_processor.h"

#include "client/debug_log.h"
#include "http/http_fields.h"
#include "util/string_utils.h"

#include <cstdio>
#include <cstring>

using http_fields::copy_cut;

namespace {

// Stores text (null means empty) in a field when it fits; reports and keeps the field
// as it was otherwise.
template <size_t N> int set_checked(char (&field)[N], const char *text, const char *operation) {
    // A null text is stored as an empty string, so callers may pass null to clear a field.
    if (text == nullptr)
        text = "";
    // N counts the terminating zero, so a field of 8 chars takes at most 7 chars of text. A longer
    // text is reported with the operation's name, and the field keeps its old contents; the caller
    // gets 0.
    if (strlen(text) >= N) {
        fixed_text message;
        message.clear();
        message.append("Error in qorl_http_cookie::");
        message.append(operation);
        message.append("() - incoming string '");
        message.append(text);
        message.append("' too long.");
        report_message(message.text, msg_runtime, module_http);
        return 0;
    }
    copy_cut(field, text);
    return 1;
}

// Walks the list from its head and returns the first cookie whose key word_equals the given key. A
// null key is matched as an empty key. Returns null when nothing matches.
qorl_http_cookie *find_cookie(qorl_http_cookie *list, const char *key) {
    for (qorl_http_cookie *c = list; c != nullptr; c = c->next)
        if (word_equals(c->key, key != nullptr ? key : ""))
            return c;
    return nullptr;
}

} // namespace

// A new cookie is secure with a Max-Age of 300 and empty texts. A cookie whose setters all fail
// still holds valid empty strings.
qorl_http_cookie::qorl_http_cookie() : next(nullptr), secure(1), max_age(300) {
    key[0] = '\0';
    domain[0] = '\0';
    value[0] = '\0';
}

int qorl_http_cookie::set_key(const char *text) {
    return set_checked(key, text, "set_key");
}
int qorl_http_cookie::set_domain(const char *text) {
    return set_checked(domain, text, "set_domain");
}
int qorl_http_cookie::set_value(const char *text) {
    return set_checked(value, text, "set_value");
}

// Builds a head with no body and no Set-Cookie lines: version, status_line, CRLF, the optional
// extra line, the common headers and the blank line. Nothing is sent while another message is in
// progress.
int qorl_http_data_processor_oline::send_simple_response(const char *operation,
                                                         const char *status_line,
                                                         const char *extra_line) {
    if (message_in_progress(operation))
        return 0;
    // When queue_head refuses the head, the chunking and close flags are put back. This leaves the
    // output state as it was before this call.
    const int saved_chunked = chunked_output, saved_close = close_when_sent;
    fixed_text head;
    head.clear();
    head.append(http_version_name());
    head.append(status_line);
    head.append("\r\n");
    if (extra_line != nullptr) {
        head.append(extra_line);
        head.append("\r\n");
    }
    append_common_headers(head, 0, 0);
    head.append("\r\n");
    if (!queue_head(head, operation)) {
        chunked_output = saved_chunked;
        close_when_sent = saved_close;
        return 0;
    }
    return 1;
}

// The status reads " <code> <reason>"; 404 with "Not Found" gives " 404 Not Found". Unlike the
// simple responses, this head carries Content-Type, the length and every pending Set-Cookie line.
int qorl_http_data_processor_oline::send_response(int code, int type_code, int32_t length,
                                                  const char *reason) {
    if (message_in_progress("send_response"))
        return 0;
    const int saved_chunked = chunked_output, saved_close = close_when_sent;
    fixed_text head;
    head.clear();
    head.append(http_version_name());
    // 24 bytes hold any int: " -2147483648 " is 13 chars.
    char status[24];
    snprintf(status, sizeof status, " %d ", code);
    head.append(status);
    head.append(reason);
    head.append("\r\nContent-Type: ");
    head.append(content_type_name(type_code));
    head.append("; charset=utf-8\r\n");
    append_common_headers(head, 0, length);
    append_set_cookie_headers(head);
    head.append("\r\n");
    if (!queue_head(head, "send_response")) {
        chunked_output = saved_chunked;
        close_when_sent = saved_close;
        return 0;
    }
    // A HEAD request gets the head only, so no body bytes are counted. fill_content_body then
    // decides the result.
    tx_body_remaining = word_equals(request_method, "HEAD") ? 0 : length;
    return fill_content_body();
}

int qorl_http_data_processor_oline::send_response_301(const char *location) {
    fixed_text line_text;
    line_text.assign("Location: ");
    line_text.append(location);
    return send_simple_response("send_response_301", " 301 Moved Permanently", line_text.text);
}

// A null or empty reason falls back to the standard phrase, giving " 400 Bad request". The 413 and
// 415 replies below do the same.
int qorl_http_data_processor_oline::send_response_400(const char *reason) {
    fixed_text status;
    status.assign(" 400 ");
    status.append(reason != nullptr && reason[0] != '\0' ? reason : "Bad request");
    return send_simple_response("send_response_400", status.text, nullptr);
}

int qorl_http_data_processor_oline::send_response_413(const char *reason) {
    fixed_text status;
    status.assign(" 413 ");
    status.append(reason != nullptr && reason[0] != '\0' ? reason : "Content Body Too Large");
    return send_simple_response("send_response_413", status.text, nullptr);
}

int qorl_http_data_processor_oline::send_response_415(const char *reason) {
    fixed_text status;
    status.assign(" 415 ");
    status.append(reason != nullptr && reason[0] != '\0' ? reason
                                                         : "Content Body in Unsupported Format");
    return send_simple_response("send_response_415", status.text, nullptr);
}

int qorl_http_data_processor_oline::send_response_501() {
    return send_simple_response("send_response_501", " 501 Unimplemented", nullptr);
}

// This interim reply goes out through the same path, so it too is refused while a message is in
// progress.
int qorl_http_data_processor_oline::send_response_100() {
    return send_simple_response("send_response_100", " 100 continue", nullptr);
}

// Emits one line per pending cookie, in list order (newest first, since new cookies are
// prepended). Prefix "s_", key "id", value "42", domain "example.org", age 300 and secure give
// "Set-Cookie: s_id=42; Domain=example.org; Path=/; Max-Age=300; HttpOnly; Secure".
void qorl_http_data_processor_oline::append_set_cookie_headers(fixed_text &head) {
    for (qorl_http_cookie *c = cookies_to_set; c != nullptr; c = c->next) {
        fixed_text cookie_line;
        cookie_line.assign("Set-Cookie: ");
        cookie_line.append(cookie_prefix);
        cookie_line.append(c->key);
        cookie_line.append("=");
        cookie_line.append(c->value);
        cookie_line.append("; Domain=");
        cookie_line.append(c->domain);
        cookie_line.append("; Path=/;");
        char age[40];
        snprintf(age, sizeof age, " Max-Age=%d;", int(c->max_age));
        cookie_line.append(age);
        cookie_line.append(" HttpOnly");
        if (c->secure)
            cookie_line.append("; Secure");
        cookie_line.append("\r\n");
        head.append(cookie_line.text);
    }
}

// Keeps one node per key in each list. An unknown key gets a new node, allocated with new and
// pushed at the head; its key is set only then. Value, domain, secure and max_age are overwritten
// on every call. Returns the node either way.
qorl_http_cookie *
qorl_http_data_processor_oline::add_or_update_cookie(qorl_http_cookie **list, const char *key,
                                                     const char *value, const char *domain,
                                                     int32_t max_age, int secure) {
    qorl_http_cookie *cookie = find_cookie(*list, key);
    if (cookie == nullptr) {
        cookie = new qorl_http_cookie;
        cookie->next = *list;
        *list = cookie;
        cookie->set_key(key);
    }
    cookie->set_value(value);
    cookie->set_domain(domain);
    cookie->secure = secure;
    cookie->max_age = max_age;
    return cookie;
}

// Follows the same length rule as the cookie setters: an over-long prefix is reported and the old
// prefix stays.
int qorl_http_data_processor_oline::set_cookie_prefix(const char *prefix) {
    if (prefix == nullptr)
        prefix = "";
    if (strlen(prefix) >= sizeof cookie_prefix) {
        http_fields::report3("Error in qorl_http_cookie::set_cookie_prefix() - incoming string '",
                             prefix, "' too long.", msg_runtime);
        return 0;
    }
    copy_cut(cookie_prefix, prefix);
    return 1;
}

void qorl_http_data_processor_oline::set_cookie(const char *key, const char *value,
                                                const char *domain, int32_t max_age, int secure) {
    add_or_update_cookie(&cookies_to_set, key, value, domain, max_age, secure);
}

// Sends an empty value with Max-Age=0 and no Secure flag, which asks the client to drop the
// cookie.
void qorl_http_data_processor_oline::expire_cookie(const char *key, const char *domain) {
    add_or_update_cookie(&cookies_to_set, key, "", domain, 0, 0);
}

// Received cookies carry no domain or age; only key and value matter for lookups.
void qorl_http_data_processor_oline::add_received_cookie(const char *key, const char *value) {
    add_or_update_cookie(&received_cookies, key, value, "", 0, 0);
}

// The returned text lives in the list node and stays valid until that cookie is removed or
// updated.
const char *qorl_http_data_processor_oline::received_cookie_value(const char *key) const {
    qorl_http_cookie *c = find_cookie(received_cookies, key);
    return c != nullptr ? c->value : nullptr;
}

const char *qorl_http_data_processor_oline::cookie_to_set_value(const char *key) const {
    qorl_http_cookie *c = find_cookie(cookies_to_set, key);
    return c != nullptr ? c->value : nullptr;
}

// Walking the links themselves lets the head and inner nodes be unlinked the same way. Only the
// first match is deleted.
void qorl_http_data_processor_oline::remove_received_cookie(const char *key) {
    for (qorl_http_cookie **link = &received_cookies; *link != nullptr; link = &(*link)->next) {
        if (word_equals((*link)->key, key != nullptr ? key : "")) {
            qorl_http_cookie *gone = *link;
            *link = gone->next;
            delete gone;
            return;
        }
    }
}

// Splits the header at ';' and blanks. The first '=' of a pair ends the name; any later '='
// belongs to the value. With prefix "s_", "s_id=42; s_x=a=b" stores id=42 and x=a=b and returns 2.
// A pair without '=' stores an empty value.
int qorl_http_data_processor_oline::parse_cookie_header(const char *value) {
    if (value == nullptr || value[0] == '\0')
        return 0;
    const size_t prefix_length = strlen(cookie_prefix);
    int count = 0;
    const char *p = value;
    while (*p != '\0') {
        fixed_text name, cookie_value;
        name.clear();
        cookie_value.clear();
        bool have_pair = *p != ';' && *p != ' ';
        if (have_pair) {
            bool in_value = false;
            // A blank ends the pair too, so a value holding a blank is cut there.
            for (; *p != '\0' && *p != ';' && *p != ' '; ++p) {
                if (!in_value && *p == '=')
                    in_value = true;
                else
                    (in_value ? cookie_value : name).append_char(*p);
            }
        }
        while (*p == ' ' || *p == ';')
            ++p;
        // Separators alone carry no pair: were an empty-named pair added for them (as at a
        // header that starts with ";" or a blank), the count and the list would hold a
        // cookie the peer never sent.
        if (!have_pair)
            continue;
        // With a prefix set, only names that word_prefix_length matches against it are kept, and
        // the stored key drops the prefix's length. The count adds one per kept pair, even when a
        // repeated name only updates an earlier one.
        if (prefix_length == 0 || word_prefix_length(cookie_prefix, name.text) > 0) {
            add_or_update_cookie(&received_cookies, name.text + prefix_length, cookie_value.text,
                                 "", 0, 0);
            ++count;
        }
    }
    return count;
}

// What the processor itself uses of this half (see qorl_http_server_half).
extern const qorl_http_server_half qorl_http_server_operations = {
    [](qorl_http_data_processor_oline &p, const char *reason) {
        return p.send_response_400(reason);
    },
    [](qorl_http_data_processor_oline &p) { return p.send_response_100(); },
    [](qorl_http_data_processor_oline &p, fixed_text &head) { p.append_set_cookie_headers(head); },
    [](qorl_http_data_processor_oline &p, const char *value) {
        return p.parse_cookie_header(value);
    },
};
