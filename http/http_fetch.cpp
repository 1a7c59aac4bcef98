// Fetching over a flaky line and a spread-out service: mirrors, redirects, resume and retry.
#include "http/http_fetch.h"

#include "client/debug_log.h"
#include "client/durable_file.h"
#include "client/launcher_files.h"
#include "client/no_follow.h"
#include "util/digits.h"
#include "util/threads.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr int default_retry_waits_ms[] = {1000, 2000, 4000, 8000};
constexpr int note_capacity = 6000;
constexpr char validator_prefix[] = "validator ";
constexpr char length_prefix[] = "length ";

void report(const char *text, uint32_t category) {
    report_message(text, category, module_downloader);
}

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

// The run deadline of each thread: set while an http_run_deadline lives on it.
thread_local http_run_deadline *thread_run_deadline = nullptr;

// The target as one text, to recognise a place already visited.
void describe_target(const http_target &target, fixed_text *text) {
    char port[16];
    snprintf(port, sizeof port, ":%d", target.port);
    text->assign(target.tls ? "https://" : "http://");
    text->append(target.host);
    text->append(port);
    text->append(target.path.text);
}

} // namespace

http_run_deadline::http_run_deadline(int64_t base, int32_t floor_bytes_per_second)
    : start_ms(monotonic_ms()), base_ms(base > 0 ? base : 0), floor_rate(floor_bytes_per_second),
      bytes(0), held(0), outer(thread_run_deadline) {
    preferred[0] = '\0';
    thread_run_deadline = this;
}

void http_run_deadline::prefer_host(const char *name) {
    snprintf(preferred, sizeof preferred, "%s", name != nullptr ? name : "");
}

const char *http_run_deadline::preferred_host() const {
    return preferred;
}

http_run_deadline::~http_run_deadline() {
    thread_run_deadline = outer;
}

http_run_deadline *http_run_deadline::current() {
    return thread_run_deadline;
}

void http_run_deadline::add_bytes(int64_t count) {
    constexpr int64_t most = int64_t(1) << 50; // far beyond any run, and no overflow below
    if (count > 0)
        bytes = count < most - bytes ? bytes + count : most;
}

void http_run_deadline::hold_bytes(int64_t count) {
    constexpr int64_t most = int64_t(1) << 50;
    if (count > 0)
        held = count < most - held ? held + count : most;
}

void http_run_deadline::accept_held() {
    add_bytes(held);
    held = 0;
}

void http_run_deadline::drop_held() {
    held = 0;
}

int64_t http_run_deadline::deadline_ms() const {
    const int64_t for_bytes =
        floor_rate > 0 ? bytes / floor_rate * 1000 + bytes % floor_rate * 1000 / floor_rate : 0;
    return start_ms + base_ms + for_bytes;
}

int http_run_deadline::passed() const {
    return monotonic_ms() >= deadline_ms() ? 1 : 0;
}

int64_t http_run_deadline::seconds() const {
    return (deadline_ms() - start_ms + 500) / 1000;
}

// Reads "name[:port]" from authority up to end into target's host and port (default_port
// when none is given). Returns null, or why it is refused.
static const char *read_authority(const char *authority, const char *end, int default_port,
                                  http_target *target) {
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
    target->port = default_port;
    if (port_colon != nullptr) {
        const char *digits = port_colon + 1;
        int64_t port = 0;
        if (!http_read_decimal(digits, &port) || digits != end || port < 1 || port > 65535)
            return "the port is not a port number (1 to 65535)";
        target->port = int(port);
    }
    return nullptr;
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
        if (n < sizeof list->names[0]) {
            memcpy(list->names[list->count], p, n);
            list->names[list->count++][n] = '\0';
        }
        p += n;
    }
    return list->count;
}

void http_prefer_host(http_host_list *list, const char *name) {
    if (name == nullptr || name[0] == '\0')
        return;
    for (int i = 1; i < list->count; ++i) {
        if (strcmp(list->names[i], name) != 0)
            continue;
        char kept[sizeof list->names[0]];
        memcpy(kept, list->names[i], sizeof kept);
        memmove(list->names[1], list->names[0], sizeof list->names[0] * size_t(i));
        memcpy(list->names[0], kept, sizeof kept);
        return;
    }
}

