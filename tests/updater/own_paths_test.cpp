// Paths of the launcher's own files that do not fit their buffer: each is refused with a line
// that names it, and nothing is made under a cut name (nor the folders leading to one).
#include "client/directories.h"
#include "http/http_body_sink.h"
#include "updater/file_install.h"
#include "updater/file_manifest.h"
#include "updater/file_updater.h"
#include "updater/update_run.h"

#include "tests/support/files.h"
#include "tests/support/local_manifest.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// Every name below root, folders included, in a stable order.
std::vector<std::string> tree_of(const std::string &root) {
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(root))
        names.push_back(entry.path().string());
    std::sort(names.begin(), names.end());
    return names;
}

void collect(void *context, const char *line) {
    *static_cast<std::string *>(context) += std::string(line) + "\n";
}

TEST(OwnPaths, TooLongForTheirBufferAreRefusedWithALine) {
    scratch_dir dir("own_paths");
    working_directory here(dir.path());
    ASSERT_TRUE(here.ok());
    // "sub/sub/.../sub", relative: the folder itself fits a text (5995 characters), a name
    // below it does not. Cut, each path would be a real place below the working folder.
    std::string folder;
    while (folder.size() + 4 < 5999)
        folder += "sub/";
    folder.pop_back();
    ASSERT_EQ(folder.size(), 5995u);
    const std::string shown = folder.substr(0, 160) + "...";

    struct row {
        const char *what;
        int (*run)(const std::string &folder, std::string *said);
        std::string line; // what is said: on the log or to the engine's owner
    };
    const row rows[] = {
        {"the folder's writeability probe",
         [](const std::string &f, std::string *) {
             return qorl_create_and_check_writeable_directory(f.c_str(), 0700, nullptr);
         },
         "Error in qorl_create_and_check_writeable_directory(), path '" + shown +
             "xx-rw-test.qqq' is too long, refused."},
        {"the temporary file's resume note",
         [](const std::string &f, std::string *) {
             return create_empty_file((f + "/download.tmp").c_str());
         },
         "Error in create_empty_file(), path '" + shown + ".note' is too long, refused."},
        {"a manifest save's side file",
         [](const std::string &f, std::string *) {
             tavu_file_manifest manifest;
             return save_manifest_whole(manifest, (f + "/m").c_str());
         },
         "Error in durable_side_path(), path '" + shown + ".tmp' is too long, refused."},
        {"a listed file looked for by the prune",
         [](const std::string &f, std::string *) {
             tavu_file_manifest manifest;
             const manifest_entry img{const_cast<char *>("img"), nullptr, 3, nullptr};
             manifest.update_entry(&img);
             return int(manifest.prune_missing_files(f.c_str()));
         },
         "Error in installed_file_path(), path '" + shown + "/img' is too long, refused."},
        {"a download's file",
         [](const std::string &f, std::string *) {
             http_file_sink file((f + "/download.tmp").c_str());
             return file.create() + file.resume(0);
         },
         "Error in http_file_sink::create(), path '" + shown + "' is too long, refused."},
        {"the engine's download note",
         [](const std::string &f, std::string *said) {
             file_updater updater;
             updater.user_context = said;
             updater.message_callback = collect;
             const std::string hash(64, 'a');
             update_run run("127.0.0.1", {"/files", "list.gz", nullptr, nullptr, nullptr});
             return updater.download_file(run, "img", 3, hash.c_str(),
                                          (f + "/download.tmp").c_str());
         },
         "Unable to download file 'img' - the path of its download note is too long, refused."},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        const std::vector<std::string> before = tree_of(dir.path());
        log_capture log;
        std::string said;
        EXPECT_EQ(r.run(folder, &said), 0);
        EXPECT_NE((log.text() + said).find(r.line), std::string::npos) << log.text() << said;
        EXPECT_EQ(tree_of(dir.path()), before);
    }
}

} // namespace
