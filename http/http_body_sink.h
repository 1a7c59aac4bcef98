// Where a response body goes: a chain of stages, each passing the bytes on, ending in a sink.
#pragma once

#include "client/fixed_text.h"
#include "util/sha256_worker.h"

#include <cstdint>
#include <cstdio>

// How a body ended, told once to every stage that saw it begin.
enum http_body_verdict : int {
    http_body_complete = 0, // every byte arrived and was written
    http_body_failed = 1,   // refused or broken: what was written is not to be trusted
    http_body_cut = 2,      // the body ended early: what was written may be resumed
};

// One link of a body chain. The downloader calls begin once the response head is accepted,
// then kept (a resumed file only), then write for each run of body bytes, then end. Each
// call goes down the chain in order: a stage does its part and passes the call on to next.
// The base class only passes on; a link without next takes everything and stops nothing.
class http_body_sink {
  public:
    explicit http_body_sink(http_body_sink *next_link = nullptr) : next(next_link) {}
    virtual ~http_body_sink() = default;
    http_body_sink(const http_body_sink &) = delete;
    http_body_sink &operator=(const http_body_sink &) = delete;

    // The head is accepted and the body follows. offset is where its first byte lands in the
    // file: 0 starts the file afresh, a resumed body starts at the size kept from before
    // (whose bytes then come through kept first, when a stage wants them). Non-zero to go on,
    // 0 to stop: the download then fails before any body byte is taken.
    virtual int begin(int64_t offset);
    // Bytes already in the file from an earlier attempt, in file order from its first byte,
    // after begin and before the first write. Only passed when wants_kept says a stage looks
    // at them. Non-zero to go on, 0 to stop.
    virtual int kept(const unsigned char *bytes, int32_t count);
    // The next count (> 0) body bytes, straight from the receive buffer: valid only during
    // the call. Non-zero to go on, 0 to stop the download at once.
    virtual int write(const unsigned char *bytes, int32_t count);
    // The body ended with verdict; called once, also when begin or a write stopped it.
    // Passed on in any case. 1 when this stage and those after it finished their part (the
    // file closed), 0 when one could not: a complete body then fails after all.
    virtual int end(http_body_verdict verdict);
    // 1 when this stage or one after it looks at the kept bytes, 0 when none does (they are
    // then not read back at all).
    virtual int wants_kept() const;

    http_body_sink *next; // the link after this one; null ends the chain
};

// The callback form's end: a function that takes each run of body bytes.
// Returns non-zero to go on, 0 to stop the download.
typedef int (*http_body_callback)(void *context, const unsigned char *bytes, int32_t count);

// Hands each write to callback(context, ...); the end of a chain.
class http_callback_sink : public http_body_sink {
  public:
    http_callback_sink(http_body_callback callback, void *context);
    int write(const unsigned char *bytes, int32_t count) override;

  private:
    http_body_callback callback;
    void *context;
};

// Hashes every byte of the file once, in file order: the kept part of a resumed file, then
// the body. Starts over at each begin, so a file that starts over is hashed from its start.
// The hash runs on a second thread beside the writes (each run of bytes is copied to it), so
// a hashed download takes about as long as one that is not.
class http_sha256_stage : public http_body_sink {
  public:
    explicit http_sha256_stage(http_body_sink *next_link) : http_body_sink(next_link) {}
    int begin(int64_t offset) override;
    int kept(const unsigned char *bytes, int32_t count) override;
    int write(const unsigned char *bytes, int32_t count) override;
    int wants_kept() const override { return 1; }
    // Ends the digest of the bytes seen since the last begin into hex (64 lowercase digits
    // and a NUL). 1 on success, 0 (hex empty) when no digest ran or a step failed.
    int finish_hex(char hex[65]);

  private:
    sha256_worker digest;
};

// The file the body is written to; the end of a file chain. The downloader decides when
// the file is made or continued; writes go from the receive buffer to the file unbuffered,
// one system call each.
class http_file_sink : public http_body_sink {
  public:
    // path is copied; one too long for a fixed_text is kept marked overflowed, and create()
    // and resume() then refuse it (said on the log) rather than open a cut name.
    explicit http_file_sink(const char *path);
    ~http_file_sink() override; // closes the file

    // Creates or truncates the file (no link followed). 1 when it is open, 0 otherwise.
    int create();
    // Opens the file (no link followed) to continue after its first kept_size bytes: it
    // must hold at least that many, and anything past them is cut off. 1 when it is open
    // there, 0 otherwise (nothing left open).
    int resume(int64_t kept_size);
    // Reads the kept part back and hands it, block by block, to first->kept (first: the
    // chain's first stage, whose links lead to this file). 1 when every byte was passed,
    // 0 when a read failed or a stage stopped.
    int replay(http_body_sink *first);
    // Writes the bytes; a short write is reported and stops the download.
    int write(const unsigned char *bytes, int32_t count) override;
    // Closes the file. 0 when a complete body's file could not be closed (reported).
    int end(http_body_verdict verdict) override;
    // The kept bytes are in the file already.
    int kept(const unsigned char *bytes, int32_t count) override;
    int wants_kept() const override { return 0; }
    // Puts the bytes written so far on the disk (their data and the file's size). 1 when they
    // are there, 0 when the file is not open or the sync failed.
    int sync();
    // Closes the file if it is open; harmless otherwise. 0 when the close failed.
    int close();
    int is_open() const { return file != nullptr; }

    fixed_text path;

  private:
    // 1 when path was kept whole; 0 after the line saying it is too long.
    int path_fits(const char *function) const;

    FILE *file;
    int64_t kept_size; // bytes of a resumed file before its body
};
