// Tests of the patch lines and of applying a patch to an installed file.
#include "tests/support/files.h"
#include "tools/delta_make.h"
#include "updater/delta_patch.h"

#include <gtest/gtest.h>
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <cstring>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <random>
#include <string>
#include <unistd.h>

namespace {

// Both are 64 lowercase hex characters, the only hash form the cases below accept; on a parsed
// line the first is new_hash and the second old_hash.
const std::string hash_a(64, 'a');
const std::string hash_b = std::string(63, '0') + "9";

// Each row gives a line and either the fields it must yield or a rejection. Together they pin down
// the syntax: "# patch " at the very start, two 64-character lowercase hex hashes, a size from 1
// to 2147483647 with no sign or leading zero, and a non-empty name that may hold spaces but no tab
// or 0x7f, each field split by exactly one space.
TEST(PatchLine, ReadsOnlyWellFormedLines) {
    struct {
        std::string line;
        bool accepted;
        long long size;
        const char *name;
    } cases[] = {
        {"# patch " + hash_a + " " + hash_b + " 1234 korvix_v1.02", true, 1234, "korvix_v1.02"},
        {"# patch " + hash_a + " " + hash_b + " 2147483647 dir/a b", true, 2147483647, "dir/a b"},
        {"# patch " + hash_a + " " + hash_b + " 2147483648 x", false, 0, nullptr},
        {"# patch " + hash_a + " " + hash_b + " 0 x", false, 0, nullptr},
        {"# patch " + hash_a + " " + hash_b + " 012 x", false, 0, nullptr},
        {"# patch " + hash_a + " " + hash_b + " -12 x", false, 0, nullptr},
        {"# patch " + hash_a + " " + hash_b + " 12 ", false, 0, nullptr},
        {"# patch " + hash_a + " " + hash_b + " 12", false, 0, nullptr},
        {"# patch " + hash_a + " " + hash_b + "  12 x", false, 0, nullptr},
        {"# patch " + hash_a + " " + hash_b + " 12 x\ty", false, 0, nullptr},
        {"# patch " + hash_a + " " + hash_b + " 12 x\x7f", false, 0, nullptr},
        {"# patch " + hash_a + "\t" + hash_b + " 12 x", false, 0, nullptr},
        {"# patch " + hash_a.substr(1) + " " + hash_b + " 12 x", false, 0, nullptr},
        {"# patch " + hash_a + "a " + hash_b + " 12 x", false, 0, nullptr},
        {"# patch " + std::string(64, 'A') + " " + hash_b + " 12 x", false, 0, nullptr},
        {"# patch " + std::string(64, 'g') + " " + hash_b + " 12 x", false, 0, nullptr},
        {"#patch " + hash_a + " " + hash_b + " 12 x", false, 0, nullptr},
        {" # patch " + hash_a + " " + hash_b + " 12 x", false, 0, nullptr},
        {"# patches " + hash_a + " " + hash_b + " 12 x", false, 0, nullptr},
        {"# serial 3", false, 0, nullptr},
        {"# patch", false, 0, nullptr},
        {"", false, 0, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        delta_patch patch{};
        // ASSERT ends the test on a wrong verdict before the fields of an unparsed patch are read.
        ASSERT_EQ(parse_patch_line(c.line.c_str(), &patch), c.accepted ? 1 : 0);
        if (!c.accepted)
            continue;
        EXPECT_EQ(patch.new_hash, hash_a);
        EXPECT_EQ(patch.old_hash, hash_b);
        EXPECT_EQ(patch.size, c.size);
        EXPECT_STREQ(patch.name, c.name);
        // Only accepted lines own a name, and it is released with free.
        free(patch.name);
    }
}

// The publisher's writer and the launcher's reader agree on every line the publisher may list.
TEST(PatchLine, WrittenLinesReadBack) {
    // Each size and name is written, compared with the expected text, then read back to the same
    // fields.
    struct {
        long long size;
        std::string name;
    } cases[] = {
        {1, "a"},
        {1234, "korvix_v1.02"},
        {2147483647, "dir/a b"},
        {77, std::string(255, 'n')}, // the longest name a folder holds
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fixed_text line;
        ASSERT_EQ(format_patch_line(hash_a.c_str(), hash_b.c_str(), c.size, c.name.c_str(), &line),
                  1);
        EXPECT_EQ(std::string(line.text),
                  "# patch " + hash_a + " " + hash_b + " " + std::to_string(c.size) + " " + c.name);
        delta_patch patch{};
        ASSERT_EQ(parse_patch_line(line.text, &patch), 1);
        EXPECT_EQ(patch.new_hash, hash_a);
        EXPECT_EQ(patch.old_hash, hash_b);
        EXPECT_EQ(patch.size, c.size);
        EXPECT_EQ(patch.name, c.name);
        free(patch.name);
    }
    // A name as long as fixed_text's whole capacity cannot fit beside the prefix, hashes and size,
    // so the writer returns 0.
    fixed_text line;
    EXPECT_EQ(format_patch_line(hash_a.c_str(), hash_b.c_str(), 1,
                                std::string(size_t(fixed_text::capacity), 'n').c_str(), &line),
              0);
}

// find takes the name, then the new hash, then the old one: swapping the hashes, changing the name
// or passing no old hash finds nothing. Non-patch lines such as "# serial 4" read as 0 and are not
// counted. The remote name is "patches/NEW-OLD.zst", and take leaves the source list empty.
TEST(PatchLine, ListFindsThePatchForTheInstalledHashAndNamesItsPath) {
    delta_patch_list list;
    const std::string line = "# patch " + hash_a + " " + hash_b + " 77 korvix_v1.02";
    EXPECT_EQ(list.read_line(line.c_str()), 1);
    EXPECT_EQ(list.read_line("# serial 4"), 0);
    EXPECT_EQ(list.count(), 1);
    const delta_patch *found = list.find("korvix_v1.02", hash_a.c_str(), hash_b.c_str());
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->size, 77);
    EXPECT_EQ(list.find("korvix_v1.02", hash_b.c_str(), hash_a.c_str()), nullptr);
    EXPECT_EQ(list.find("korvix_v1.01", hash_a.c_str(), hash_b.c_str()), nullptr);
    EXPECT_EQ(list.find("korvix_v1.02", hash_a.c_str(), nullptr), nullptr);
    fixed_text path;
    patch_remote_name(*found, &path);
    EXPECT_EQ(std::string(path.text), "patches/" + hash_a + "-" + hash_b + ".zst");

    delta_patch_list moved;
    moved.take(&list);
    EXPECT_EQ(list.count(), 0);
    EXPECT_NE(moved.find("korvix_v1.02", hash_a.c_str(), hash_b.c_str()), nullptr);
}

// An old image and a new one that differs from it in a few places.
struct image_pair {
    std::string old_bytes, new_bytes;
    // The old image is 200000 deterministic bytes from an integer hash of the index; the new one
    // changes 5 bytes at 1000 and 3 at 150000 and adds 23 at the end, 200023 bytes in all.
    image_pair() {
        for (int i = 0; i < 200000; ++i)
            old_bytes.push_back(char((i * 2654435761u) >> 13));
        new_bytes = old_bytes;
        new_bytes.replace(1000, 5, "HELLO");
        new_bytes.replace(150000, 3, "abc");
        new_bytes += "tail of the new version";
    }
};

class ApplyPatch : public ::testing::Test {
  protected:
    scratch_dir dir{"delta"};
    image_pair images;
    // Fixed paths in the scratch folder: make writes the patch to patch and apply writes its
    // result to out.
    std::string patch = dir / "p.zst";
    std::string out = dir / "download.tmp";

