// HTTP processor: construction, content types, request heads and the outgoing body.
#include "http/http_processor.h"

#include "client/debug_log.h"
#include "http/http_fields.h"
#include "util/base64.h"
#include "util/string_utils.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

using http_fields::copy_cut;

namespace {

// Largest block fill_content_body asks the tx callback for at one time, and also the size of its
// stack buffer.
constexpr int32_t tx_block = 8192;

// Pairs a content type code with the text written in and read from Content-Type lines.
struct content_type_entry {
    int code;
    const char *name;
};

// Both directions search this table in order. A code that is not listed writes as
// "binary/unknown", and a text that is not listed reads as content_type_other.
constexpr content_type_entry content_types[] = {
    {content_type_text_plain, "text/plain"},
    {content_type_text_html, "text/html"},
    {content_type_form_urlencoded, "application/x-www-form-urlencoded"},
    {content_type_xml, "application/xml"},
    {content_type_rss_xml, "application/rss+xml"},
    {content_type_json, "application/json"},
};

} // namespace

// Linear search, so any code not in the table, including 0 and content_type_other, gives
// "binary/unknown".
const char *content_type_name(int code) {
    for (const content_type_entry &e : content_types)
        if (e.code == code)
            return e.name;
    return "binary/unknown";
}

// Copies the first token into a fixed_text, then looks it up in the table. For example,
// "text/html; charset=utf-8" gives the token "text/html" and so content_type_text_html. A token
// cut short by a full buffer simply matches nothing.
int content_type_from_text(const char *text) {
    if (text == nullptr)
        return content_type_other;
    fixed_text token;
    token.clear();
    // Leading blanks are not skipped: a value that starts with a space gives an empty token, which
    // matches no entry.
    for (const char *p = text; *p != '\0' && *p != ' ' && *p != '\t' && *p != ';'; ++p) {
        if (!token.has_room())
            break;
        token.append_char(*p);
    }
    for (const content_type_entry &e : content_types)
        if (word_equals(token.text, e.name))
            return e.code;
    return content_type_other;
}

// peer_version starts at 20, so until a version is read the peer counts as newer than 1.0 for
// chunking and close decisions. content_length -1 means none was received.
qorl_http_data_processor_oline::qorl_http_data_processor_oline()
    : expect_continue(0), force_http_1_0(0), allow_chunked_output(0), failed(0),
      discarding_input(0), is_client(0), tx_body_remaining(0), close_when_sent(0),
      close_after_response(0), want_close(0), chunked_output(0), chunked_input(0),
      chunk_state(chunk_state_reset), chunk_remaining(0), in_body(0), body_received(0),
      line_complete(0), previous_byte(0), peer_version(20), expect_continue_received(0),
      content_type_code(0), status_code(0), content_length(-1), location_count(0), line_count(0),
      in_head(0), user_data(nullptr), on_close_connection(nullptr), on_message_received(nullptr),
      on_content_complete(nullptr), on_content_data_received(nullptr),
      on_content_body_get_tx_data(nullptr), extra_request_headers(nullptr),
      received_cookies(nullptr), cookies_to_set(nullptr) {
    sent_method[0] = '\0';
    line.clear();
    clear_message_head();
    auth_user[0] = '\0';
    auth_password[0] = '\0';
    cookie_prefix[0] = '\0';
    output_queue.buffer_limit = -1;
}

qorl_http_data_processor_oline::~qorl_http_data_processor_oline() {
    // Frees both cookie lists one node at a time. Each head pointer ends up null as its list
    // empties, so nothing points at a deleted record afterwards.
    for (qorl_http_cookie **list : {&received_cookies, &cookies_to_set}) {
        while (*list != nullptr) {
            qorl_http_cookie *next = (*list)->next;
            delete *list;
            *list = next;
        }
    }
}

// Weak here only: a program without the server half links, and finds it null.
extern const qorl_http_server_half qorl_http_server_operations __attribute__((weak));

// The address of an undefined weak symbol is null, so callers test the result before using any
// operation of the table, as start_request does.
const qorl_http_server_half *qorl_http_server_linked() {
    return &qorl_http_server_operations;
}

const char *qorl_http_data_processor_oline::http_version_name() const {
    return force_http_1_0 ? "HTTP/1.0" : "HTTP/1.1";
}

// Marks the exchange failed so that later feeds and fetches refuse, and hands back -1 for the
// caller to return.
int qorl_http_data_processor_oline::fail() {
    failed = 1;
    return -1;
}

// A pending close or a failed exchange refuses without a report; only an unfinished outgoing body
// is reported. A negative tx_body_remaining (a body that runs until the callback ends it) does not
// refuse here, since only positive values are tested.
int qorl_http_data_processor_oline::message_in_progress(const char *operation) {
    if (close_after_response || failed)
        return 1;
    if (tx_body_remaining > 0) {
        http_fields::report3("Error in qorl_http_data_processor_oline, attempt to '", operation,
                             "' without completing previous message.", msg_runtime);
        return 1;
    }
    return 0;
}

