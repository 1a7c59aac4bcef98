// The file manifest: line syntax, exact saved bytes, round trips, bad files, pruning, lookups.
#include "updater/file_manifest.h"

#include "tests/support/files.h"
#include "tests/support/local_manifest.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <unistd.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <vector>

namespace {

// Twenty characters: save_file writes such a hash without the short-hash report that a
// ten-character one gets.
const std::string hash20 = "0123456789abcdef0123";

// Walks from head along next, so expectations check order as well as contents.
std::string entries_of(const tavu_file_manifest &m) {
    std::string out;
    for (const manifest_entry *e = m.head; e != nullptr; e = e->next)
        out += std::string("[") + e->hash + "|" + std::to_string(e->size) + "|" + e->name + "]";
    return out;
}

// The rows fix the rules: leading blanks are skipped, and blank, all-blank and # lines give 1 with
// no entry. A hash of fewer than ten characters, or one starting with an uppercase letter, is
// refused, while "0123456789abcdefXYZ" passes. The size reads like strtol, skipping "+" and
// trailing letters and clamping to 32 bits, so 99999999999 becomes 2147483647. The name is the
// rest of the line after the blanks, trailing spaces and \r kept.
TEST(ManifestLine, GoodAndBadLines) {
    struct row {
        std::string line;
        int result;
        std::string entry; // "[hash|size|name]", "" for none
        std::string error; // text after the context name
    };
    const std::string bad_hash = " - bad or missing hash field for line:";
    const std::string bad_size = " - bad or missing file size for line:";
    const std::string no_name = " - missing file name for line:";
    const row rows[] = {
        {"", 1, "", ""},
        {" \t # comment 0123456789 5 x", 1, "", ""},
        {"#", 1, "", ""},
        {"0123456789 5 a", 1, "[0123456789|5|a]", ""},
        {"\t 0123456789abcdefXYZ 12 dir/file name", 1, "[0123456789abcdefXYZ|12|dir/file name]",
         ""},
        {"abcdef0123\t\t-5\tx  ", 1, "[abcdef0123|-5|x  ]", ""},
        {"abcdef0123 12abc name", 1, "[abcdef0123|12|name]", ""},
        {"abcdef0123 +7 name", 1, "[abcdef0123|7|name]", ""},
        {"abcdef0123 99999999999 big", 1, "[abcdef0123|2147483647|big]", ""},
        {"abcdef0123 -99999999999 small", 1, "[abcdef0123|-2147483648|small]", ""},
        {"abcdef0123 5 name\r", 1, "[abcdef0123|5|name\r]", ""},
        {"Abcdef0123 5 name", 0, "", bad_hash},
        {"abcdef012 5 name", 0, "", bad_hash},
        {"abcdef012", 0, "", bad_hash},
        {"   ", 1, "", ""},
        {"abcdef0123", 0, "", bad_size},
        {"abcdef0123   ", 0, "", bad_size},
        {"abcdef0123 x5 name", 0, "", bad_size},
        {"abcdef0123 -x name", 0, "", bad_size},
        {"abcdef0123 5", 0, "", no_name},
        {"abcdef0123 5 \t ", 0, "", no_name},
    };
    scratch_dir dir("manifest-lines");
    for (const row &r : rows) {
        SCOPED_TRACE("line: " + r.line);
        log_capture log(dir / "log");
        // A non-null sentinel: each row must see it overwritten, with null on comment and rejected
        // lines, so a parser that leaves the output alone fails.
        manifest_entry *entry = reinterpret_cast<manifest_entry *>(1);
        EXPECT_EQ(parse_manifest_line("downloaded data", r.line.c_str(), &entry), r.result);
        std::string got;
        if (entry != nullptr)
            got = std::string("[") + entry->hash + "|" + std::to_string(entry->size) + "|" +
                  entry->name + "]";
        EXPECT_EQ(got, r.entry);
        free_manifest_entry(entry);
        // A refusal logs "Syntax error in", the context, the reason and a newline, then the line
        // itself and a newline; accepted lines log nothing.
        EXPECT_EQ(log.text(), r.error.empty() ? ""
                                              : "Syntax error in downloaded data" + r.error + "\n" +
                                                    r.line + "\n");
    }
    log_capture log(dir / "log");
    // A null context is printed as "(null)", and a null output pointer is accepted when the line
    // is refused anyway.
    EXPECT_EQ(parse_manifest_line(nullptr, "zz", nullptr), 0);
    EXPECT_EQ(log.text(), "Syntax error in (null) - bad or missing hash field for line:\nzz\n");
}

// The one writer of the line syntax, for the local list (a ten-column size) and the published
// one (no padding): each line it writes parses back to the record it was given.
TEST(ManifestLine, WrittenLinesReadBack) {
    // A width of 10 right-aligns the size in ten columns, 0 leaves a single space, and a size
    // longer than the width, such as the eleven digits of 12345678901, runs past it. The return
    // value is the line's length with its newline.
    struct row {
        const char *hash;
        int64_t size;
        const char *name;
        int width;
        std::string line;
    } rows[] = {
        {"0123456789", 5, "a", 10, "0123456789          5 a\n"},
        {"0123456789", 5, "a", 0, "0123456789 5 a\n"},
        {"abcdef0123", -5, "dir/a b  ", 10, "abcdef0123         -5 dir/a b  \n"},
        {"abcdef0123", 2147483647, "big", 10, "abcdef0123 2147483647 big\n"},
        {"abcdef0123", 2147483647, "big", 0, "abcdef0123 2147483647 big\n"},
        {"abcdef0123", 12345678901LL, "past ten", 10, "abcdef0123 12345678901 past ten\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.line);
        char text[64];
        EXPECT_EQ(format_manifest_line(text, sizeof text, r.hash, r.size, r.name, r.width),
                  int32_t(r.line.size()));
        EXPECT_EQ(std::string(text), r.line);
        if (r.size > INT32_MAX)
            continue; // the local list holds 32-bit sizes
        manifest_entry *entry = nullptr;
        // The parser takes a line without its newline, so the last character is cut off first.
        const std::string line = r.line.substr(0, r.line.size() - 1);
        ASSERT_EQ(parse_manifest_line("written line", line.c_str(), &entry), 1);
        ASSERT_NE(entry, nullptr);
        EXPECT_STREQ(entry->hash, r.hash);
        EXPECT_EQ(entry->size, r.size);
        EXPECT_STREQ(entry->name, r.name);
        free_manifest_entry(entry);
    }
    // A short buffer holds the line cut, and the whole length says how much is needed.
    char small[8];
    // Like snprintf: "0123456789 1 x\n" is 15 bytes, of which the 8-byte buffer keeps 7 and a NUL.
    // With nulls the hash is written as nothing and the name as "(null)", giving " 1 (null)\n", 10
    // bytes.
    EXPECT_EQ(format_manifest_line(small, sizeof small, "0123456789", 1, "x", 0), 15);
    EXPECT_STREQ(small, "0123456");
    EXPECT_EQ(format_manifest_line(small, sizeof small, nullptr, 1, nullptr, 0), 10);
    EXPECT_STREQ(small, " 1 (nul");
}

// Saved sizes take ten columns, so 12345678 gets three spaces before it; the ten-character hash is
// written anyway and only reported.
TEST(Manifest, SaveWritesExactBytesAndReportsShortHashes) {
    scratch_dir dir("manifest-save");
    tavu_file_manifest m;
    manifest_entry records[] = {
        {const_cast<char *>("client_b  "), const_cast<char *>("0123456789"), 12345678, nullptr},
        {const_cast<char *>("sub/client a"), const_cast<char *>(hash20.c_str()), 5, nullptr},
        {const_cast<char *>("huge"), const_cast<char *>(hash20.c_str()), 2147483647, nullptr},
    };
    for (int i = 2; i >= 0; --i) // update_entry inserts at the head
        ASSERT_EQ(m.update_entry(&records[i]), 1);
    log_capture log(dir / "log");
    ASSERT_EQ(m.save_file((dir / "m.lst").c_str()), 1);
    EXPECT_EQ(read_file(dir / "m.lst"),
              std::string(manifest_header) + "0123456789   12345678 client_b  \n" + hash20 +
                  "          5 sub/client a\n" + hash20 + " 2147483647 huge\n");
    EXPECT_EQ(log.text(), "Error in tavu_file_manifest::save_file(), file 'client_b  ' had short "
                          "hash len of 10.\n\n");

    // Loading it back gives the same entries in the same order.
    tavu_file_manifest loaded;
    EXPECT_EQ(loaded.load_file((dir / "m.lst").c_str()), 3);
    EXPECT_EQ(entries_of(loaded), entries_of(m));
    EXPECT_EQ(entries_of(loaded), "[0123456789|12345678|client_b  ][" + hash20 +
                                      "|5|sub/client a][" + hash20 + "|2147483647|huge]");
    // Names match exactly: "client_b" does not find "client_b  ", whose trailing spaces survived
    // save and load.
    EXPECT_EQ(loaded.find_entry("sub/client a"), loaded.head->next);
    EXPECT_EQ(loaded.find_entry("client_b"), nullptr);

    // An empty manifest saves just the header, and loading that back reads 0 entries.
    tavu_file_manifest empty;
    ASSERT_EQ(empty.save_file((dir / "empty.lst").c_str()), 1);
    EXPECT_EQ(read_file(dir / "empty.lst"), manifest_header);
    EXPECT_EQ(empty.load_file((dir / "empty.lst").c_str()), 0);
}

// A folder that does not exist and a full filesystem both make save_file return 0 with the same
// message naming the target.
TEST(Manifest, SaveFailures) {
    scratch_dir dir("manifest-save-fail");
    tavu_file_manifest m;
    manifest_entry record{const_cast<char *>("name"), const_cast<char *>(hash20.c_str()), 1,
                          nullptr};
    m.update_entry(&record);
    {
        log_capture log(dir / "log");
        EXPECT_EQ(m.save_file((dir / "missing/m.lst").c_str()), 0);
        EXPECT_EQ(log.text(), "Error in tavu_file_manifest::save_file() - unable to save file '" +
                                  dir / "missing/m.lst" + "'.\n");
    }
    // A full disk must not pass for a saved manifest.
    const std::string full = dir / "full";
    ASSERT_EQ(mkdir(full.c_str(), 0700), 0);
    // Mounting a tmpfs needs privileges; the ASSERT fails the test where they are missing. The 16
    // KB limit less 12 KB of filler leaves about 4 KB, and 200 extra lines of about 40 bytes each,
    // some 8 KB, cannot fit.
    ASSERT_EQ(mount("tmpfs", full.c_str(), "tmpfs", 0, "size=16k"), 0);
    ASSERT_TRUE(write_file(full + "/filler", std::string(12 * 1024, 'x')));
    for (int i = 0; i < 200; ++i) {
        std::string name = "name-" + std::to_string(i);
        // update_entry keeps its own copy, as the UpdateEntry test checks, so pointing into a
        // string that ends with each iteration leaves the manifest intact.
        manifest_entry more{name.data(), const_cast<char *>(hash20.c_str()), i, nullptr};
        m.update_entry(&more);
    }
    {
        log_capture log(dir / "log");
        EXPECT_EQ(m.save_file((full + "/m.lst").c_str()), 0);
        EXPECT_EQ(log.text(), "Error in tavu_file_manifest::save_file() - unable to save file '" +
                                  full + "/m.lst'.\n");
    }
    // MNT_DETACH unmounts even while the mount is busy, so the scratch folder can be removed
    // afterwards.
    umount2(full.c_str(), MNT_DETACH);
}

// The launcher's save goes through a side file: the bytes are those of a plain save, a link at
// the side name is not written through, and a save that fails keeps the previous list whole.
TEST(Manifest, SaveWholeReplacesTheListOrKeepsIt) {
    scratch_dir dir("manifest-whole");
    tavu_file_manifest m;
    std::string long_name(3000, 'n'); // past a line buffer
    manifest_entry records[] = {
        {const_cast<char *>("a"), const_cast<char *>(hash20.c_str()), 1, nullptr},
        {long_name.data(), const_cast<char *>(hash20.c_str()), 2, nullptr},
    };
    for (const manifest_entry &r : records)
        ASSERT_EQ(m.update_entry(&r), 1);
    ASSERT_EQ(m.save_file((dir / "plain.lst").c_str()), 1);
    const std::string path = dir / "m.lst", side = dir / "m.lst.tmp";
    ASSERT_TRUE(write_file(dir / "victim", "precious"));
    // A link at the side name points at victim: save_file_whole must replace the link rather than
    // write through it, and the side name is gone once it is done.
    ASSERT_EQ(symlink((dir / "victim").c_str(), side.c_str()), 0);
    ASSERT_EQ(m.save_file_whole(path.c_str(), side.c_str()), 1);
    EXPECT_EQ(read_file(path), read_file(dir / "plain.lst"));
    EXPECT_EQ(read_file(dir / "victim"), "precious");
    EXPECT_FALSE(file_exists(side));

    // A full disk: the side file is reported by its name, the list on disk stays.
    const std::string full = dir / "full";
    ASSERT_EQ(mkdir(full.c_str(), 0700), 0);
    ASSERT_EQ(mount("tmpfs", full.c_str(), "tmpfs", 0, "size=16k"), 0);
    ASSERT_TRUE(write_file(full + "/m.lst", "the previous list\n"));
    ASSERT_TRUE(write_file(full + "/filler", std::string(12 * 1024, 'x')));
    {
        log_capture log(dir / "log");
        // The failure is reported under the side file's name; the list already at m.lst is kept
        // and no side file is left.
        EXPECT_EQ(m.save_file_whole((full + "/m.lst").c_str(), (full + "/m.lst.tmp").c_str()), 0);
        EXPECT_EQ(log.text(), "Error in tavu_file_manifest::save_file() - unable to save file '" +
                                  full + "/m.lst.tmp'.\n");
    }
    EXPECT_EQ(read_file(full + "/m.lst"), "the previous list\n");
    EXPECT_FALSE(file_exists(full + "/m.lst.tmp"));
    umount2(full.c_str(), MNT_DETACH);
}

// Load stops at the first bad line and returns -1, keeping the entries read before it; CRLF,
// indented comment and blank lines do not stop it, and "first" loses its \r here although
// parse_manifest_line alone keeps it.
TEST(Manifest, LoadStopsAtABadLine) {
    scratch_dir dir("manifest-bad");
    ASSERT_TRUE(write_file(dir / "bad.lst", std::string(manifest_header) + hash20 + " 1 first\r\n" +
                                                "   # note\n\n" + hash20 + " 2 second\n" +
                                                "XYZ 3 third\n" + hash20 + " 4 fourth\n"));
    log_capture log(dir / "log");
    tavu_file_manifest m;
    EXPECT_EQ(m.load_file((dir / "bad.lst").c_str()), -1);
    EXPECT_EQ(entries_of(m), "[" + hash20 + "|1|first][" + hash20 + "|2|second]");
    EXPECT_NE(m.find_entry("second"), nullptr);
    EXPECT_EQ(log.text(), "Syntax error in file manifest - bad or missing hash field for line:\n"
                          "XYZ 3 third\n");

    // A missing file also gives -1 and leaves the entries already held.
    EXPECT_EQ(m.load_file((dir / "absent.lst").c_str()), -1);
    EXPECT_EQ(entries_of(m), "[" + hash20 + "|1|first][" + hash20 + "|2|second]");
}

// A negative size would stand for "no bound" on the file's download: such a line is dropped
// with a report, and the lines around it load.
TEST(Manifest, LoadDropsLinesWithNegativeSizes) {
    scratch_dir dir("manifest-negative");
    ASSERT_TRUE(write_file(dir / "m.lst", std::string(manifest_header) + hash20 + " 1 first\n" +
                                              hash20 + " -1 minus\n" + hash20 +
                                              " -99999999999 saturated\n" + hash20 + " -0 zero\n" +
                                              hash20 + " 4 last\n"));
    log_capture log(dir / "log");
    tavu_file_manifest m;
    // Only kept entries count: "-0" reads as 0 and stays, while -1 and the clamped -2147483648 are
    // dropped with a warning each.
    EXPECT_EQ(m.load_file((dir / "m.lst").c_str()), 3);
    EXPECT_EQ(entries_of(m),
              "[" + hash20 + "|1|first][" + hash20 + "|0|zero][" + hash20 + "|4|last]");
    EXPECT_EQ(m.find_entry("minus"), nullptr);
    EXPECT_EQ(log.text(), "Warning in tavu_file_manifest::load_file(), entry 'minus' has a "
                          "negative size, dropped.\n"
                          "Warning in tavu_file_manifest::load_file(), entry 'saturated' has a "
                          "negative size, dropped.\n");
}

// update_entry replaces a record with the same name in place: a2 changes a's hash and size, but a
// stays second, after b, which went in at the head. Null names and null records are refused with
// 0.
TEST(Manifest, UpdateEntryReplacesOrInsertsAtHead) {
    tavu_file_manifest m;
    manifest_entry a{const_cast<char *>("a"), const_cast<char *>("aaaaaaaaaa1"), 1, nullptr};
    manifest_entry b{const_cast<char *>("b"), const_cast<char *>("bbbbbbbbbb1"), 2, nullptr};
    manifest_entry a2{const_cast<char *>("a"), const_cast<char *>("aaaaaaaaaa2"), 3, nullptr};
    m.update_entry(&a);
    m.update_entry(&b);
    m.update_entry(&a2);
    EXPECT_EQ(entries_of(m), "[bbbbbbbbbb1|2|b][aaaaaaaaaa2|3|a]");
    EXPECT_EQ(m.find_entry("a"), m.head->next);
    EXPECT_NE(m.find_entry("a")->hash, a2.hash); // a copy, owned by the manifest
    manifest_entry nameless{nullptr, const_cast<char *>("cccccccccc"), 1, nullptr};
    EXPECT_EQ(m.update_entry(&nameless), 0);
    EXPECT_EQ(m.update_entry(nullptr), 0);
}

TEST(Manifest, LookupsWorkWithoutAnIndex) {
    // No memory for the index: entries are still listed and found by walking the list.
    VoidPointerHashTable::allocate_buckets = [](size_t, size_t) -> void * { return nullptr; };
    {
        scratch_dir dir("manifest-noindex");
        log_capture log(dir / "log");
        tavu_file_manifest m;
        manifest_entry a{const_cast<char *>("a"), const_cast<char *>(hash20.c_str()), 1, nullptr};
        manifest_entry b{const_cast<char *>("b"), const_cast<char *>(hash20.c_str()), 2, nullptr};
        manifest_entry b2{const_cast<char *>("b"), const_cast<char *>(hash20.c_str()), 9, nullptr};
        m.update_entry(&a);
        m.update_entry(&b);
        m.update_entry(&b2);
        EXPECT_EQ(entries_of(m), "[" + hash20 + "|9|b][" + hash20 + "|1|a]");
        EXPECT_EQ(m.find_entry("a"), m.head->next);
        // None of the names exist in the empty scratch folder, so pruning keeps 0 and empties the
        // list.
        EXPECT_EQ(m.prune_missing_files(dir.path().c_str()), 0);
        EXPECT_EQ(m.head, nullptr);
    }
    // Restoring calloc lets the later tests build their index again.
    VoidPointerHashTable::allocate_buckets = calloc;
}

// Six listed names, three on disk. Names are joined to directory, so "sub" as directory looks for
// sub/sub/keep 2 and finds none; an empty or null directory resolves names against the working
// directory, which only dir.path() makes right.
TEST(Manifest, PruneMissingFiles) {
    scratch_dir dir("manifest-prune");
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0700), 0);
    for (const char *f : {"keep1", "sub/keep 2", "keep3"})
        ASSERT_TRUE(write_file(dir / f, "x"));
    std::string text = manifest_header;
    for (const char *f : {"gone1", "keep1", "sub/keep 2", "sub/gone2", "keep3", "gone3"})
        text += hash20 + " 1 " + f + "\n";
    ASSERT_TRUE(write_file(dir / "m.lst", text));

    struct row {
        std::string directory; // "-" for null
        std::string cwd;
        int32_t kept;
    };
    const row rows[] = {
        {dir.path(), "/", 3}, {dir.path() + "/sub", "/", 0},
        {"", dir.path(), 3}, // names relative to the working directory
        {"-", dir.path(), 3}, {"", "/", 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.directory + " in " + r.cwd);
        tavu_file_manifest m;
        ASSERT_EQ(m.load_file((dir / "m.lst").c_str()), 6);
        working_directory cwd(r.cwd);
        EXPECT_EQ(m.prune_missing_files(r.directory == "-" ? nullptr : r.directory.c_str()),
                  r.kept);
        // Kept entries stay in their loaded order, and pruned names can no longer be found.
        if (r.kept == 3) {
            EXPECT_EQ(entries_of(m), "[" + hash20 + "|1|keep1][" + hash20 + "|1|sub/keep 2][" +
                                         hash20 + "|1|keep3]");
            EXPECT_NE(m.find_entry("keep3"), nullptr);
        } else {
            EXPECT_EQ(m.head, nullptr);
        }
        EXPECT_EQ(m.find_entry("gone1"), nullptr);
        EXPECT_EQ(m.find_entry("gone3"), nullptr);
    }
}

} // namespace