    // EXPECT rather than ASSERT, so a failed make still returns whatever the file holds and the
    // test goes on.
    std::string make(const std::string &from, const std::string &to, int window_log = 0) {
        std::string error;
        EXPECT_TRUE(make_delta_patch_bytes(from.data(), from.size(), to.data(), to.size(), patch,
                                           &error, window_log))
            << error;
        return read_file(patch);
    }
    // Applies patch to old and returns why it failed ("" when it worked).
    std::string apply(const std::string &old, int64_t listed, char hash[65]) {
        fixed_text why;
        const int ok =
            apply_delta_patch(reinterpret_cast<const unsigned char *>(old.data()),
                              int64_t(old.size()), patch.c_str(), out.c_str(), listed, hash, &why);
        // Success must come with an empty reason and failure with a non-empty one, which lets
        // callers treat "" as success. hash needs 65 bytes: 64 hex characters and the NUL.
        EXPECT_EQ(ok == 1, why.length == 0) << why.text;
        return why.text;
    }
};

TEST_F(ApplyPatch, RebuildsTheNewImageFromASmallPatch) {
    const std::string bytes = make(images.old_bytes, images.new_bytes);
    // Five small edits must cost under a twentieth of the new image: for 200023 bytes, fewer than
    // 10001.
    EXPECT_LT(bytes.size(), images.new_bytes.size() / 20);
    char hash[65];
    EXPECT_EQ(apply(images.old_bytes, int64_t(images.new_bytes.size()), hash), "");
    EXPECT_EQ(read_file(out), images.new_bytes);
    EXPECT_EQ(hash, sha256_hex(images.new_bytes));
    // The same through a descriptor of the installed file.
    write_file(dir / "old", images.old_bytes);
    const int fd = open((dir / "old").c_str(), O_RDONLY);
    fixed_text why;
    // apply_delta_patch_from reads the old image through the descriptor instead of a buffer; the
    // last check shows the installed file is left as it was.
    EXPECT_EQ(apply_delta_patch_from(fd, patch.c_str(), out.c_str(),
                                     int64_t(images.new_bytes.size()), hash, &why),
              1)
        << why.text;
    close(fd);
    EXPECT_EQ(read_file(out), images.new_bytes);
    EXPECT_EQ(read_file(dir / "old"), images.old_bytes);
}

// A patch larger than one read of it gives the result in many pieces, hashed beside the
// decoder as each arrives.
TEST_F(ApplyPatch, HashesAResultThatArrivesInManyPieces) {
    // A fixed seed keeps the 1 MiB tail the same on every run; random bytes barely compress, so
    // the patch grows past four reads of the decoder's input buffer.
    std::mt19937 random(5);
    std::string tail(1 << 20, '\0');
    for (char &c : tail)
        c = char(random());
    const std::string next = images.new_bytes + tail;
    const std::string bytes = make(images.old_bytes, next);
    ASSERT_GT(bytes.size(), 4 * ZSTD_DStreamInSize());
    char hash[65];
    EXPECT_EQ(apply(images.old_bytes, int64_t(next.size()), hash), "");
    EXPECT_EQ(read_file(out), next);
    EXPECT_EQ(hash, sha256_hex(next));
}

// hash starts as "x" so each case shows it is cleared on failure, and the output is read back to
// show it never grew past the listed size: with size - 7, at most 200016 bytes.
TEST_F(ApplyPatch, BadPatchesFailWithoutWritingPastTheListedSize) {
    const std::string good = make(images.old_bytes, images.new_bytes);
    const int64_t size = int64_t(images.new_bytes.size());
    std::string flipped = good;
    // XOR with 0x55 changes a byte in the middle of the compressed data.
    flipped[flipped.size() / 2] ^= 0x55;
    std::string changed_old = images.old_bytes;
    // The patch was made against the unchanged image, so rebuilding from an image with four bytes
    // changed must be caught as corrupt.
    changed_old.replace(50000, 4, "XXXX");
    struct {
        const char *what;
        std::string patch;
        std::string old;
        int64_t listed;
        const char *why;
    } cases[] = {
        {"listed size too small", good, images.old_bytes, size - 7,
         "inflates past the listed size"},
        {"listed size too large", good, images.old_bytes, size + 1, "shorter than the listed"},
        {"truncated", good.substr(0, good.size() - 9), images.old_bytes, size, "ends early"},
        {"empty", "", images.old_bytes, size, "ends early"},
        {"flipped byte", flipped, images.old_bytes, size, "corrupt"},
        {"not zstd", "plain text, not a patch", images.old_bytes, size, "corrupt"},
        {"two frames", good + good, images.old_bytes, size, "more than one frame"},
        {"installed file changed", good, changed_old, size, "corrupt"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        write_file(patch, c.patch);
        char hash[65] = "x";
        const std::string why = apply(c.old, c.listed, hash);
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
        EXPECT_STREQ(hash, "");
        EXPECT_LE(int64_t(read_file(out).size()), c.listed);
    }
}

// windowLog 27 asks for a window far above what delta_window_log gives for two images of about 200
// KB, and the second assert checks that it is above that bound.
TEST_F(ApplyPatch, RefusesAWindowLargerThanTheFilesNeed) {
    // Made without a known size, the frame keeps the window it was given.
    ZSTD_CCtx *c = ZSTD_createCCtx();
    ASSERT_NE(c, nullptr);
    ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, 27);
    ZSTD_CCtx_refPrefix(c, images.old_bytes.data(), images.old_bytes.size());
    std::string frame(ZSTD_compressBound(images.new_bytes.size()) + 64, '\0');
    ZSTD_outBuffer output{frame.data(), frame.size(), 0};
    ZSTD_inBuffer input{images.new_bytes.data(), images.new_bytes.size(), 0};
    // The flush's result is not checked; the end call with no more input returns 0 once the frame
    // is complete, and a buffer of compressBound plus 64 bytes has room for all of it.
    ZSTD_compressStream2(c, &output, &input, ZSTD_e_flush);
    ZSTD_inBuffer none{nullptr, 0, 0};
    ASSERT_EQ(ZSTD_compressStream2(c, &output, &none, ZSTD_e_end), 0u);
    ZSTD_freeCCtx(c);
    frame.resize(output.pos);
    ZSTD_frameHeader header;
    ASSERT_EQ(ZSTD_getFrameHeader(&header, frame.data(), frame.size()), 0u);
    ASSERT_GT(header.windowSize, 1ull << delta_window_log(int64_t(images.old_bytes.size()),
                                                          int64_t(images.new_bytes.size())));
    write_file(patch, frame);
    char hash[65];
    EXPECT_NE(apply(images.old_bytes, int64_t(images.new_bytes.size()), hash)
                  .find("larger window than allowed"),
              std::string::npos);
    // Refused at the header, nothing reaches out.
    EXPECT_EQ(read_file(out), "");
}

// The result has its full size from the start, so unless its bytes reach the disk before it
// is put in place, a power loss leaves a copy of the listed size that reads as zeros, and the
// next run takes a copy of the listed size as installed.
TEST_F(ApplyPatch, APowerLossLeavesNoWrongCopyOfTheListedSize) {
    // Needs a loop device and an ext4 mount; where loop_ext4 cannot mount, the test is skipped
    // instead of failing.
    const std::string root = dir / "mnt";
    loop_ext4 disk(dir / "fs.img", root);
    if (!disk.mounted())
        GTEST_SKIP() << "no loop-mounted ext4 to be had here";
    make(images.old_bytes, images.new_bytes);
    // The patch stays in the scratch folder; only the result and the rename are on the image that
    // loses power.
    out = root + "/download.tmp";
    char hash[65];
    ASSERT_EQ(apply(images.old_bytes, int64_t(images.new_bytes.size()), hash), "");
    // Put in place the launcher's way, and the rename committed as a saved manifest does.
    const std::string installed = root + "/korvix_v1.02";
    ASSERT_EQ(rename(out.c_str(), installed.c_str()), 0);
    const int folder = open(root.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(folder, 0);
    EXPECT_EQ(fsync(folder), 0);
    close(folder);
    ASSERT_TRUE(disk.power_loss());
    const std::string after = read_file(installed);
    // A file of any other length passes; one of exactly 200023 bytes must be the new image, not
    // zeros or other data.
    if (after.size() == images.new_bytes.size()) {
        EXPECT_TRUE(after == images.new_bytes) << "a copy of the listed size with other bytes";
    }
}

// The log follows the larger of the two sizes, whichever it is: 1000 and 10 give 11, 10 and 1024
// give 12. Empty files still get 10, and sizes near 2^31 stop at 31.
TEST(DeltaWindow, CoversTheLargerFileWithinTheDecodersBounds) {
    struct {
        int64_t old_size, new_size;
        int log;
    } cases[] = {{0, 0, 10},
                 {1000, 10, 11},
                 {10, 1024, 12},
                 {200 << 20, 201 << 20, 29},
                 {int64_t(0x7fffffff), 5, 31}};
    for (const auto &c : cases)
        EXPECT_EQ(delta_window_log(c.old_size, c.new_size), c.log)
            << c.old_size << " " << c.new_size;
}

} // namespace
