// The server's list of update files: the manifest is inflated and parsed as it arrives.
#include "updater/remote_manifest.h"

#include "client/debug_log.h"
#include "http/http_fetch.h"
#include "updater/file_updater.h"
#include "updater/update_run.h"
#include "updater/update_signature.h"
#include "client/launcher_files.h"

#include <cstdio>
#include <cstring>
#include <ctime>

// The held signed list and the fetched list have one bound: the fetch stops at it first.
static_assert(size_t(remote_manifest_max_text) == max_signed_manifest_bytes,
              "one bound for the compressed list");

namespace {

constexpr int32_t inflate_window_size = 65536;
constexpr int gzip_or_zlib_window_bits = 15 + 32;

} // namespace

http_fetch_remote_manifest_data::http_fetch_remote_manifest_data()
    : head(nullptr), tail(&head), count(0), text_bytes(0), line_cut(0), cut_first(-1),
      refusal(nullptr), stream_open(0), stream_ended(0), progress_context(nullptr),
      progress_callback(nullptr), signature(nullptr) {
    line.clear();
    refusal_text.clear();
    memset(&stream, 0, sizeof stream);
}

http_fetch_remote_manifest_data::~http_fetch_remote_manifest_data() {
    end_inflate();
    free_records();
}

void http_fetch_remote_manifest_data::free_records() {
    free_manifest_list(head);
    patches.clear();
    head = nullptr;
    tail = &head;
    count = 0;
}

int http_fetch_remote_manifest_data::begin_inflate() {
    end_inflate();
    free_records();
    line.clear();
    text_bytes = 0;
    line_cut = 0;
    refusal = nullptr;
    stream_ended = 0;
    memset(&stream, 0, sizeof stream);
    stream.zalloc = Z_NULL;
    stream.zfree = Z_NULL;
    stream.opaque = Z_NULL;
    stream.next_in = Z_NULL;
    stream.avail_in = 0;
    if (inflateInit2(&stream, gzip_or_zlib_window_bits) != Z_OK)
        return 0;
    stream_open = 1;
    return 1;
}

void http_fetch_remote_manifest_data::end_inflate() {
    if (stream_open)
        inflateEnd(&stream);
    stream_open = 0;
}

int32_t http_fetch_remote_manifest_data::fetch(const char *host, const char *path) {
    http_run own(host);
    return fetch(own, nullptr, path);
}

int32_t http_fetch_remote_manifest_data::fetch(http_run &run, const http_host *host,
                                               const char *path) {
    if (!begin_inflate())
        return -1;
    if (signature != nullptr)
        signature->reset();
    // Only the bytes of a list that is then taken give the run time.
    if (http_run_deadline *deadline = run.deadline())
        deadline->drop_held();
    int ok;
    {
        // Mirrors and redirects as for the files; a list is never resumed.
        qorl_http_fetch fetcher;
        fetcher.request_headers = update_list_request_headers;
        fetcher.progress_callback = download_progress_callback;
        fetcher.user_data = this;
        http_callback_sink body(signature != nullptr ? hold_callback : download_data_callback,
                                this);
        // The compressed list is bounded like its text: bytes after the end of the stream
        // must not keep the download going either.
        fetcher.max_body_size = remote_manifest_max_text;
        ok = host != nullptr ? fetcher.fetch_body_from(run, *host, path, &body)
                             : fetcher.fetch_body(run, path, &body);
        transfer = fetcher.failure;
        transfer.outcome = fetcher.outcome;
        transfer.status = fetcher.last_status;
        transfer.stall_ms = fetcher.limits.stall_timeout_ms;
    }
    // A signed list is used only once its signature holds; then it is inflated as if it
    // had just arrived.
    if (ok && signature != nullptr)
        ok = signature->verify(run, host, path) &&
             download_data_callback(this, signature->held.data(),
                                    static_cast<int32_t>(signature->held.size()));
    end_inflate();
    if (!ok) {
        free_records();
        return -1;
    }
    // A transfer that ends inside the compressed stream is a truncated list, not a
    // shorter one: nothing of it is trusted.
    if (!stream_ended) {
        report_message("Error in http_fetch_remote_manifest_data::fetch(), compressed data "
                       "ended early.",
                       msg_runtime, module_updater);
        free_records();
        return -1;
    }
    return count;
}