int qorl_http_data_processor_oline::set_basic_authorization(const char *user,
                                                            const char *password) {
    // Both are cleared first, so a call never leaves the previous credential in place.
    auth_user[0] = '\0';
    auth_password[0] = '\0';
    int result = 1;
    // The credential itself never goes to the log: only that it was cut.
    if (user != nullptr && strlen(user) >= sizeof auth_user) {
        report_message("Error in qorl_http_data_processor_oline::set_basic_authorization(), "
                       "user name too long, cut to 63 characters.",
                       msg_runtime, module_http);
        result = 0;
    }
    if (password != nullptr && strlen(password) >= sizeof auth_password) {
        report_message("Error in qorl_http_data_processor_oline::set_basic_authorization(), "
                       "password too long, cut to 63 characters.",
                       msg_runtime, module_http);
        result = 0;
    }
    // The over-long text is still stored cut, even though the result is already 0.
    copy_cut(auth_user, user);
    copy_cut(auth_password, password);
    return result;
}

void qorl_http_data_processor_oline::append_common_headers(fixed_text &head, int is_request,
                                                           int32_t length) {
    // Reset for every head; it is set again only when this head chooses chunked framing.
    chunked_output = 0;
    // Framing is chosen in this order. A zero length always gets "Content-Length: 0". Otherwise
    // chunking wins when it is allowed, the peer is above 1.0 and 1.0 is not forced. Otherwise a
    // positive length is declared, and a negative one gets no framing line. Example: length 500
    // with chunking off gives "Content-Length: 500".
    if (length == 0) {
        head.append("Content-Length: 0\r\n");
    } else if (allow_chunked_output && peer_version > 10 && !force_http_1_0) {
        head.append("Transfer-Encoding: chunked\r\n");
        chunked_output = 1;
    } else if (length > 0) {
        char framing[48];
        snprintf(framing, sizeof framing, "Content-Length: %d\r\n", int(length));
        head.append(framing);
    }
    bool old_peer = peer_version <= 10;
    if (is_request) {
        if (auth_user[0] != '\0' || auth_password[0] != '\0') {
            // 64 + 64 = 128 bytes hold the longest pair: 63 characters, ':', 63 characters and the
            // terminator.
            char credential[sizeof auth_user + sizeof auth_password];
            snprintf(credential, sizeof credential, "%s:%s", auth_user, auth_password);
            head.append("Authorization: Basic ");
            // Marking the head overflowed makes queue_head refuse it rather than send a cut
            // credential.
            if (!base64_encode_text(head, credential))
                head.length = fixed_text::overflowed; // did not fit: the head is refused
            head.append("\r\n");
        }
        head.append("Accept-Encoding: identity\r\n");
        if (expect_continue)
            head.append("Expect: 100-continue\r\n");
        // A request that asks to close also sets close_after_response, which makes
        // message_in_progress refuse every later request.
        if (want_close || old_peer || force_http_1_0) {
            head.append("Connection: close\r\n");
            close_after_response = 1;
        }
    } else if (want_close || old_peer || force_http_1_0 || length < 0) {
        head.append("Connection: close\r\n");
        close_when_sent = 1;
    }
}

// A length at or above fixed_text::overflowed marks a head that did not fit, and none of it is
// queued.
int qorl_http_data_processor_oline::queue_head(const fixed_text &head, const char *operation) {
    if (head.length >= fixed_text::overflowed) {
        http_fields::report3("Error in qorl_http_data_processor_oline::", operation,
                             "(), message head does not fit in 5999 characters, not sent.",
                             msg_runtime);
        return 0;
    }
    output_queue.add_text(head.text);
    return 1;
}

int qorl_http_data_processor_oline::start_request(const char *method, const char *operation,
                                                  const char *host, const char *path,
                                                  int escape_path, int content_type_code,
                                                  int32_t length) {
    // The refusal comes before anything is built, so a refused call changes no state.
    if (message_in_progress(operation))
        return 0;
    if (path == nullptr || path[0] == '\0')
        path = "/";
    // Flags the head changes are put back if it turns out too long to send.
    const int saved_chunked = chunked_output, saved_close = close_after_response;

    fixed_text head;
    head.clear();
    head.append(method);
    head.append(" ");
    if (escape_path) {
        // Escaping example: "a b" becomes "a%20b", while '%' itself (0x25) is copied unchanged.
        for (const unsigned char *p = reinterpret_cast<const unsigned char *>(path); *p; ++p) {
            char piece[4];
            if (*p >= 0x21 && *p <= 0x7e)
                snprintf(piece, sizeof piece, "%c", *p);
            else
                snprintf(piece, sizeof piece, "%%%02x", *p);
            head.append(piece);
        }
    } else {
        head.append(path);
    }
    head.append(" ");
    head.append(http_version_name());
    head.append("\r\nHost: ");
    head.append(host);
    head.append("\r\n");
    // Only POST gets a Content-Type line and a body. GET and HEAD pass length 0 and so send
    // "Content-Length: 0".
    const bool is_post = strcmp(method, "POST") == 0;
    if (is_post) {
        head.append("Content-Type: ");
        head.append(content_type_name(content_type_code));
        head.append("; charset=utf-8\r\n");
    }
    append_common_headers(head, 1, length);
    // Cookie lines are written only when the server half is linked.
    if (const qorl_http_server_half *server = qorl_http_server_linked())
        server->append_set_cookie_headers(*this, head);
    if (extra_request_headers != nullptr)
        head.append(extra_request_headers);
    head.append("\r\n");
    if (!queue_head(head, operation)) {
        chunked_output = saved_chunked;
        close_after_response = saved_close;
        return 0;
    }
    // Recorded, together with is_client, only once the head is queued.
    copy_cut(sent_method, method);
    is_client = 1;
    if (is_post) {
        // The declared length becomes the body count. A negative length means pulling until the tx
        // callback returns -1.
        tx_body_remaining = length;
        // Bytes the callback supplies now are queued behind the head. A callback that has none yet
        // returns 0 and is asked again at the next fetch.
        return fill_content_body();
    }
    return 1;
}

