// The SHA-256 worker: the same digest as the plain stream for any split of the bytes, across
// the ring's wrap and past its size, and a new begin forgets what came before.
#include "util/sha256_worker.h"

#include "tests/support/files.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

std::string random_bytes(size_t size, unsigned seed) {
    std::mt19937 generate(seed);
    std::string bytes(size, '\0');
    for (char &c : bytes)
        c = char(generate());
    return bytes;
}

std::string worker_hash(sha256_worker &worker, const std::string &bytes, size_t piece) {
    EXPECT_EQ(worker.begin(), 1);
    for (size_t at = 0; at < bytes.size(); at += piece) {
        const size_t n = bytes.size() - at < piece ? bytes.size() - at : piece;
        EXPECT_EQ(worker.add(bytes.data() + at, n), 1);
    }
    char hex[65];
    EXPECT_EQ(worker.finish_hex(hex), 1);
    return hex;
}

TEST(Sha256Worker, SameDigestForEverySplit) {
    const size_t ring = sha256_worker::ring_bytes;
    struct row {
        size_t size, piece;
    };
    const row rows[] = {
        {0, 1},
        {1, 1},
        {65536, 65536},
        {ring, 65536},
        {ring + 1, 7919},
        {3 * ring + 5, ring},
        {2 * ring, ring + 3},
        {5 * ring / 2, 65536},
    };
    sha256_worker worker; // one worker for every row: each begin starts afresh
    for (const row &r : rows) {
        SCOPED_TRACE(std::to_string(r.size) + " bytes in pieces of " + std::to_string(r.piece));
        const std::string bytes = random_bytes(r.size, unsigned(r.size));
        EXPECT_EQ(worker_hash(worker, bytes, r.piece), sha256_hex(bytes));
    }
}

TEST(Sha256Worker, BeginForgetsAnUnfinishedDigest) {
    sha256_worker worker;
    const std::string before = random_bytes(3 * sha256_worker::ring_bytes, 1);
    ASSERT_EQ(worker.begin(), 1);
    ASSERT_EQ(worker.add(before.data(), before.size()), 1);
    const std::string text = "the file starts over";
    EXPECT_EQ(worker_hash(worker, text, 4), sha256_hex(text));
}

TEST(Sha256Worker, NothingRunningRefuses) {
    sha256_worker worker;
    char hex[65] = "x";
    EXPECT_EQ(worker.add("a", 1), 0);
    EXPECT_EQ(worker.finish_hex(hex), 0);
    EXPECT_STREQ(hex, "");
    ASSERT_EQ(worker.begin(), 1);
    ASSERT_EQ(worker.finish_hex(hex), 1);
    EXPECT_EQ(worker.add("a", 1), 0); // finished: a new begin comes first
}

// A worker dropped mid-digest ends its thread without waiting for the rest.
TEST(Sha256Worker, DestroyedMidDigest) {
    const std::string bytes = random_bytes(4 * sha256_worker::ring_bytes, 2);
    for (int i = 0; i < 20; ++i) {
        sha256_worker worker;
        ASSERT_EQ(worker.begin(), 1);
        ASSERT_EQ(worker.add(bytes.data(), bytes.size()), 1);
    }
}

} // namespace
