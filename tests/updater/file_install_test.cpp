// Putting a finished download in place: what must hold first, and the manifest line it drops.
#include "updater/file_install.h"

#include "tests/support/files.h"
#include "tests/support/local_manifest.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Plain 30-character strings, only compared as text; the record installed always carries hash_a
// and size 5, and each listed line uses one of these.
const std::string hash_a = "aaaaaaaaaa0123456789aaaaaaaaaa";
const std::string hash_b = "bbbbbbbbbb0123456789bbbbbbbbbb";

// Each row starts from a fresh folder: executables/ with an img holding "old", a link named linked
// to a sibling folder elsewhere, the row's download.tmp and a saved list. The download must be
// exactly 5 bytes, and a checked hash must be hash_a, before anything moves.
TEST(InstallDownload, WhatMustHoldAndWhatTheSavedListLoses) {
    struct row {
        const char *what;
        const char *name;         // the record's plain name
        std::string download;     // the temporary file's bytes
        const char *checked_hash; // null: size only
        std::string listed;       // the local manifest's line for the name, or ""
        bool manifest_folder;     // false: the manifest cannot be saved
        install_result result;
        bool line_dropped; // the saved list lost the name's line (and the updater must save)
    };
    const std::string old_line = manifest_record(hash_b, 3, "img");
    const row rows[] = {
        {"checked and listed hash", "img", "12345", hash_a.c_str(), "", true, install_done, false},
        {"size only", "img", "12345", nullptr, "", true, install_done, false},
        {"checked, another hash", "img", "12345", hash_b.c_str(), "", true, install_content_differs,
         false},
        {"cut short", "img", "1234", nullptr, "", true, install_incomplete, false},
        {"longer than listed", "img", "123456", nullptr, "", true, install_incomplete, false},
        {"another version listed", "img", "12345", nullptr, old_line, true, install_done, true},
        {"the same version listed", "img", "12345", nullptr, manifest_record(hash_a, 5, "img"),
         true, install_done, false},
        {"its line cannot leave the list", "img", "12345", nullptr, old_line, false,
         install_manifest_unsaved, false},
        {"a link in place of its folder", "linked/img", "12345", nullptr, "", true,
         install_unwriteable, false},
    };
    for (const row &r : rows) {
        scratch_dir dir{"file_install"};
        const std::string exe = dir / "executables";
        const std::string temp = exe + "/download.tmp";
        // With manifest_folder false the path lies under a folder never made, so no save there can
        // succeed.
        const std::string manifest_path =
            r.manifest_folder ? exe + "/update_manifest.lst" : dir / "gone/update_manifest.lst";
        ASSERT_EQ(mkdir(exe.c_str(), 0700), 0);
        ASSERT_EQ(mkdir((dir / "elsewhere").c_str(), 0700), 0);
        ASSERT_EQ(symlink((dir / "elsewhere").c_str(), (exe + "/linked").c_str()), 0);
        ASSERT_TRUE(write_file(exe + "/img", "old"));
        ASSERT_TRUE(write_file(temp, r.download));
        const std::string saved =
            std::string(manifest_header) + r.listed + manifest_record(hash_b, 9, "other");
        ASSERT_TRUE(write_file(exe + "/listed.lst", saved));
        tavu_file_manifest manifest;
        // load_file returns the entries read: 1 for the "other" line alone, 2 with the row's line.
        ASSERT_EQ(manifest.load_file((exe + "/listed.lst").c_str()), r.listed.empty() ? 1 : 2);
        if (r.manifest_folder) {
            ASSERT_TRUE(write_file(manifest_path, saved));
        }

        manifest_entry *record = new_manifest_entry(r.name, hash_a.c_str(), 5);
        const updater_paths paths{exe.c_str(), temp.c_str(), manifest_path.c_str()};
        int32_t dirty = 0;
        EXPECT_EQ(install_download(record, r.name, r.checked_hash, paths, manifest, &dirty),
                  r.result)
            << r.what;
        free_manifest_entry(record);

        const bool done = r.result == install_done;
        // A failed install leaves img holding "old"; linked/img reads as "" because elsewhere
        // never gets an img, which the next check also shows.
        const std::string kept = std::string(r.name) == "img" ? "old" : "";
        EXPECT_EQ(read_file(exe + "/" + r.name), done ? r.download : kept) << r.what;
        // The download is consumed only on success; every failure keeps download.tmp.
        EXPECT_EQ(file_exists(temp), !done) << r.what;
        EXPECT_FALSE(file_exists(dir / "elsewhere/img")) << r.what;
        EXPECT_EQ(dirty, r.line_dropped ? 1 : 0) << r.what;
        if (r.manifest_folder) {
            const std::string without =
                std::string(manifest_header) + manifest_record(hash_b, 9, "other");
            // A dropped line leaves the header and the "other" line; otherwise the saved file is
            // byte for byte the one written before.
            EXPECT_EQ(read_file(manifest_path), r.line_dropped ? without : saved) << r.what;
        }
    }
}

} // namespace