// The list from one host; a signature file that is not the list's fetches the pair once more.
int32_t http_fetch_remote_manifest_data::fetch_from_host(http_run &run, const http_host *host,
                                                         const char *path) {
    const int32_t records = fetch(run, host, path);
    if (records >= 0 || signature == nullptr || !signature->mismatch)
        return records;
    signature->second_look = 1;
    const int32_t again = fetch(run, host, path);
    signature->second_look = 0;
    return again;
}

// The line that ends a fetch no host passed: the last host's reason, as for a single host.
void http_fetch_remote_manifest_data::say_failure(const update_run &run,
                                                  const fixed_text &checked) {
    const char *manifest_name = run.paths.remote_manifest_name;
    // A host refused, or a redirect refused, says why in its own line.
    if (transfer.outcome != download_complete && transfer.line.length > 0)
        run.say(transfer.line.text);
    if (checked.length > 0) {
        run.say(checked.text);
        return;
    }
    if (refusal != nullptr)
        run.say(refusal);
    if (signature != nullptr && signature->failure.length > 0) {
        run.say(signature->failure.text);
        return;
    }
    fixed_text text;
    text.assign("Error fetching update file '");
    text.append(manifest_name);
    text.append("' from remote server, aborting update.");
    run.say(text.text);
}

// The line that leaves host from for to: how the transfer failed, or which check refused
// the list (its console line without the end that would abort the update).
void http_fetch_remote_manifest_data::say_move(const update_run &run, const char *from,
                                               const char *path, const char *to,
                                               const fixed_text &checked) {
    fixed_text line;
    const bool signature_failed = signature != nullptr && signature->failure.length > 0;
    if (signature_failed && signature->fetch_outcome != download_complete) {
        fixed_text signature_path;
        signature_path.assign(path);
        signature_path.append(remote_signature_suffix);
        http_failure_move_line(signature->fetch_outcome, signature->fetch_status,
                               signature->fetch_stall_ms, from, signature_path.text, to, &line);
        run.say(line.text);
        return;
    }
    const bool transfer_failed = !signature_failed && refusal == nullptr && checked.length == 0 &&
                                 transfer.outcome != download_complete &&
                                 !(transfer.outcome == download_failed && transfer.status == 200);
    if (transfer_failed) {
        transfer.move_line(from, path, to, &line);
        run.say(line.text);
        return;
    }
    const char *why = checked.length > 0   ? checked.text
                      : signature_failed   ? signature->failure.text
                      : refusal != nullptr ? refusal
                                           : "not a complete list in the list format";
    fixed_text reason;
    reason.assign(why);
    constexpr char ending[] = ", aborting update.";
    const int32_t end = reason.length - int32_t(sizeof ending - 1);
    if (end > 0 && strcmp(reason.text + end, ending) == 0)
        reason.text[reason.length = end] = '\0';
    else if (reason.length > 0 && reason.text[reason.length - 1] == '.')
        reason.text[--reason.length] = '\0';
    http_host_move_line(host_move_list_checks, from, reason.text, to, &line);
    run.say(line.text);
}

