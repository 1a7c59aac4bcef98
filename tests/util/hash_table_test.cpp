// VoidPointerHashTable: growth point, duplicates, equal keys, removal, failed allocations.
#include "util/hash_table.h"

#include "tests/support/files.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A thing carries its key.
struct thing {
    // The key a thing is stored under; key_matches compares it by value with a C string, so two
    // distinct things may share one key.
    std::string key;
};

// Hashes a stored thing by its key text, agreeing with key_hash on the same text, so a thing lands
// in the bucket its key is later looked up in.
uint32_t thing_hash(const void *t) {
    return string_hash(static_cast<const thing *>(t)->key.c_str());
}
uint32_t key_hash(const void *k) {
    return string_hash(static_cast<const char *>(k));
}
int key_matches(const void *t, const void *k) {
    return static_cast<const thing *>(t)->key == static_cast<const char *>(k);
}
// Sends every thing and every key to one bucket; with the starting 256 buckets that is bucket 7,
// the one the chain report names.
uint32_t same_hash(const void *) {
    return 7;
}

// Keys run from file-0 to file-(n-1); the vector is never resized afterwards, so the pointers a
// table holds into it stay valid.
std::vector<thing> numbered_things(int n) {
    std::vector<thing> things(n);
    for (int i = 0; i < n; ++i)
        things[i].key = "file-" + std::to_string(i);
    return things;
}

// Refuses bucket allocations while refusals remain (negative: refuse forever).
struct bucket_allocation_failure {
    // Static because the hook is a plain function pointer that carries no state of its own.
    static int refusals;
    // Same signature as calloc. With refusals at 1, the first call returns null and drops the
    // count to 0, so later calls reach calloc; a negative count is never lowered, so every call
    // fails.
    static void *allocate(size_t count, size_t size) {
        if (refusals != 0) {
            if (refusals > 0)
                --refusals;
            return nullptr;
        }
        return calloc(count, size);
    }
    // Installs the hook for every table, not just one, until the destructor puts calloc back;
    // tables built or grown meanwhile draw on its refusals.
    explicit bucket_allocation_failure(int n) {
        refusals = n;
        VoidPointerHashTable::allocate_buckets = allocate;
    }
    ~bucket_allocation_failure() { VoidPointerHashTable::allocate_buckets = calloc; }
};
int bucket_allocation_failure::refusals = 0;

TEST(StringHash, KnownValues) {
    EXPECT_EQ(string_hash(""), 0x1AAD0981u);
    EXPECT_EQ(string_hash("abc"), 0x4AF578A2u);
    EXPECT_EQ(string_hash(nullptr), 0x1AAD0981u);
    // The length is folded in: a text and the same text with a NUL-free tail differ.
    EXPECT_NE(string_hash("abc"), string_hash("abcd"));
}

// With 256 buckets, 129 adds leave the capacity alone and the 130th, made with 129 stored, doubles
// it. By the same rule 1000 things end in 2048 buckets: 513 stored passes half of 1024, but 1000
// never passes half of 2048.
TEST(HashTable, GrowsOnThe130thAddAndKeepsEverything) {
    VoidPointerHashTable table(thing_hash, key_hash, key_matches);
    std::vector<thing> things = numbered_things(1000);
    for (int i = 0; i < 129; ++i)
        ASSERT_EQ(table.add(&things[i]), 1);
    EXPECT_EQ(table.get_capacity(), 256u);
    ASSERT_EQ(table.add(&things[129]), 1);
    EXPECT_EQ(table.get_capacity(), 512u);
    for (int i = 130; i < 1000; ++i)
        table.add(&things[i]);
    EXPECT_EQ(table.get_count(), 1000u);
    EXPECT_EQ(table.get_capacity(), 2048u);
    for (thing &t : things)
        EXPECT_EQ(table.find(t.key.c_str()), &t) << t.key;
    EXPECT_EQ(table.find("file-1000"), nullptr);
}