int qorl_http_data_processor_oline::start_http_GET(const char *host, const char *path) {
    // GET passes 1 to escape its path; HEAD and POST pass the path unchanged.
    return start_request("GET", "start_http_GET", host, path, 1, 0, 0);
}

int qorl_http_data_processor_oline::start_http_HEAD(const char *host, const char *path) {
    return start_request("HEAD", "start_http_HEAD", host, path, 0, 0, 0);
}

int qorl_http_data_processor_oline::start_http_POST(const char *host, const char *path,
                                                    int content_type_code, int32_t length) {
    return start_request("POST", "start_http_POST", host, path, 0, content_type_code, length);
}

// Loops until the declared count is met, or until the callback has nothing yet (0) or ends the
// body (-1). In chunked mode each block becomes a hexadecimal size line, the bytes and CR LF, and
// "0\r\n" is queued when the body ends.
int qorl_http_data_processor_oline::fill_content_body() {
    if (tx_body_remaining == 0)
        return 1;
    if (on_content_body_get_tx_data == nullptr) {
        report_message("Error in qorl_http_data_processor_oline::fill_content_body(), tx "
                       "callback function was NULL.",
                       msg_runtime, module_http);
        return 0;
    }
    unsigned char buffer[tx_block];
    for (;;) {
        // Asks for exactly what is left when that is under one block, otherwise a full block. For
        // example, 10000 bytes left asks for 8192 and then 1808, and a negative count always asks
        // for 8192.
        int32_t want =
            (tx_body_remaining >= 1 && tx_body_remaining < tx_block) ? tx_body_remaining : tx_block;
        int n = on_content_body_get_tx_data(this, user_data, buffer, want);
        // A count outside -1 to want fails the body with 0.
        if (n < -1 || n > want)
            return 0;
        if (n == 0)
            return 1;
        if (n == -1) {
            if (chunked_output) {
                output_queue.add_text("0\r\n");
                tx_body_remaining = 0;
                return 1;
            }
            // Without chunking, a declared length must be met exactly; only a negative count may
            // end at -1.
            if (tx_body_remaining > 0)
                return 0; // the body ended short of its declared length
            tx_body_remaining = 0;
            return 1;
        }
        if (chunked_output) {
            char size_line[24];
            // Chunk sizes are written in hexadecimal: a 300-byte block gives "12c\r\n".
            snprintf(size_line, sizeof size_line, "%x%s", unsigned(n), "\r\n");
            output_queue.add_text(size_line);
        }
        output_queue.add_bytes(buffer, n);
        // A negative count is left negative, so the body goes on until the callback returns -1.
        if (tx_body_remaining > 0)
            tx_body_remaining -= n;
        if (chunked_output) {
            output_queue.add_text("\r\n");
            if (tx_body_remaining == 0) {
                output_queue.add_text("0\r\n");
                return 1;
            }
        } else if (tx_body_remaining == 0) {
            return 1;
        }
    }
}

int32_t qorl_http_data_processor_oline::fetch_outgoing_data(unsigned char *buffer,
                                                            int32_t capacity) {
    // Every call first tops up the queue from the body callback, then drains it.
    if (capacity <= 0 || failed)
        return -1;
    if (tx_body_remaining != 0 && !fill_content_body())
        return -1;
    // When nothing is queued and no body is in progress, the message has been fully sent. A
    // pending close fires here, and after a queued 400 the exchange is marked failed so that later
    // calls return -1.
    if (in_body || !output_queue.is_empty())
        return output_queue.read_block(buffer, capacity);
    if (close_when_sent)
        close_connection_now();
    if (discarding_input)
        failed = 1;
    return 0;
}

// The close flags and in_head are cleared after the callback, so later fetches do not fire it
// again.
void qorl_http_data_processor_oline::close_connection_now() {
    if (on_close_connection != nullptr)
        on_close_connection(this, user_data);
    close_when_sent = 0;
    close_after_response = 0;
    want_close = 0;
    in_head = 0;
}
