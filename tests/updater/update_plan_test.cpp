// Which files an update run may install and how: name checks, the manifest's say, patches.
#include "updater/update_plan.h"

#include <gtest/gtest.h>

#include <string>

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

} // namespace