// A host's turn in the run's mirror loop: the list from that host, and from it alone its
// signature file; then the checks a signed list must pass before it is taken.
class http_fetch_remote_manifest_data::list_attempt : public http_host_attempt {
  public:
    list_attempt(http_fetch_remote_manifest_data &owner, update_run &of, const char *asked)
        : list(owner), run(of), path(asked) {
        checked.clear();
    }
    int try_host(const http_host &host, const http_host *) override {
        const int32_t records = list.fetch_from_host(run.net, &host, path);
        checked.clear();
        const bool passed = records >= 0 && judged();
        if (records >= 0 && run.verbose) {
            char text[64];
            snprintf(text, sizeof text, "Retrieved %d records from remote server.",
                     static_cast<int>(records));
            run.say(text);
        }
        if (!passed) {
            list.free_records();
            return 0;
        }
        // The list is taken: now its bytes and its signature's give the run their time.
        if (http_run_deadline *deadline = run.net.deadline())
            deadline->accept_held();
        return 1;
    }
    void host_failed(const http_host &host, const http_host *next) override {
        if (next == nullptr)
            list.say_failure(run, checked);
        else
            list.say_move(run, host.entry, path, next->entry, checked);
    }
    // A verified list is used only when its serial is not below the one accepted before, its
    // bytes are the accepted ones when the serial is the same, and it has not expired; the
    // player sees that all of them held, or (from the loop) which one refused it.
    bool judged() {
        const signed_manifest_check *signature = list.signature;
        if (signature == nullptr || signature != list.own_signature.get())
            return true;
        const char *name = run.paths.remote_manifest_name;
        if (!judge_accepted_list(signature->metadata, signature->list_hash, name,
                                 run.paths.destination_directory,
                                 static_cast<int64_t>(time(nullptr)), &list.accepted, &checked))
            return false;
        char text[96];
        snprintf(text, sizeof text, "' signature verified (key %d), serial %llu.",
                 static_cast<int>(signature->signer + 1),
                 static_cast<unsigned long long>(signature->metadata.serial));
        fixed_text line;
        line.assign("Update file '");
        line.append(name);
        line.append(text);
        run.say(line.text);
        return true;
    }

    fixed_text checked; // the line of the check that refused the last list, or empty

  private:
    http_fetch_remote_manifest_data &list;
    update_run &run;
    const char *path;
};

int32_t http_fetch_remote_manifest_data::fetch_update_list(update_run &run) {
    fixed_text path;
    path.clear();
    path.append(run.paths.remote_directory);
    path.append("/");
    path.append(run.paths.remote_manifest_name);
    accepted.save = 0;
    if (run.signed_lists()) {
        own_signature = std::make_unique<signed_manifest_check>();
        own_signature->use_keys(run.keys, run.key_count);
        signature = own_signature.get();
    }
    list_attempt attempt(*this, run, path.text);
    int32_t records = -1;
    if (run.net.host_count() == 0) {
        // No host names: the fetch itself says so, then the list's line.
        fetch(run.net, nullptr, path.text);
        free_records();
        say_failure(run, attempt.checked);
    } else if (run.net.each_host(attempt)) {
        records = count;
    }
    if (http_run_deadline *deadline = run.net.deadline())
        deadline->drop_held();
    return records;
}

// Refuses the whole list: the records go, and the reason is kept for the user's line.
int http_fetch_remote_manifest_data::refuse(const char *report, const char *reason) {
    report_message(report, msg_data_content, module_updater);
    refusal = reason;
    free_records();
    line.clear();
    line_cut = 0;
    return 0;
}

