// The real launcher updating from an earlier image through a published patch, and falling back
// to the whole file whenever the patch cannot give the listed bytes.
#include "tests/e2e/e2e_support.h"
#include "tests/support/scripted_http_server.h"
#include "tools/delta_make.h"
#include "tools/publish_signing.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

const std::string list_get = "GET /downloads/korvix_v3/manifest_linux32_executables.txt.gz ";

// v2 replaces v1 (an image of the same family); other is of no version the patches know.
const client_image v1 = make_image("korvix_v1.01", 4096);
const client_image v2 = make_image("korvix_v1.02", 4096);
const client_image other = make_image("korvix_v0.99", 4096);

// v1 published and installed, then v2 published with the earlier web root as --previous.
struct delta_world : e2e_world {
    std::string patch_file =
        "patches/" + sha256_hex(v2.content) + "-" + sha256_hex(v1.content) + ".zst";
    std::string served_patch() const { return remote + "/" + patch_file; }
    bool publish_v2_after_v1(const std::vector<std::string> &options) {
        std::vector<std::string> again = options;
        again.insert(again.end(), {"--previous", www});
        return publish({v1}, options) && publish({v2}, again);
    }
    std::string key; // the list is signed with it when set
    std::string list() const { return remote + "/manifest_linux32_executables.txt.gz"; }
    // The served list's lines, each with its line feed.
    std::vector<std::string> list_lines() const {
        std::vector<std::string> lines;
        gzFile in = gzopen(list().c_str(), "rb");
        char line[6000];
        while (in != nullptr && gzgets(in, line, sizeof line) != nullptr)
            lines.push_back(line);
        if (in != nullptr)
            gzclose(in);
        return lines;
    }
    // Lists the served patch with its present size (and signs the list again).
    void relist_patch() {
        std::string text;
        const std::string mark = "# patch " + sha256_hex(v2.content) + " ";
        for (const std::string &line : list_lines())
            text += contains(line, mark) ? mark + sha256_hex(v1.content) + " " +
                                               std::to_string(read_file(served_patch()).size()) +
                                               " " + v2.name + "\n"
                                         : line;
        std::string error;
        ASSERT_TRUE(write_file(list(), gzip_text(text)));
        if (!key.empty()) {
            ASSERT_TRUE(sign_file(key, list(), list() + ".sig", &error)) << error;
        }
    }
    // The nginx access log, read once the server has stopped.
};

void flip_byte(const std::string &path, size_t at) {
    std::string bytes = read_file(path);
    bytes[at] = char(bytes[at] ^ 0x20);
    write_file(path, bytes);
}

// One case: how the world is spoiled after publishing, and what the run must show.
struct delta_case {
    const char *what;
    std::function<void(delta_world &)> spoil;
    bool patched;         // v2 came through the patch, not whole
    bool patch_requested; // the launcher asked for the patch
    const char *console;  // part of the line that says why the patch was not used, or null
};

const std::string victim_bytes = "a file of the player's own";

void run_case(delta_world &w, const delta_case &c) {
    SCOPED_TRACE(c.what);
    const std::string old_bytes = read_file(w.exe + "/" + v1.name);
    process_result run;
    std::string log;
    {
        nginx_server server(w.www);
        ASSERT_TRUE(server.running());
        run = w.run_launcher();
        server.stop(); // nginx may log a request after its client has gone
        log = read_file(server.access_log_path());
    }
    ASSERT_FALSE(run.timed_out) << run.output;
    EXPECT_TRUE(contains(run.output, started_line(v2.name))) << run.output;
    EXPECT_EQ(read_file(w.exe + "/" + v2.name), v2.content);
    EXPECT_TRUE(contains(read_file(w.manifest), manifest_line(v2))) << read_file(w.manifest);
    EXPECT_FALSE(contains(w.listed_but_not_whole(), v2.name)) << w.listed_but_not_whole();
    EXPECT_EQ(read_file(w.exe + "/" + v1.name), old_bytes) << "the old file was changed";
    EXPECT_FALSE(file_exists(w.exe + "/download.patch"));

    const std::string patch_get = "GET /downloads/korvix_v3/" + w.patch_file + " ";
    const std::string whole_get = "GET /downloads/korvix_v3/" + v2.name + " ";
    EXPECT_EQ(count_of(log, list_get), 1u) << log;
    EXPECT_EQ(count_of(log, patch_get), c.patch_requested ? 1u : 0u) << log;
    EXPECT_EQ(count_of(log, whole_get), c.patched ? 0u : 1u) << log;
    EXPECT_EQ(count_of(log, "\"GET /downloads/korvix_v3/patches/"), c.patch_requested ? 1u : 0u);
    const std::string fallback = "Unable to patch file '" + v2.name + "' - ";
    if (c.console != nullptr) {
        EXPECT_TRUE(contains(run.output, fallback + c.console)) << run.output;
    } else {
        EXPECT_FALSE(contains(run.output, fallback)) << run.output;
    }
    if (file_exists(w.dir / "victim")) {
        EXPECT_EQ(read_file(w.dir / "victim"), victim_bytes);
    }
}