namespace {

// What the player reads when a host is left for the next: "Host 'a' " + before + detail +
// after + ", trying 'b'.", in the order of http_host_move.
struct host_move_text {
    http_host_move why;
    const char *before;
    const char *after;
};
constexpr host_move_text host_move_texts[] = {
    {host_move_unreachable, "cannot be reached", ""},
    {host_move_silent, "did not answer within ", " s"},
    {host_move_status, "answered ", ""},
    {host_move_transfer, "did not deliver ", ""},
    {host_move_list_checks, "served a list that failed its checks (", ")"},
    {host_move_refused, "refused - ", ""},
    {host_move_too_slow, "is too slow to finish ", " in time"},
    {host_move_mismatch, "served ", " with bytes that do not match the list"},
};
static_assert(sizeof host_move_texts / sizeof host_move_texts[0] == host_move_mismatch + 1,
              "one text for each move");

} // namespace

void http_host_move_line(http_host_move why, const char *from, const char *detail, const char *to,
                         fixed_text *line) {
    const host_move_text &text = host_move_texts[why];
    line->assign("Host '");
    line->append(from);
    line->append("' ");
    line->append(text.before);
    line->append(detail);
    line->append(text.after);
    line->append(", trying '");
    line->append(to);
    line->append("'.");
}

