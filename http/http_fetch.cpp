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

} // namespace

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
    {host_move_lookup_silent, "could not be looked up within ", " s"},
    {host_move_proxy, "cannot be reached: ", ""},
};
static_assert(sizeof host_move_texts / sizeof host_move_texts[0] == host_move_proxy + 1,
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
    } else if (outcome == download_lookup_silent) {
        why = host_move_lookup_silent;
        snprintf(detail, sizeof detail, "%d", (stall_ms + 999) / 1000); // never "0 s"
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
      request_headers(nullptr), check_callback(nullptr), check_context(nullptr),
      outcome(download_failed), bytes_received(0), attempts(0), last_status(0), file(nullptr),
      stages(nullptr), body(nullptr), run(nullptr), host_follows(false), resume_at(0),
      current(nullptr), last_received(0), progress_high(0) {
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
        if (http_run_deadline *deadline = fetch.run->deadline())
            deadline->hold_bytes(count);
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

// "Host 'NAME'" + said + why + "." for the line of a host no other follows; at a later hop
// the move line says the redirect to it failed (redirect: the same words for the redirect).
// 1 when the failure was at the first hop (the caller sets the move), 0 after a redirect.
int qorl_http_fetch::host_failed_before_request(const char *host, const char *said,
                                                const char *redirect, const char *why,
                                                const char *path, int hop) {
    failure.line.assign("Host '");
    failure.line.append(host);
    failure.line.append(said);
    failure.line.append(why);
    failure.line.append(".");
    if (hop == 0)
        return 1;
    // The host in the move line is the one asked; the failed one is where it sent us.
    fixed_text how;
    how.assign("its redirect to '");
    how.append(host);
    how.append(redirect);
    how.append(why);
    transfer_failed(path, how.text);
    return 0;
}

void qorl_http_fetch::refuse_host(const char *host, const char *why, const char *path, int hop,
                                  bool silent) {
    if (!host_failed_before_request(host, "' refused - ", "' was refused - ", why, path, hop))
        return;
    if (silent) {
        char seconds[16];
        snprintf(seconds, sizeof seconds, "%d", (limits.stall_timeout_ms + 999) / 1000);
        failure.move = host_move_silent;
        failure.detail.assign(seconds);
    } else {
        failure.move = host_move_refused;
        failure.detail.assign(why);
    }
}

void qorl_http_fetch::proxy_failed(const char *host, const char *why, const char *path, int hop) {
    if (!host_failed_before_request(host, "' cannot be reached: ", "' cannot be reached: ", why,
                                    path, hop))
        return;
    failure.move = host_move_proxy;
    failure.detail.assign(why);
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

int qorl_http_fetch::passes_check(const http_host &host, const http_host *next) {
    if (check_callback == nullptr || check_callback(check_context))
        return 1;
    // Wrong bytes are that host's failure: they go, and the run asks it first no more.
    outcome = download_mismatch;
    discard_partial(file->path.text);
    run->leave(host, next);
    return 0;
}

void qorl_http_fetch::configure(qorl_http_downloader &downloader) {
    downloader.max_body_size = max_body_size;
    downloader.limits = limits;
    downloader.request_headers = request_headers;
    // The downloader holds every wait, the connect's included, to the run's deadline.
    const http_run_deadline *deadline = run->deadline();
    if (deadline != nullptr)
        downloader.deadline_ms = deadline->deadline_ms();
    // A file that cannot be whole in time at its host's pace is better asked of the next.
    if (deadline != nullptr && file != nullptr && host_follows)
        downloader.finish_by_ms = deadline->deadline_ms();
    // A cut file's bytes stay for a resume (the callback form has no file to keep).
    downloader.keep_cut_body = 1;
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
    durable_file note;
    const bool written = durable_side_path(note_path, &side) &&
                         note.begin(note_path, side.text, 0666) &&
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
    return run->over();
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

int qorl_http_fetch::fetch_body(http_run &with, const char *path, http_body_sink *chain) {
    return fetch_body_through(with, nullptr, path, chain);
}

int qorl_http_fetch::fetch_body_from(http_run &with, const http_host &host, const char *path,
                                     http_body_sink *chain) {
    return fetch_body_through(with, &host, path, chain);
}

int qorl_http_fetch::fetch_body_through(http_run &with, const http_host *only, const char *path,
                                        http_body_sink *chain) {
    bytes_received = 0;
    progress_high = 0;
    attempts = 0;
    resume_at = 0;
    if (chain == nullptr) {
        report("Error in qorl_http_fetch::fetch_body_through(), no data callback.", msg_usage);
        outcome = download_failed;
        return 0;
    }
    body = chain;
    const int ok = fetch_from_hosts(with, only, path);
    body = nullptr;
    return ok;
}

int qorl_http_fetch::fetch(http_run &with, const char *path, const char *destination) {
    http_file_sink out(destination);
    return fetch_file(with, path, destination != nullptr ? &out : nullptr, nullptr);
}

int qorl_http_fetch::fetch_file(http_run &with, const char *path, http_file_sink *to_file,
                                http_body_sink *first) {
    bytes_received = 0;
    progress_high = 0;
    attempts = 0;
    if (to_file == nullptr) {
        report("Error in qorl_http_fetch::fetch_file(), no destination file, or a data callback "
               "as well.",
               msg_usage);
        outcome = download_failed;
        return 0;
    }
    if (!to_file->path.has_room()) {
        // A cut name is another file's: neither its note nor its bytes are touched.
        report_path_too_long("qorl_http_fetch::fetch_file", to_file->path.text, nullptr);
        outcome = download_failed;
        return 0;
    }
    file = to_file;
    stages = first != to_file ? first : nullptr;
    load_note(file->path.text);
    const int ok = fetch_from_hosts(with, nullptr, path);
    file = nullptr;
    stages = nullptr;
    return ok;
}

int qorl_http_fetch::fetch_body(const char *hosts, const char *path, http_body_sink *chain) {
    http_run own(hosts, port);
    return fetch_body(own, path, chain);
}

int qorl_http_fetch::fetch_file(const char *hosts, const char *path, http_file_sink *to_file,
                                http_body_sink *first) {
    http_run own(hosts, port);
    return fetch_file(own, path, to_file, first);
}

int qorl_http_fetch::fetch(const char *hosts, const char *path, const char *destination) {
    http_run own(hosts, port);
    return fetch(own, path, destination);
}

// Attempts on one host until the file is whole, or until try_again says no more.
int qorl_http_fetch::fetch_attempts(const http_host &host, const char *path) {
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
    const http_run_deadline *deadline = run->deadline();
    if (deadline != nullptr && monotonic_ms() + wait >= deadline->deadline_ms())
        return 0; // the run ends before the next attempt could start
    snprintf(line, sizeof line, "No data received, trying again in %d s.", wait / 1000);
    message(line);
    sleep_milliseconds(wait);
    return 1;
}

// A host's turn in the run's mirror loop, for one fetch of path.
class qorl_http_fetch::host_attempt : public http_host_attempt {
  public:
    host_attempt(qorl_http_fetch &owner, const char *asked) : fetch(owner), path(asked) {}
    int try_host(const http_host &host, const http_host *next) override {
        return fetch.try_host(host, next, path);
    }
    void host_failed(const http_host &host, const http_host *next) override {
        fetch.failure.outcome = fetch.outcome;
        fetch.failure.status = fetch.last_status;
        fetch.failure.stall_ms = fetch.limits.stall_timeout_ms;
        fetch.say_host_failed(host.entry, path, next != nullptr ? next->entry : nullptr);
    }

  private:
    qorl_http_fetch &fetch;
    const char *path;
};

int qorl_http_fetch::try_host(const http_host &host, const http_host *next, const char *path) {
    host_follows = next != nullptr;
    failure.clear();
    if (body != nullptr)
        ++attempts;
    const int ok =
        file != nullptr ? fetch_attempts(host, path) : fetch_following_redirects(host, path);
    return ok && file != nullptr ? passes_check(host, next) : ok;
}

// The run's hosts through its mirror loop (or only the one given): a host that fails in any
// way passes the fetch to the next (the file form after its attempts there), unless the run
// is over.
int qorl_http_fetch::fetch_from_hosts(http_run &with, const http_host *only, const char *path) {
    if (!with.listed() || path == nullptr) {
        report("Error in qorl_http_fetch::fetch_from_hosts(), NULL host or path.", msg_usage);
        outcome = download_failed;
        return 0;
    }
    if (with.host_count() == 0) {
        report("Error in qorl_http_fetch::fetch_from_hosts(), no host name.", msg_usage);
        outcome = download_unresolved;
        return 0;
    }
    run = &with;
    host_attempt attempt(*this, path);
    int ok = 0;
    if (only == nullptr) {
        ok = with.each_host(attempt);
    } else {
        ok = attempt.try_host(*only, nullptr);
        if (!ok)
            attempt.host_failed(*only, nullptr);
    }
    run = nullptr;
    return ok;
}

int qorl_http_fetch::fetch_following_redirects(const http_host &host, const char *path) {
    failure.clear();
    if (host.refusal != nullptr) {
        // Nothing is asked of a host the list does not name clearly; the next may serve.
        refuse_host(host.entry, host.refusal, path, 0, false);
        outcome = download_unresolved;
        last_status = 0;
        last_received = 0;
        last_validator[0] = '\0';
        return 0;
    }
    http_target target = host.target;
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
        http_describe_target(target, &visited[hop]);
        qorl_http_downloader downloader;
        const int ok = attempt_hop(downloader, target);
        if (outcome == download_tls_refused)
            refuse_host(target.host, qorl_tls_refusal_text(downloader.socket.tls_refusal), path,
                        hop, downloader.socket.tls_refusal == tls_refusal_timed_out);
        if (outcome == download_proxy_refused)
            proxy_failed(target.host, downloader.proxy_failure, path, hop);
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
    // The run's proxy rules for this host, each hop its own: a redirect to another host may
    // go another way.
    const char *proxy_refusal = nullptr;
    downloader.proxy = run->proxies.for_target(target.tls, target.host, &proxy_refusal);
    fixed_text request_path;
    request_path.assign(target.path.text);
    // Through an http:// proxy a plain request names the whole place it asks for.
    if (downloader.proxy != nullptr && downloader.proxy->kind == proxy_kind_http && !target.tls)
        http_proxy_absolute_target(target.host, target.port, target.path.text, &request_path);
    if (proxy_refusal != nullptr) {
        snprintf(downloader.proxy_failure, sizeof downloader.proxy_failure, "%s", proxy_refusal);
        downloader.outcome = download_proxy_refused;
    } else if (!request_path.has_room()) {
        downloader.outcome = download_failed;
    } else if (downloader.set_target(target.host, target.port, target.tls)) {
        // A server behind another port knows itself by name and port.
        fixed_text host_line;
        http_host_line(target, &host_line);
        current = &downloader;
        if (file != nullptr) {
            note_stage note(*this, stages != nullptr ? stages : file);
            ok = downloader.download_file(host_line.text, request_path.text, file, &note);
        } else {
            deadline_stage deadline(*this, body);
            ok = downloader.download_body(host_line.text, request_path.text, &deadline);
        }
        current = nullptr;
    } else {
        downloader.outcome = download_unresolved;
    }
    // A 407 to a plain request comes from the proxy, not from the host: the proxy refused.
    if (downloader.proxy != nullptr && downloader.proxy->kind == proxy_kind_http && !target.tls &&
        downloader.status_code == 407) {
        fixed_text name;
        http_describe_proxy(*downloader.proxy, &name);
        snprintf(downloader.proxy_failure, sizeof downloader.proxy_failure,
                 "proxy '%.300s' answered 407 (credentials needed or refused)", name.text);
        downloader.outcome = download_proxy_refused;
        downloader.status_code = 0;
    }
    outcome = downloader.outcome;
    last_status = downloader.status_code;
    if (last_status != 0)
        run->answered = 1;
    else if (download_host_unusable(outcome) && outcome != download_server_error)
        run->reach_failure = outcome;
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
        http_describe_target(*next, &place);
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