TEST(HashTable, DuplicatesEqualKeysAndRemoval) {
    scratch_dir dir("hash");
    log_capture log(dir / "log");
    VoidPointerHashTable table(thing_hash, key_hash, key_matches);
    std::vector<thing> things = numbered_things(129);
    for (thing &t : things)
        table.add(&t);

    // Even a refused duplicate grows the table: the load check comes first.
    EXPECT_EQ(table.add(&things[5]), 0);
    EXPECT_EQ(table.get_count(), 129u);
    EXPECT_EQ(table.get_capacity(), 512u);
    EXPECT_EQ(log.text(),
              "Error in VoidPointerHashTable::add(), attempt to add duplicate thing.\n");

    // A different object with the key of things[7]; it is accepted, so the duplicate check goes by
    // pointer, not by key.
    thing twin{"file-7"};
    EXPECT_EQ(table.add(&twin), 1);
    EXPECT_EQ(table.find("file-7"), &twin); // the later of two equal keys
    // Removal also goes by pointer: only the twin leaves, and things[7] is found again.
    EXPECT_EQ(table.remove(&twin), 1);
    EXPECT_EQ(table.find("file-7"), &things[7]);
    EXPECT_EQ(table.remove(&twin), 0);

    thing stranger{"file-3"}; // same key as a stored thing, never added
    EXPECT_EQ(table.remove(&stranger), 0);
    EXPECT_EQ(table.get_count(), 129u);
    EXPECT_EQ(table.find("file-3"), &things[3]);

    // After clear, lookups and removals find nothing, though the things themselves are untouched.
    table.clear();
    EXPECT_EQ(table.get_count(), 0u);
    EXPECT_EQ(table.find("file-3"), nullptr);
    EXPECT_EQ(table.remove(&things[3]), 0);
    EXPECT_EQ(table.add(&things[3]), 0);
}

TEST(HashTable, LongChainsAreReportedButStored) {
    scratch_dir dir("hash-chain");
    log_capture log(dir / "log");
    VoidPointerHashTable table(same_hash, same_hash, key_matches);
    std::vector<thing> things = numbered_things(52);
    for (int i = 0; i < 51; ++i)
        table.add(&things[i]);
    EXPECT_EQ(log.text(), "");
    // The 52nd add still returns 1; the report counts the 51 already in the bucket before this one
    // is linked in.
    EXPECT_EQ(table.add(&things[51]), 1);
    EXPECT_EQ(log.text(), "Error in VoidPointerHashTable::add(), found 51 things in bucket 7.\n");
    EXPECT_EQ(table.find("file-0"), &things[0]);
}

TEST(HashTable, FailedAllocations) {
    scratch_dir dir("hash-alloc");
    std::vector<thing> things = numbered_things(200);
    {
        // First allocation failed: reported, lookups find nothing, add retries it.
        log_capture log(dir / "log1");
        // The one refusal is used up by the constructor's allocation, leaving a table with no
        // buckets.
        bucket_allocation_failure failure(1);
        VoidPointerHashTable table(thing_hash, key_hash, key_matches);
        EXPECT_EQ(log.text(), "Error in VoidPointerHashTable(), initial table alloc failed.\n");
        EXPECT_EQ(table.get_capacity(), 0u);
        EXPECT_EQ(table.find("file-0"), nullptr);
        EXPECT_EQ(table.remove(&things[0]), 0);
        table.expand_hash_table();
        EXPECT_EQ(table.add(&things[0]), 1);
        // Once an allocation succeeds, the table has its starting 256 buckets.
        EXPECT_EQ(table.get_capacity(), 256u);
        EXPECT_EQ(table.find("file-0"), &things[0]);
    }
    {
        // No memory at all: every add is refused, nothing crashes.
        log_capture log(dir / "log2");
        // A negative count refuses every allocation, so the table never gets buckets.
        bucket_allocation_failure failure(-1);
        VoidPointerHashTable table(thing_hash, key_hash, key_matches);
        EXPECT_EQ(table.add(&things[0]), 0);
        EXPECT_EQ(table.get_count(), 0u);
        EXPECT_EQ(table.find("file-0"), nullptr);
        EXPECT_EQ(log.text(),
                  "Error in VoidPointerHashTable(), initial table alloc failed.\n"
                  "Error in VoidPointerHashTable::add(), no table - thing not added.\n");
    }
    {
        // Failed growth keeps the old buckets and every thing.
        log_capture log(dir / "log3");
        VoidPointerHashTable table(thing_hash, key_hash, key_matches);
        for (int i = 0; i < 129; ++i)
            table.add(&things[i]);
        // Installed after the 129 adds, so its one refusal falls on the growth to 512 that the
        // next add tries; that add still succeeds into the old 256 buckets.
        bucket_allocation_failure failure(1);
        EXPECT_EQ(table.add(&things[129]), 1);
        EXPECT_EQ(table.get_capacity(), 256u);
        EXPECT_EQ(log.text(), "Error in VoidPointerHashTable::expand_hash_table(), unable to "
                              "allocate table of size 512.  Using old table.\n");
        for (int i = 130; i < 200; ++i)
            table.add(&things[i]);
        EXPECT_EQ(table.get_capacity(), 512u); // the next add grew it after all
        for (int i = 0; i < 200; ++i)
            EXPECT_EQ(table.find(things[i].key.c_str()), &things[i]);
    }
}

} // namespace
