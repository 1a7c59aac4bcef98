// SHA-256 on a second thread, fed through a ring of copied bytes.
#include "util/sha256_worker.h"

#include <cstring>
#include <new>

sha256_worker::sha256_worker() {
    // With nothrow, a failed allocation leaves ring null and no thread is started, so add hashes
    // on the caller's thread.
    ring.reset(new (std::nothrow) unsigned char[ring_bytes]);
    if (!ring)
        return;
    try {
        worker = std::thread([this] { run(); });
    } catch (...) {
        // no thread to be had: add hashes on the caller's thread
    }
}

sha256_worker::~sha256_worker() {
    stop();
}

void sha256_worker::stop() {
    if (!worker.joinable())
        return;
    {
        std::lock_guard<std::mutex> hold(lock);
        // over is set under the lock so that run's wait cannot miss it between testing its
        // condition and sleeping.
        over = true;
    }
    moved.notify_all();
    worker.join();
}

// Hashes whatever lies between consumed and produced, a contiguous run at a time, outside
// the lock; the caller only writes where the thread has already been.
void sha256_worker::run() {
    std::unique_lock<std::mutex> hold(lock);
    for (;;) {
        moved.wait(hold, [this] { return produced > consumed || over; });
        // over is tested before pending bytes, so bytes still in the ring when the object is
        // destroyed are never hashed.
        if (over)
            return;
        // Example: with the ring of 1048576 bytes, consumed 1048000 and produced 1048676, at is
        // 1048000 and length is cut to 576, the run up to the ring's end; the other 100 bytes wrap
        // to offset 0 and are taken next round.
        const size_t at = size_t(consumed % ring_bytes);
        size_t length = size_t(produced - consumed);
        if (length > ring_bytes - at)
            length = ring_bytes - at;
        // The lock is dropped while hashing so add can keep copying; add writes only outside
        // [consumed, produced), so the bytes being hashed do not change.
        hold.unlock();
        const bool ok = hash.add(ring.get() + at, length) == 1;
        hold.lock();
        hashed_ok = hashed_ok && ok;
        consumed += length;
        moved.notify_all();
    }
}

void sha256_worker::drain() {
    if (!worker.joinable())
        return;
    std::unique_lock<std::mutex> hold(lock);
    // Without a thread nothing is ever pending, so there is nothing to wait for.
    moved.wait(hold, [this] { return consumed == produced; });
}

int sha256_worker::begin() {
    drain();
    std::lock_guard<std::mutex> hold(lock);
    // The counters restart only after drain, so the thread is idle and never sees produced below
    // consumed.
    produced = consumed = 0;
    hashed_ok = true;
    running = hash.begin() == 1;
    return running ? 1 : 0;
}

int sha256_worker::add(const void *bytes, size_t count) {
    if (!running)
        return 0;
    if (!worker.joinable()) {
        running = hash.add(bytes, count) == 1;
        return running ? 1 : 0;
    }
    const auto *from = static_cast<const unsigned char *>(bytes);
    while (count > 0) {
        size_t at, room;
        {
            std::unique_lock<std::mutex> hold(lock);
            // produced - consumed is the number of bytes not yet hashed; it never exceeds
            // ring_bytes.
            moved.wait(hold, [this] { return produced - consumed < ring_bytes; });
            at = size_t(produced % ring_bytes);
            room = ring_bytes - size_t(produced - consumed);
        }
        size_t piece = count < room ? count : room;
        // The piece is bounded by the free room and by the ring's end, so one memcpy never wraps
        // around.
        if (piece > ring_bytes - at)
            piece = ring_bytes - at;
        // The copy runs outside the lock: this free range is not read by the thread until produced
        // is advanced below.
        memcpy(ring.get() + at, from, piece);
        {
            std::lock_guard<std::mutex> hold(lock);
            produced += piece;
        }
        moved.notify_all();
        from += piece;
        count -= piece;
    }
    return 1;
}

int sha256_worker::finish_hex(char hex[65]) {
    hex[0] = '\0';
    drain();
    bool ok;
    {
        std::lock_guard<std::mutex> hold(lock);
        ok = running && hashed_ok;
    }
    running = false;
    if (!ok) {
        // The stream's digest is ended even on failure so the next begin starts fresh; hex is
        // cleared again afterwards.
        hash.finish_hex(hex); // ends the digest either way
        hex[0] = '\0';
        return 0;
    }
    return hash.finish_hex(hex);
}
