// SHA-256 computed on a second thread beside the caller's work: the bytes are copied into a
// ring and hashed there, so a download pays for a copy instead of the hash.
#pragma once

#include "util/sha256_stream.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

// Use: begin, add each piece, finish_hex; begin again for another text. One caller thread.
// Where no thread can be had, the pieces are hashed on the caller's thread as they come.
class sha256_worker {
  public:
    sha256_worker();
    // Ends the thread; a digest in progress is abandoned.
    ~sha256_worker();
    sha256_worker(const sha256_worker &) = delete;
    sha256_worker &operator=(const sha256_worker &) = delete;

    // Starts a new digest, after the thread has finished with any earlier pieces.
    // 1 on success, 0 when OpenSSL could not set one up.
    int begin();
    // Hands bytes over (copied: the caller may reuse them at once), waiting only while the
    // ring is full. 1 on success, 0 when no digest is running or a step failed.
    int add(const void *bytes, size_t count);
    // Waits for every piece to be hashed, then writes the 64 lowercase hex digits and a NUL
    // into hex. 1 on success, 0 (hex then empty) when no digest ran or a step failed.
    int finish_hex(char hex[65]);

    // The ring's size: how far the caller may run ahead of the hash.
    static constexpr size_t ring_bytes = size_t(1) << 20;

  private:
    void run();
    void drain();
    void stop();

    sha256_stream hash;
    std::unique_ptr<unsigned char[]> ring;
    std::thread worker;
    std::mutex lock;
    std::condition_variable moved; // more bytes to hash, room in the ring, or the end
    uint64_t produced = 0;         // under lock: bytes handed over since begin
    uint64_t consumed = 0;         // under lock: bytes hashed since begin
    bool over = false;             // under lock: the thread is to end
    bool hashed_ok = true;         // the thread's own while bytes are pending
    bool running = false;          // begin succeeded
};