int http_fetch_remote_manifest_data::accept_text(const unsigned char *bytes, int32_t length) {
    text_bytes += length;
    if (text_bytes > remote_manifest_max_text)
        return refuse("Error in http_fetch_remote_manifest_data::accept_text(), the list is "
                      "larger than 64 MiB.",
                      "The server's update list is larger than 64 MiB, refused.");
    for (int32_t i = 0; i < length; ++i) {
        const char c = static_cast<char>(bytes[i]);
        if (c != '\n') {
            if (line.has_room()) {
                line.append_char(c);
                continue;
            }
            // What the line begins with past its blanks (as the parser reads it, up to a NUL)
            // decides what cutting it costs.
            if (!line_cut) {
                const char *first = line.text + strspn(line.text, " \t");
                cut_first = *first != '\0' || first != line.text + line.length
                                ? static_cast<unsigned char>(*first)
                                : -1;
            }
            if (cut_first == -1 && c != ' ' && c != '\t')
                cut_first = static_cast<unsigned char>(c);
            line_cut = 1;
            continue;
        }
        // A cut comment or a cut line of blanks is harmless; a cut record would name another
        // file.
        manifest_entry *record = nullptr;
        if ((line_cut && cut_first > 0 && cut_first != '#') ||
            !parse_manifest_line("downloaded data", line.text, &record)) {
            if (line_cut)
                report_message("Error in http_fetch_remote_manifest_data::accept_text(), line "
                               "too long.",
                               msg_data_content, module_updater);
            free_records();
            line.clear();
            line_cut = 0;
            return 0;
        }
        if (record == nullptr && signature != nullptr)
            read_update_metadata_line(line.text, &signature->metadata);
        if (record == nullptr)
            patches.read_line(line.text);
        line.clear();
        line_cut = 0;
        if (record != nullptr && record->size < 0) {
            // A negative size would lift the bound on the file's download.
            refusal_text.assign("The server's update list gives file '");
            append_printable(&refusal_text, record->name);
            refusal_text.append("' a negative size, refused.");
            free_manifest_entry(record);
            return refuse("Error in http_fetch_remote_manifest_data::accept_text(), a record "
                          "has a negative size.",
                          refusal_text.text);
        }
        if (record != nullptr) {
            if (count >= remote_manifest_max_records) {
                free_manifest_entry(record);
                return refuse("Error in http_fetch_remote_manifest_data::accept_text(), the list "
                              "holds more than 1000000 records.",
                              "The server's update list holds more than 1000000 records, "
                              "refused.");
            }
            *tail = record;
            tail = &record->next;
            ++count;
        }
    }
    return 1;
}

int http_fetch_remote_manifest_data::finish_text() {
    if (line.length == 0)
        return 1;
    const unsigned char line_feed = '\n';
    return accept_text(&line_feed, 1);
}

int http_fetch_remote_manifest_data::download_data_callback(void *user_data,
                                                            const unsigned char *bytes,
                                                            int32_t length) {
    auto *self = static_cast<http_fetch_remote_manifest_data *>(user_data);
    if (self->stream_ended || length <= 0)
        return 1; // bytes after the end of the compressed stream are ignored
    self->stream.next_in = const_cast<Bytef *>(bytes);
    self->stream.avail_in = static_cast<uInt>(length);
    unsigned char window[inflate_window_size];
    for (;;) {
        self->stream.next_out = window;
        self->stream.avail_out = inflate_window_size;
        const int result = inflate(&self->stream, Z_NO_FLUSH);
        if (result == Z_BUF_ERROR)
            return 1; // the chunk is used up
        if (result != Z_OK && result != Z_STREAM_END) {
            report_message("Error in http_fetch_remote_manifest_data::download_data_callback(), "
                           "ZLip inflate failed?",
                           msg_runtime, module_updater);
            return 0;
        }
        const int32_t produced = inflate_window_size - static_cast<int32_t>(self->stream.avail_out);
        if (produced > 0 && !self->accept_text(window, produced))
            return 0;
        if (result == Z_STREAM_END) {
            // The text is complete: a last line without a line feed counts too.
            self->stream_ended = 1;
            return self->finish_text();
        }
    }
}

int http_fetch_remote_manifest_data::hold_callback(void *user_data, const unsigned char *bytes,
                                                   int32_t length) {
    return static_cast<http_fetch_remote_manifest_data *>(user_data)->signature->hold(bytes,
                                                                                      length);
}

void http_fetch_remote_manifest_data::download_progress_callback(void *user_data, int32_t received,
                                                                 int32_t expected) {
    auto *self = static_cast<http_fetch_remote_manifest_data *>(user_data);
    if (self->progress_callback != nullptr)
        self->progress_callback(self->progress_context, received, expected);
}
