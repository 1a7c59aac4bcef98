// Which files an update run may install and how: name checks, the manifest's say, patches.
#include "updater/update_plan.h"

#include "tests/support/files.h"
#include "tests/support/local_manifest.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

TEST(UpdateNames, InsideTheFolderOnly) {
    struct row {
        const char *name;
        int accepted;
        const char *normal;
    };
    const row rows[] = {
        {"korvix_v1.01", 1, "korvix_v1.01"},
        {"/korvix_v1.01", 1, "korvix_v1.01"},
        {"sub/dir/file name ", 1, "sub/dir/file name "},
        // Every other spelling of a name is refused: one file, one name.
        {"//korvix_v1.01", 0, ""},
        {"./korvix_v1.01", 0, ""},
        {"sub//dir/file", 0, ""},
        {"sub/./dir/file", 0, ""},
        {"/", 0, ""},
        {"..", 0, ""},
        {"../x", 0, ""},
        {"a/../../x", 0, ""},
        {"a/..", 0, ""},
        {"/../etc/passwd", 0, ""},
        {"a\\..\\x", 0, ""},
        {"dir/", 0, ""},
        {".", 0, ""},
        {"", 0, ""},
        {"..x/y..", 1, "..x/y.."},
    };
    for (const row &r : rows) {
        fixed_text normal;
        EXPECT_EQ(normalize_update_name(r.name, &normal), r.accepted) << r.name;
        if (r.accepted) {
            EXPECT_STREQ(normal.text, r.normal);
        }
    }
    fixed_text normal;
    EXPECT_EQ(normalize_update_name(nullptr, &normal), 0);
}

TEST(UpdateNames, RefusalsAndTheirReasons) {
    const std::string hash(64, 'a');
    // hash, blank, ten-wide size, blank: the name may fill the rest of a 1022-byte line.
    const size_t room = 1022 - 64 - 1 - 10 - 1;
    struct row {
        std::string name;
        const char *why; // null: accepted
    };
    const row rows[] = {
        {"korvix_v1.01", nullptr},
        {"/korvix_v1.01", nullptr},
        {"", "unsafe file name"},
        {"//korvix_v1.01", "unsafe file name"},
        {"korvix_v1.01\r", "control characters in the file name"},
        {"korvix\tv1", "control characters in the file name"},
        {"korvix\x7f", "control characters in the file name"},
        {"update_manifest.lst\r", "control characters in the file name"},
        {"lock.tmp", "unsafe file name"},
        {"download.tmp", "unsafe file name"},
        {"download.patch", "unsafe file name"},
        {"update_manifest.lst", "unsafe file name"},
        {"update_manifest.lst.tmp", "unsafe file name"},
        {"/xx-rw-test.qqq", "unsafe file name"},
        {"sub/lock.tmp", nullptr},
        {std::string(room, 'n'), nullptr},
        {std::string(room + 1, 'n'), "file name too long"},
    };
    for (const row &r : rows) {
        fixed_text normal;
        const char *why = update_name_refusal(r.name.c_str(), hash.c_str(), 1000, &normal);
        if (r.why == nullptr) {
            EXPECT_EQ(why, nullptr) << r.name;
            EXPECT_STREQ(normal.text, r.name.c_str() + (r.name[0] == '/'));
        } else {
            EXPECT_STREQ(why, r.why) << r.name;
            EXPECT_EQ(normal.length, 0) << r.name;
        }
    }
}

// Installed: old (hash_old) and kept (hash_kept). The list offers patches to img from both
// hashes it names and from one no installed file has.
TEST(UpdatePlan, EachFileIsPatchedOrWholeAndCountedOnce) {
    const std::string hash_old(64, '1'), hash_kept(64, '2'), hash_none(64, '3');
    const std::string hash_img(64, 'a'), hash_other(64, 'b'), hash_own(64, 'c');
    scratch_dir dir{"update_plan"};
    const std::string exe = dir / "executables";
    ASSERT_EQ(mkdir(exe.c_str(), 0700), 0);
    ASSERT_TRUE(write_file(exe + "/update_manifest.lst",
                           std::string(manifest_header) + manifest_record(hash_old, 900, "old") +
                               manifest_record(hash_kept, 800, "kept")));
    tavu_file_manifest manifest;
    ASSERT_EQ(manifest.load_file((exe + "/update_manifest.lst").c_str()), 2);
    delta_patch_list patches;
    for (const std::string &line : {"# patch " + hash_img + " " + hash_none + " 10 img",
                                    "# patch " + hash_img + " " + hash_kept + " 20 img",
                                    "# patch " + hash_img + " " + hash_old + " 30 img",
                                    "# patch " + hash_other + " " + hash_none + " 40 other",
                                    "# patch " + hash_own + " " + hash_old + " 50 download.tmp"})
        ASSERT_EQ(patches.read_line(line.c_str()), 1) << line;

    struct row {
        const char *name;
        std::string hash;
        int32_t size;
        int64_t patch_size; // 0: whole
    };
    const row rows[] = {
        {"img", hash_img, 1000, 20},       // the first patch from an installed file
        {"other", hash_other, 500, 0},     // its patch's base is not installed
        {"img", hash_other, 600, 0},       // no patch to this hash
        {"download.tmp", hash_own, 70, 0}, // refused: comes whole, counted whole
    };
    pointer_list records;
    records.init();
    std::vector<manifest_entry *> owned;
    double fetch = 0, listed = 0;
    for (const row &r : rows) {
        owned.push_back(new_manifest_entry(r.name, r.hash.c_str(), r.size));
        records.push(owned.back());
        fetch += r.patch_size > 0 ? double(r.patch_size) : r.size;
        listed += r.size + double(r.patch_size);
    }
    const std::string temp = exe + "/download.tmp", list = exe + "/update_manifest.lst";
    update_plan plan;
    plan_update(&records, updater_paths{exe.c_str(), temp.c_str(), list.c_str()}, manifest, patches,
                &plan);
    for (size_t i = 0; i < owned.size(); ++i) {
        const delta_patch *patch = plan.patch_at(int32_t(i));
        EXPECT_EQ(patch != nullptr ? patch->size : 0, rows[i].patch_size) << rows[i].name;
    }
    EXPECT_EQ(plan.patch_at(int32_t(owned.size())), nullptr);
    EXPECT_EQ(plan.fetch_bytes, fetch);
    EXPECT_EQ(plan.listed_bytes, listed);
    for (manifest_entry *e : owned)
        free_manifest_entry(e);
    records.release();
}

} // namespace