// The last part of path, as the player knows the file.
static const char *leaf_of(const char *path) {
    const char *slash = strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

void http_failure_move_line(download_outcome outcome, int status, int stall_ms, const char *from,
                            const char *path, const char *to, fixed_text *line) {
    const char *name = leaf_of(path);
    char detail[320];
    http_host_move why = host_move_transfer;
    // A refused TLS peer whose reason is not known here reads as one not reached.
    if (outcome == download_unresolved || outcome == download_not_connected ||
        outcome == download_tls_refused) {
        why = host_move_unreachable;
        detail[0] = '\0';
    } else if (outcome == download_too_slow || outcome == download_mismatch) {
        why = outcome == download_too_slow ? host_move_too_slow : host_move_mismatch;
        snprintf(detail, sizeof detail, "'%.256s'", name);
    } else if (status >= 400) {
        why = host_move_status;
        snprintf(detail, sizeof detail, "%d for '%.256s'", status, name);
    } else if (outcome == download_stalled && status == 0) {
        why = host_move_silent;
        snprintf(detail, sizeof detail, "%d", (stall_ms + 999) / 1000); // never "0 s"
    } else {
        snprintf(detail, sizeof detail, "'%.256s' (%s)", name, download_outcome_message(outcome));
    }
    http_host_move_line(why, from, detail, to, line);
}

void http_fetch_failure::clear() {
    outcome = download_failed;
    status = 0;
    stall_ms = 0;
    move = -1;
    detail.clear();
    line.clear();
}

void http_fetch_failure::move_line(const char *from, const char *path, const char *to,
                                   fixed_text *out) const {
    if (move >= 0)
        http_host_move_line(http_host_move(move), from, detail.text, to, out);
    else
        http_failure_move_line(outcome, status, stall_ms, from, path, to, out);
}

qorl_http_fetch::qorl_http_fetch()
    : port(80), max_body_size(-1), progress_callback(nullptr), user_data(nullptr),
      note_path(nullptr), note_identity(nullptr), max_attempts(http_fetch_max_attempts),
      retry_waits_ms(default_retry_waits_ms), message_callback(nullptr), message_context(nullptr),
      run_deadline(http_run_deadline::current()), request_headers(nullptr), check_callback(nullptr),
      check_context(nullptr), outcome(download_failed), bytes_received(0), attempts(0),
      last_status(0), file(nullptr), stages(nullptr), body(nullptr), served_host(0),
      host_follows(false), resume_at(0), current(nullptr), last_received(0), progress_high(0) {
    resume_validator[0] = '\0';
    last_validator[0] = '\0';
}

// First in a file chain. The note describes the bytes before they are there: it is written
// once the head is accepted, before the first body byte, with the length already on the disk.
// It vouches for more only after the part is synced: when the attempt is cut, and every
// http_note_interval_ms while bytes arrive.
class qorl_http_fetch::note_stage : public http_body_sink {
  public:
    note_stage(qorl_http_fetch &owner, http_body_sink *next_link)
        : http_body_sink(next_link), fetch(owner), length(0), noted(0), noted_ms(0) {}
    int begin(int64_t offset) override {
        // A kept part of this run may not be on the disk yet (its sync failed when it was cut).
        if (offset == 0 || fetch.file->sync())
            record(offset);
        else
            record(0);
        length = offset;
        if (offset == 0 && fetch.current->resume_from > 0)
            fetch.message("The server sent the whole file instead of the rest, starting over.");
        return http_body_sink::begin(offset);
    }
    int write(const unsigned char *bytes, int32_t count) override {
        if (!http_body_sink::write(bytes, count))
            return 0;
        length += count;
        if (monotonic_ms() - noted_ms >= http_note_interval_ms)
            sync_and_record();
        return 1;
    }
    int end(http_body_verdict verdict) override {
        // Before the file closes: a cut part is kept for the next attempt or run.
        if (verdict == http_body_cut)
            sync_and_record();
        return http_body_sink::end(verdict);
    }

  private:
    void record(int64_t synced) {
        fetch.write_note(synced);
        noted = synced;
        noted_ms = monotonic_ms();
    }
    void sync_and_record() {
        if (length == noted)
            noted_ms = monotonic_ms();
        else if (fetch.file->sync())
            record(length);
        else
            noted_ms = monotonic_ms(); // the note keeps vouching for what it did
    }

    qorl_http_fetch &fetch;
    int64_t length;   // bytes in the file
    int64_t noted;    // bytes the note vouches for, all synced
    int64_t noted_ms; // when the note was last brought up to date
};

// First in a callback chain. A list or a signature has no listed size: what arrives is held
// for the run, which gets its time only once the caller accepts what the bytes carry.
class qorl_http_fetch::deadline_stage : public http_body_sink {
  public:
    deadline_stage(qorl_http_fetch &owner, http_body_sink *next_link)
        : http_body_sink(next_link), fetch(owner) {}
    int write(const unsigned char *bytes, int32_t count) override {
        if (fetch.run_deadline != nullptr)
            fetch.run_deadline->hold_bytes(count);
        return http_body_sink::write(bytes, count);
    }

  private:
    qorl_http_fetch &fetch;
};

void qorl_http_fetch::message(const char *text) {
    report(text, msg_runtime);
    if (message_callback != nullptr)
        message_callback(message_context, text);
}

void qorl_http_fetch::refuse_host(const char *host, const char *why, const char *path, int hop,
                                  bool silent) {
    failure.line.assign("Host '");
    failure.line.append(host);
    failure.line.append("' refused - ");
    failure.line.append(why);
    failure.line.append(".");
    if (hop > 0) {
        // The host in the move line is the one asked; the refused one is where it sent us.
        fixed_text how;
        how.assign("its redirect to '");
        how.append(host);
        how.append("' was refused - ");
        how.append(why);
        transfer_failed(path, how.text);
    } else if (silent) {
        char seconds[16];
        snprintf(seconds, sizeof seconds, "%d", (limits.stall_timeout_ms + 999) / 1000);
        failure.move = host_move_silent;
        failure.detail.assign(seconds);
    } else {
        failure.move = host_move_refused;
        failure.detail.assign(why);
    }
}

void qorl_http_fetch::keep_failure_line(const fixed_text &line) {
    failure.line.assign(line.text);
}

void qorl_http_fetch::transfer_failed(const char *path, const char *how) {
    failure.move = host_move_transfer;
    failure.detail.assign("'");
    failure.detail.append(leaf_of(path));
    failure.detail.append("' (");
    failure.detail.append(how);
    failure.detail.append(")");
}

void qorl_http_fetch::say_host_failed(const char *host, const char *path, const char *next) {
    if (next == nullptr) {
        if (failure.line.length > 0)
            message(failure.line.text);
        return;
    }
    fixed_text line;
    failure.move_line(host, path, next, &line);
    message(line.text);
}

int qorl_http_fetch::passes_check(const char *host, const char *next) {
    if (check_callback == nullptr || check_callback(check_context))
        return 1;
    // Wrong bytes are that host's failure: they go, and the run asks it first no more.
    outcome = download_mismatch;
    discard_partial(file->path.text);
    if (run_deadline != nullptr && strcmp(run_deadline->preferred_host(), host) == 0)
        run_deadline->prefer_host(next);
    return 0;
}

void qorl_http_fetch::configure(qorl_http_downloader &downloader) {
    downloader.max_body_size = max_body_size;
    downloader.limits = limits;
    downloader.request_headers = request_headers;
    // The downloader holds every wait, the connect's included, to the run's deadline.
    if (run_deadline != nullptr)
        downloader.deadline_ms = run_deadline->deadline_ms();
    // A file that cannot be whole in time at its host's pace is better asked of the next.
    if (run_deadline != nullptr && file != nullptr && host_follows)
        downloader.finish_by_ms = run_deadline->deadline_ms();
    // With a progress callback set, the downloader also leaves a cut file's bytes for a
    // resume.
    downloader.user_data = this;
    downloader.progress_callback = progress_hook;
}

void qorl_http_fetch::progress_hook(void *context, int32_t received, int32_t expected) {
    auto *self = static_cast<qorl_http_fetch *>(context);
    // A download that starts over is not shown going back: the progress holds until the
    // new bytes pass what the earlier attempt had.
    if (received < self->progress_high)
        received = self->progress_high;
    self->progress_high = received;
    if (self->progress_callback != nullptr)
        self->progress_callback(self->user_data, received, expected);
}

// The note says what the partial file's bytes are: the identity, the server's validator of
// the version they belong to, then how many of them were on the disk when it was written.
// Without a validator no note is kept.
void qorl_http_fetch::write_note(int64_t length) {
    if (note_path == nullptr)
        return;
    const char *validator = current->validator;
    if (!http_is_header_value(validator)) {
        unlink(note_path);
        return;
    }
    char length_line[48];
    snprintf(length_line, sizeof length_line, "\n%s%lld\n", length_prefix,
             static_cast<long long>(length));
    fixed_text content;
    content.assign(note_identity != nullptr ? note_identity : "");
    content.append("\n");
    content.append(validator_prefix);
    content.append(validator);
    content.append(length_line);
    if (!content.has_room()) {
        unlink(note_path);
        return;
    }
    // A resumed attempt of the same version finds its note already there: writing it again
    // would sync it for nothing.
    char kept[note_capacity];
    if (read_small_file(note_path, kept, note_capacity) == content.length &&
        memcmp(kept, content.text, size_t(content.length)) == 0)
        return;
    // The note replaces any earlier one whole: a power loss leaves the old note or the new
    // one, never a part that would describe bytes it does not belong to.
    fixed_text side;
    side.assign(note_path);
    side.append(download_note_side_suffix);
    durable_file note;
    const bool written = side.has_room() && note.begin(note_path, side.text, 0666) &&
                         note.write(content.text, content.length);
    if (!written || !note.commit())
        unlink(note_path);
}

int parse_download_note(const char *text, size_t length, const char *identity,
                        int64_t max_body_size, int64_t *kept, char *validator,
                        size_t validator_size) {
    *kept = 0;
    if (validator_size > 0)
        validator[0] = '\0';
    fixed_text expected;
    expected.assign(identity != nullptr ? identity : "");
    expected.append("\n");
    expected.append(validator_prefix);
    const size_t head = size_t(expected.length);
    // The validator's line, then the length's line ends the note. A note of an older
    // launcher has no length: it vouches for nothing and the file starts over.
    const char *value = length > head ? text + head : nullptr;
    const char *value_end =
        value != nullptr ? static_cast<const char *>(memchr(value, '\n', length - head)) : nullptr;
    const char *recorded = value_end != nullptr ? value_end + 1 : nullptr;
    const size_t prefix_length = strlen(length_prefix);
    int64_t noted = 0;
    const char *digits = recorded != nullptr ? recorded + prefix_length : nullptr;
    if (!expected.has_room() || memchr(text, '\0', length) != nullptr || length <= head + 1 ||
        strncmp(text, expected.text, head) != 0 || recorded == nullptr ||
        size_t(value_end - value) >= validator_size ||
        strncmp(recorded, length_prefix, prefix_length) != 0 || !is_digit(*digits) ||
        !http_read_decimal(digits, &noted) || strcmp(digits, "\n") != 0 || noted <= 0 ||
        (max_body_size >= 0 && noted >= max_body_size))
        return 0;
    memcpy(validator, value, size_t(value_end - value));
    validator[value_end - value] = '\0';
    if (!http_is_header_value(validator)) {
        validator[0] = '\0';
        return 0;
    }
    *kept = noted;
    return 1;
}

// 1 when the partial file may be resumed (resume_at and resume_validator set); 0 after
// discarding anything that may not. Only the length the note records is kept: bytes past it
// may never have reached the disk, and the resume cuts them off.
int qorl_http_fetch::load_note(const char *destination) {
    resume_at = 0;
    resume_validator[0] = '\0';
    if (note_path == nullptr)
        return 0;
    char text[note_capacity + 1];
    const int32_t read = read_small_file(note_path, text, note_capacity);
    if (read < 0)
        return 0;
    text[read] = '\0';
    // A note that fills the buffer may hold more: it is not one this launcher wrote.
    int64_t kept = 0;
    struct stat status;
    if (read >= note_capacity ||
        !parse_download_note(text, size_t(read), note_identity, max_body_size, &kept,
                             resume_validator, sizeof resume_validator) ||
        lstat(destination, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size < kept) {
        discard_partial(destination);
        return 0;
    }
    resume_at = kept;
    return 1;
}

int qorl_http_fetch::run_over() {
    return run_deadline != nullptr && run_deadline->passed() ? 1 : 0;
}

// Bytes that may not be resumed go, with their note.
void qorl_http_fetch::discard_partial(const char *destination) {
    resume_at = 0;
    resume_validator[0] = '\0';
    if (note_path != nullptr)
        unlink(note_path);
    FILE *file = fopen_no_follow(destination, "wb");
    if (file != nullptr)
        fclose(file);
}

int qorl_http_fetch::fetch_body(const char *hosts, const char *path, http_body_sink *chain) {
    bytes_received = 0;
    progress_high = 0;
    attempts = 0;
    served_host = 0;
    resume_at = 0;
    if (chain == nullptr) {
        report("Error in qorl_http_fetch::fetch(), no data callback.", msg_usage);
        outcome = download_failed;
        return 0;
    }
    body = chain;
    const int ok = fetch_from_hosts(hosts, path);
    body = nullptr;
    return ok;
}

int qorl_http_fetch::fetch(const char *hosts, const char *path, const char *destination) {
    http_file_sink out(destination);
    return fetch_file(hosts, path, destination != nullptr ? &out : nullptr, nullptr);
}

int qorl_http_fetch::fetch_file(const char *hosts, const char *path, http_file_sink *to_file,
                                http_body_sink *first) {
    bytes_received = 0;
    progress_high = 0;
    attempts = 0;
    served_host = 0;
    if (to_file == nullptr) {
        report("Error in qorl_http_fetch::fetch(), no destination file, or a data callback "
               "as well.",
               msg_usage);
        outcome = download_failed;
        return 0;
    }
    file = to_file;
    stages = first != to_file ? first : nullptr;
    load_note(file->path.text);
    const int ok = fetch_from_hosts(hosts, path);
    file = nullptr;
    stages = nullptr;
    return ok;
}

// Attempts on one host until the file is whole, or until try_again says no more.
int qorl_http_fetch::fetch_attempts(const char *host, const char *path) {
    int waits = 0;
    int64_t best = resume_at; // the furthest the file got: new bytes are bytes past it
    for (int on_host = 1; on_host <= max_attempts; ++on_host) {
        ++attempts;
        const int64_t start = resume_at;
        if (fetch_following_redirects(host, path)) {
            if (note_path != nullptr)
                unlink(note_path);
            return 1;
        }
        if (!try_again(start, &best, &waits, on_host == max_attempts))
            return 0;
    }
    return 0;
}

// After a failed attempt that began with start bytes kept: what stays of the file, and
// whether another attempt follows (1, after its line and any wait) or the fetch ends (0).
int qorl_http_fetch::try_again(int64_t start, int64_t *best, int *waits, bool last) {
    const char *destination = file->path.text;
    const bool body_came = last_status == 200 || last_status == 206;
    if (outcome == download_stale_range) {
        // The server sent a piece of another version (it ignores If-Range): the part
        // belongs to no version it serves now, so the file starts over.
        discard_partial(destination);
        if (last || run_over())
            return 0;
        message("The server's answer does not continue the partial file, starting over.");
        return 1;
    }
    if (outcome == download_too_slow) {
        // Another host may finish it in time: the part stays for it to continue.
        if (body_came) {
            snprintf(resume_validator, sizeof resume_validator, "%s", last_validator);
            resume_at = resume_validator[0] != '\0' ? last_received : 0;
        }
        return 0;
    }
    if (outcome != download_cut && outcome != download_stalled) {
        // A refused range, a file too long, a disk error: these bytes are not trusted.
        // When no server answered at all, nothing spoke against them: they stay for the
        // next run with their note.
        if (!download_host_unusable(outcome) && (body_came || resume_at > 0))
            discard_partial(destination);
        return 0;
    }
    const int64_t kept = body_came ? last_received : start;
    const bool news = kept > *best;
    if (news)
        *best = kept;
    if (body_came) {
        snprintf(resume_validator, sizeof resume_validator, "%s", last_validator);
        resume_at = resume_validator[0] != '\0' ? kept : 0;
    }
    if (last || run_over())
        return 0;
    char line[160];
    if (news) {
        if (max_body_size > 0)
            snprintf(line, sizeof line, "Connection lost at %.1f %%, %s.",
                     double(kept) * 100 / double(max_body_size),
                     resume_at > 0 ? "resuming" : "starting over");
        else
            snprintf(line, sizeof line, "Connection lost after %lld bytes, %s.",
                     static_cast<long long>(kept), resume_at > 0 ? "resuming" : "starting over");
        message(line);
        return 1;
    }
    // No retry without progress where it would cost another stall limit, nor for a
    // server that gave nothing at all: a dead host costs one stall per file.
    if (outcome == download_stalled || *best == 0)
        return 0;
    const int wait = retry_waits_ms[*waits < 3 ? *waits : 3];
    ++*waits;
    if (run_deadline != nullptr && monotonic_ms() + wait >= run_deadline->deadline_ms())
        return 0; // the run ends before the next attempt could start
    snprintf(line, sizeof line, "No data received, trying again in %d s.", wait / 1000);
    message(line);
    sleep_milliseconds(wait);
    return 1;
}

// The hosts in order, the run's preferred one first: a host that fails in any way passes
// the fetch to the next (the file form after its attempts there), unless the run is over.
int qorl_http_fetch::fetch_from_hosts(const char *hosts, const char *path) {
    if (hosts == nullptr || path == nullptr) {
        report("Error in qorl_http_fetch::fetch(), NULL host or path.", msg_usage);
        outcome = download_failed;
        return 0;
    }
    http_host_list list;
    if (http_parse_hosts(hosts, &list) == 0) {
        report("Error in qorl_http_fetch::fetch(), no host name.", msg_usage);
        outcome = download_unresolved;
        return 0;
    }
    if (run_deadline != nullptr)
        http_prefer_host(&list, run_deadline->preferred_host());
    for (int i = 0; i < list.count; ++i) {
        const char *host = list.names[i];
        const char *next = i + 1 < list.count ? list.names[i + 1] : nullptr;
        served_host = i;
        host_follows = next != nullptr;
        failure.clear();
        if (body != nullptr)
            ++attempts;
        int ok =
            file != nullptr ? fetch_attempts(host, path) : fetch_following_redirects(host, path);
        if (ok && file != nullptr)
            ok = passes_check(host, next);
        if (ok) {
            // The rest of the run asks this host first: a dead one costs one wait per run.
            if (run_deadline != nullptr && list.count > 1)
                run_deadline->prefer_host(host);
            return 1;
        }
        failure.outcome = outcome;
        failure.status = last_status;
        failure.stall_ms = limits.stall_timeout_ms;
        // A host cut short by the run's deadline did not fail: no other host is tried.
        const bool last = next == nullptr || run_over();
        say_host_failed(host, path, last ? nullptr : next);
        if (last)
            return 0;
    }
    return 0;
}

int qorl_http_fetch::fetch_following_redirects(const char *host, const char *path) {
    http_target target;
    failure.clear();
    if (const char *why = http_parse_host_entry(host, port, &target)) {
        // Nothing is asked of a host the list does not name clearly; the next may serve.
        refuse_host(host, why, path, 0, false);
        outcome = download_unresolved;
        last_status = 0;
        last_received = 0;
        last_validator[0] = '\0';
        return 0;
    }
    target.path.assign(path);
    fixed_text visited[http_fetch_max_redirects + 1];
    for (int hop = 0;; ++hop) {
        if (run_over()) {
            // Nothing more is asked of any server once the run's time is up.
            outcome = download_stalled;
            last_status = 0;
            last_received = 0;
            last_validator[0] = '\0';
            return 0;
        }
        describe_target(target, &visited[hop]);
        qorl_http_downloader downloader;
        const int ok = attempt_hop(downloader, target);
        if (outcome == download_tls_refused)
            refuse_host(target.host, qorl_tls_refusal_text(downloader.socket.tls_refusal), path,
                        hop, downloader.socket.tls_refusal == tls_refusal_timed_out);
        if (ok || outcome != download_redirected) {
            if (hop > 0 && outcome == download_unresolved) {
                fixed_text line;
                line.assign("Redirect to host '");
                line.append(target.host);
                line.append("' that cannot be resolved, download failed.");
                keep_failure_line(line);
                line.assign("its redirect to '");
                line.append(target.host);
                line.append("' cannot be resolved");
                transfer_failed(path, line.text);
                outcome = download_failed;
            }
            return ok;
        }
        http_target next;
        if (!follow_redirect(downloader, target, visited, hop, &next, path))
            return 0;
        target.port = next.port;
        target.tls = next.tls;
        snprintf(target.host, sizeof target.host, "%s", next.host);
        target.path.assign(next.path.text);
    }
}

// One request to target through downloader, down this fetch's chain; its results are kept.
int qorl_http_fetch::attempt_hop(qorl_http_downloader &downloader, const http_target &target) {
    configure(downloader);
    if (file != nullptr && resume_at > 0) {
        downloader.resume_from = resume_at;
        snprintf(downloader.resume_validator, sizeof downloader.resume_validator, "%s",
                 resume_validator);
    }
    int ok = 0;
    if (downloader.set_connection(target.host, target.port, target.tls)) {
        // A server behind another port knows itself by name and port.
        fixed_text host_line;
        host_line.assign(target.host);
        if (target.port != (target.tls ? 443 : 80)) {
            char port_text[16];
            snprintf(port_text, sizeof port_text, ":%d", target.port);
            host_line.append(port_text);
        }
        current = &downloader;
        if (file != nullptr) {
            note_stage note(*this, stages != nullptr ? stages : file);
            ok = downloader.download_file(host_line.text, target.path.text, file, &note);
        } else {
            deadline_stage deadline(*this, body);
            ok = downloader.download_body(host_line.text, target.path.text, &deadline);
        }
        current = nullptr;
    } else {
        downloader.outcome = download_unresolved;
    }
    outcome = downloader.outcome;
    last_status = downloader.status_code;
    last_received = downloader.received_size;
    snprintf(last_validator, sizeof last_validator, "%s", downloader.validator);
    const int64_t start = last_status == 206 ? resume_at : 0;
    if ((last_status == 200 || last_status == 206) && last_received > start)
        bytes_received += last_received - start;
    return ok;
}

// Where a redirect from target leads, in *next (1); or 0 after the line that says why it is
// not followed (more hops than allowed, several places, an unusable location, a loop).
int qorl_http_fetch::follow_redirect(const qorl_http_downloader &downloader,
                                     const http_target &target, const fixed_text *visited, int hop,
                                     http_target *next, const char *path) {
    const char *why = nullptr;
    if (hop == http_fetch_max_redirects)
        why = "more than 5 redirects";
    else if (downloader.location_count > 1)
        why = "the redirect names more than one location";
    else
        why = http_follow_location(downloader.location, target, next);
    if (why == nullptr) {
        fixed_text place;
        describe_target(*next, &place);
        for (int i = 0; i <= hop && why == nullptr; ++i)
            if (strcmp(visited[i].text, place.text) == 0)
                why = "a redirect loop";
    }
    if (why == nullptr)
        return 1;
    fixed_text line;
    line.assign("Redirect from ");
    line.append(visited[hop].text);
    line.append(" refused: ");
    line.append(why);
    line.append(", download failed.");
    keep_failure_line(line);
    line.assign("redirect refused: ");
    line.append(why);
    transfer_failed(path, line.text);
    outcome = download_failed;
    return 0;
}