const std::vector<delta_case> &cases() {
    static const std::vector<delta_case> all = {
        {"the patch applies", [](delta_world &) {}, true, true, nullptr},
        {"the installed file changed on disk",
         [](delta_world &w) { flip_byte(w.exe + "/" + v1.name, v1.content.size() / 2); }, false,
         true, "the patch is corrupt, downloading the whole file."},
        {"a corrupted patch",
         [](delta_world &w) {
             flip_byte(w.served_patch(), read_file(w.served_patch()).size() / 2);
         },
         false, true, "the patch is corrupt, downloading the whole file."},
        {"a truncated patch",
         [](delta_world &w) {
             const std::string bytes = read_file(w.served_patch());
             write_file(w.served_patch(), bytes.substr(0, bytes.size() - 6));
         },
         false, true, "the patch ends early, downloading the whole file."},
        {"a patch listed but missing", [](delta_world &w) { unlink(w.served_patch().c_str()); },
         false, true, "patch download failed, downloading the whole file."},
        // A well-formed patch whose result has the listed size but other bytes.
        {"a patch to other bytes of the listed size",
         [](delta_world &w) {
             std::string wrong = v2.content;
             wrong[wrong.size() - 100] ^= 1;
             std::string error;
             ASSERT_TRUE(make_delta_patch_bytes(v1.content.data(), v1.content.size(), wrong.data(),
                                                wrong.size(), w.served_patch(), &error))
                 << error;
             chmod(w.served_patch().c_str(), 0644);
             w.relist_patch();
         },
         false, true, "the result does not match the listed hash, downloading the whole file."},
        {"no patch for the installed hash", [](delta_world &w) { w.install({other}); }, false,
         false, nullptr},
        // A link planted where the patch is fetched to is not written through.
        {"a link at the patch's local file",
         [](delta_world &w) {
             ASSERT_TRUE(write_file(w.dir / "victim", victim_bytes));
             ASSERT_EQ(symlink((w.dir / "victim").c_str(), (w.exe + "/download.patch").c_str()), 0);
         },
         false, true, "patch download failed, downloading the whole file."},
    };
    return all;
}

TEST(DeltaUpdate, PatchOrWholeFileInTheSameRun) {
    for (const delta_case &c : cases()) {
        delta_world w;
        ASSERT_TRUE(w.publish_v2_after_v1({}));
        ASSERT_TRUE(file_exists(w.served_patch()));
        w.install({v1});
        c.spoil(w);
        run_case(w, c);
    }
}

// Which earlier images get a patch: the same family (the name without its digits) and a
// patch clearly smaller than the image; earlier images from a web root's list or a folder.
TEST(DeltaPublish, PatchesOnlyWhereTheyPay) {
    // Bytes that neither compress nor share runs with the earlier image.
    std::mt19937 random(17);
    std::string unrelated;
    for (int i = 0; i < 200000; ++i)
        unrelated.push_back(char(random()));
    struct row {
        const char *what;
        client_image earlier, image;
        bool from_folder; // --previous names a folder of images, not a web root
        bool patched;
        // The earlier web root's image changed after its list was made (a publication cut
        // short): a patch from those bytes would fail on every player's copy.
        bool earlier_changed = false;
    } rows[] = {
        {"next version", v1, v2, false, true},
        {"next version, earlier images in a folder", v1, v2, true, true},
        {"another family", v1, make_image("korvix_v1.03_beta", 4096), false, false},
        {"not below 60 %", v1, {"korvix_v1.02", unrelated}, false, false},
        {"the earlier image is not the one listed", v1, v2, false, false, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        delta_world w;
        std::string previous = w.www;
        if (r.from_folder) {
            previous = w.dir / "earlier";
            ASSERT_EQ(mkdir(previous.c_str(), 0755), 0);
            ASSERT_TRUE(write_file(previous + "/" + r.earlier.name, r.earlier.content));
        } else {
            ASSERT_TRUE(w.publish({r.earlier}));
            if (r.earlier_changed)
                flip_byte(w.remote + "/" + r.earlier.name, 100);
        }
        ASSERT_TRUE(w.publish({r.image}, {"--previous", previous}));
        const std::string patch = w.remote + "/patches/" + sha256_hex(r.image.content) + "-" +
                                  sha256_hex(r.earlier.content) + ".zst";
        std::string patch_lines;
        for (const std::string &line : w.list_lines())
            if (line.rfind("# patch ", 0) == 0)
                patch_lines += line;
        if (!r.patched) {
            EXPECT_EQ(patch_lines, "");
            EXPECT_FALSE(file_exists(patch));
            continue;
        }
        const std::string bytes = read_file(patch);
        EXPECT_EQ(patch_lines, "# patch " + sha256_hex(r.image.content) + " " +
                                   sha256_hex(r.earlier.content) + " " +
                                   std::to_string(bytes.size()) + " " + r.image.name + "\n");
        EXPECT_LT(bytes.size() * 10, r.image.content.size() * 6);
    }
}

// Signed, the patch lines come with the verified list and the result must have the listed
// SHA-256 as a download must.
TEST(DeltaUpdate, SignedListsCarryThePatchesToo) {
    for (const delta_case &c : cases()) {
        if (c.console != nullptr && !contains(c.console, "listed hash"))
            continue; // the other failures do not depend on signing
        delta_world w;
        w.launcher = DUSKMERE_SIGNED_LAUNCHER;
        w.key = DUSKMERE_TEST_KEYS_DIR "/first.pem";
        ASSERT_TRUE(w.publish_v2_after_v1({"--key", w.key}));
        w.install({v1});
        c.spoil(w);
        run_case(w, c);
    }
}

} // namespace
