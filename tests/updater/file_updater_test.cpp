// The file update engine: names, the update decision, the save rule, installs and failures.
#include "updater/file_updater.h"
#include "updater/update_run.h"

#include "tests/support/answer_sequence_server.h"
#include "tests/support/files.h"
#include "tests/support/local_manifest.h"
#include "tests/support/scripted_http_server.h"
#include "tools/delta_make.h"
#include "util/string_utils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

const char host[] = "updates.duskmere.example";
const char remote[] = "/downloads/korvix_v3";
const std::string hash_a = "aaaaaaaaaa0123456789aaaaaaaaaa";
const std::string hash_b = "bbbbbbbbbb0123456789bbbbbbbbbb";

// An updater on a scratch folder: executables/, its manifest and temporary file.
struct engine_fixture {
    scratch_dir dir{"file_updater"};
    std::string exe = dir / "executables";
    std::string manifest = exe + "/update_manifest.lst";
    std::string temp = exe + "/download.tmp";
    std::vector<std::string> messages;
    file_updater updater;

    engine_fixture() {
        mkdir(exe.c_str(), 0700);
        updater.user_context = &messages;
        updater.message_callback = [](void *context, const char *text) {
            static_cast<std::vector<std::string> *>(context)->push_back(text);
        };
    }
    // Destination, temporary file and manifest set in the owner's order.
    void set_up() {
        ASSERT_EQ(updater.set_destination_dir(exe.c_str()), 1);
        ASSERT_EQ(updater.set_temp_file(temp.c_str()), 1);
        updater.set_manifest_file(manifest.c_str());
    }
    update_run_paths run_paths() const {
        return {remote, "list.gz", manifest.c_str(), exe.c_str(), temp.c_str()};
    }
    // The chosen records from hosts, in a run with the fixture's paths.
    update_result update_files_from(const char *hosts, const pointer_list *records) {
        update_run run(hosts, run_paths());
        return updater.update_files(run, records);
    }
    // A whole run of engine from hosts, with its own choice (every file that needs an
    // update); the run's lines join the engine's.
    update_result update_from(file_updater &engine, const char *hosts) {
        update_run run(hosts, run_paths());
        run.verbose = engine.verbose;
        run.net.message_callback = [](void *context, const char *text) {
            static_cast<std::vector<std::string> *>(context)->push_back(text);
        };
        run.net.message_context = &messages;
        update_selection_rule every_needed_file;
        return engine.update(run, every_needed_file);
    }
    bool said(const std::string &text) const {
        for (const std::string &m : messages)
            if (m == text)
                return true;
        return false;
    }
};

struct record_list {
    std::vector<manifest_entry *> records;
    pointer_list list;
    record_list() { list.init(); }
    ~record_list() {
        for (manifest_entry *e : records)
            free_manifest_entry(e);
        list.release();
    }
    void add(const std::string &name, const std::string &hash, int32_t size) {
        records.push_back(new_manifest_entry(name.c_str(), hash.c_str(), size));
        list.push(records.back());
    }
};

TEST(UpdateNames, TheUpdatersOwnFilesAreRefused) {
    engine_fixture f;
    f.set_up();
    EXPECT_EQ(f.updater.accepts_name("korvix_v1.01"), 1);
    EXPECT_EQ(f.updater.accepts_name("download.tmp"), 0);
    EXPECT_EQ(f.updater.accepts_name("./update_manifest.lst"), 0);
    EXPECT_EQ(f.updater.accepts_name("//download.tmp"), 0);
    EXPECT_EQ(f.updater.accepts_name("../x"), 0);
    EXPECT_EQ(f.updater.accepts_name("update_serial.txt"), 0);
    EXPECT_EQ(f.updater.accepts_name("./update_serial.txt.tmp"), 0);
    EXPECT_EQ(f.updater.accepts_name("download.tmp.note.tmp"), 0); // a note being put
    EXPECT_EQ(f.updater.accepts_name("sub/update_serial.txt"), 1);
}

TEST(NeedsUpdate, SizeAndHashDecide) {
    engine_fixture f;
    ASSERT_TRUE(
        write_file(f.manifest, std::string(manifest_header) + manifest_record(hash_a, 10, "img")));
    ASSERT_TRUE(write_file(f.exe + "/img", std::string(10, 'x')));
    f.set_up();
    struct row {
        const char *name;
        std::string hash;
        int32_t size;
        int needed;
    };
    const row rows[] = {
        {"img", hash_a, 10, 0},   {"img", hash_b, 10, 1},
        {"img", hash_a, 11, 1},   {"img", hash_a.substr(0, 20), 10, 1},
        {"other", hash_a, 10, 1},
    };
    for (const row &r : rows) {
        manifest_entry *record = new_manifest_entry(r.name, r.hash.c_str(), r.size);
        EXPECT_EQ(f.updater.needs_update(record), r.needed) << r.name << " " << r.size;
        free_manifest_entry(record);
    }
}

TEST(PeriodicSave, TenSecondsAfterTheLastCleanTick) {
    // Times in seconds of each tick; the manifest is changed at the tick marked dirty.
    struct step {
        int32_t time;
        bool make_dirty_before;
        bool saved_after;
    };
    const step steps[] = {
        {100, false, false}, // clean: the reference moves to 100
        {105, true, false},  // changed since: 5 s after the last clean tick
        {110, false, false}, // exactly 10 s: not yet
        {111, false, true},  // more than 10 s: saved
        {115, true, false},  // changed again, 4 s after the save
        {121, false, false}, {122, false, true},
    };
    engine_fixture f;
    f.set_up();
    static int32_t now;
    f.updater.clock = []() { return now; };
    manifest_entry *record = new_manifest_entry("img", hash_a.c_str(), 10);
    int saves = 0;
    for (const step &s : steps) {
        now = s.time;
        if (s.make_dirty_before) {
            record->size += 1;
            f.updater.manifest.update_entry(record);
            f.updater.manifest_dirty = 1;
            unlink(f.manifest.c_str());
        }
        f.updater.progress_tick();
        EXPECT_EQ(file_exists(f.manifest), s.saved_after) << "at " << s.time;
        if (s.saved_after) {
            ++saves;
            EXPECT_EQ(read_file(f.manifest),
                      std::string(manifest_header) + manifest_record(hash_a, record->size, "img"));
            EXPECT_EQ(f.updater.manifest_dirty, 0);
            unlink(f.manifest.c_str());
        }
    }
    EXPECT_EQ(saves, 2);
    // Nothing changed since the last save: completion writes nothing.
    f.updater.save_on_completion();
    EXPECT_FALSE(file_exists(f.manifest));
    free_manifest_entry(record);
}

// A manifest that cannot be saved stops the run where the save failed, with its line said
// once, and the run's result tells the caller to end the process. Files the run had not
// reached yet are not requested.
TEST(UpdateFiles, UnsavableManifestStopsTheRun) {
    const char bail[] = "Error - unable to save manifest file.  Bailing out.";
    struct row {
        const char *what;
        bool img_listed;     // "img" is listed at another size: its line must leave first
        bool clock_runs;     // each clock reading is 100 s after the last: periodic saves are due
        bool img_installed;  // the new "img" is in place
        bool next_requested; // the file after it was fetched
    };
    const row rows[] = {
        {"save at completion", false, false, true, true},
        {"save before the replace", true, false, false, false},
        {"periodic save after a file", false, true, true, false},
    };
    for (const row &r : rows) {
        engine_fixture f;
        if (r.img_listed) {
            ASSERT_TRUE(write_file(f.manifest, std::string(manifest_header) +
                                                   manifest_record(hash_a, 3, "img")));
            ASSERT_TRUE(write_file(f.exe + "/img", "old"));
        }
        f.set_up();
        static int32_t now;
        now = 1000;
        if (r.clock_runs)
            f.updater.clock = []() { return now += 100; };
        free_string(&f.updater.manifest_file);
        f.updater.manifest_file = dup_string((f.dir / "no/such/folder/manifest").c_str());
        scripted_http_server server;
        ASSERT_TRUE(server.running());
        server.answer(std::string(remote) + "/img", "fresh");
        server.answer(std::string(remote) + "/next", "later");
        record_list records;
        records.add("img", hash_b, 5);
        records.add("next", hash_b, 5);

        EXPECT_EQ(f.update_files_from(host, &records.list), update_manifest_unsaved) << r.what;
        EXPECT_EQ(std::count(f.messages.begin(), f.messages.end(), bail), 1) << r.what;
        EXPECT_EQ(f.messages.back(), bail) << r.what;
        EXPECT_EQ(read_file(f.exe + "/img"), r.img_installed ? "fresh" : "old") << r.what;
        const std::vector<std::string> requests = server.requests();
        EXPECT_EQ(std::count(requests.begin(), requests.end(), std::string(remote) + "/next"),
                  r.next_requested ? 1 : 0)
            << r.what;
        // Nothing later tries the save again, nor moves the bar.
        EXPECT_EQ(f.updater.save_on_completion(), update_manifest_unsaved) << r.what;
        EXPECT_EQ(std::count(f.messages.begin(), f.messages.end(), bail), 1) << r.what;
    }
}

// The periodic save comes between a download's writes; one that fails ends the download
// there, not after the rest of the file has come: the run is ending anyway. The clock jumps
// past the save interval once the second file has been asked for, while the manifest holds
// the first file's change.
TEST(UpdateFiles, FailedPeriodicSaveStopsTheDownloadAtOnce) {
    const char bail[] = "Error - unable to save manifest file.  Bailing out.";
    engine_fixture f;
    f.set_up();
    free_string(&f.updater.manifest_file);
    f.updater.manifest_file = dup_string((f.dir / "no/such/folder/manifest").c_str());
    static scripted_http_server *server;
    scripted_http_server running;
    ASSERT_TRUE(running.running());
    server = &running;
    f.updater.clock = []() { return int32_t(server->requests().size() < 2 ? 1000 : 2000); };
    const std::string big(8 * 1024 * 1024, 'b');
    running.answer(std::string(remote) + "/img", "fresh");
    running.answer(std::string(remote) + "/big", big);
    record_list records;
    records.add("img", hash_b, 5);
    records.add("big", hash_b, int32_t(big.size()));

    EXPECT_EQ(f.update_files_from(host, &records.list), update_manifest_unsaved);
    EXPECT_EQ(std::count(f.messages.begin(), f.messages.end(), bail), 1);
    EXPECT_EQ(f.messages.back(), bail);
    EXPECT_EQ(read_file(f.exe + "/img"), "fresh");
    EXPECT_FALSE(file_exists(f.exe + "/big"));
    // Not a byte of the file after the failed save was written.
    EXPECT_EQ(read_file(f.temp).size(), 0u);
}

// Every result has a line of its own; the lines the engine says for a result are these.
TEST(UpdateResultTexts, EachResultHasItsOwnNameAndLine) {
    const update_result codes[] = {update_ok,
                                   update_no_temp_file,
                                   update_no_destination,
                                   update_no_manifest_file,
                                   update_no_remote_manifest,
                                   update_unwriteable,
                                   update_manifest_unsaved};
    std::vector<std::string> names, lines;
    for (update_result code : codes) {
        names.push_back(update_result_name(code));
        lines.push_back(update_result_message(code));
    }
    for (size_t i = 0; i < names.size(); ++i)
        for (size_t j = i + 1; j < names.size(); ++j) {
            EXPECT_NE(names[i], names[j]);
            EXPECT_NE(lines[i], lines[j]);
        }
    EXPECT_EQ(std::count(names.begin(), names.end(), "unknown"), 0);
    EXPECT_STREQ(update_result_name(update_result(7)), "unknown");
    EXPECT_STREQ(update_result_message(update_result(-1)), "unknown");
}

struct served_image {
    std::string name;
    std::string body;
    delivery how;
    int32_t listed_size; // -1: the body's size
};

TEST(UpdateFiles, InstallsOnlyWholeDownloads) {
    struct row {
        const char *what;
        served_image image;
        bool installed;
        std::string message;
    };
    const std::string body(300000, 'n');
    const row rows[] = {
        {"whole", {"img", body, delivery::whole, -1}, true, ""},
        {"subfolder", {"sub/dir/img", body, delivery::whole, -1}, true, ""},
        {"leading slash", {"/img", body, delivery::whole, -1}, true, ""},
        {"without length", {"img", body, delivery::without_length, -1}, true, ""},
        {"cut short",
         {"img", body, delivery::cut_short, -1},
         false,
         "Unable to update file 'img' - download failed."},
        {"missing on server",
         {"img", "", delivery::whole, -2},
         false,
         "Unable to update file 'img' - download failed."},
        {"listed size differs",
         {"img", body, delivery::whole, 400000},
         false,
         "Unable to update file 'img' - download incomplete, size differs from the listed "
         "one."},
        // A body past the listed size ends the download where it passes it.
        {"longer than listed",
         {"img", body, delivery::whole, 1000},
         false,
         "Unable to update file 'img' - download failed."},
        {"longer than listed, without length",
         {"img", body, delivery::without_length, 1000},
         false,
         "Unable to update file 'img' - download failed."},
        {"outside",
         {"../img", body, delivery::whole, -1},
         false,
         "Unable to update file '../img' - unsafe file name, refused."},
        {"onto the manifest",
         {"update_manifest.lst", body, delivery::whole, -1},
         false,
         "Unable to update file 'update_manifest.lst' - unsafe file name, refused."},
    };
    for (const row &r : rows) {
        engine_fixture f;
        const std::string old_image = "old image";
        const std::string old_manifest =
            std::string(manifest_header) + manifest_record(hash_a, 9, "img");
        ASSERT_TRUE(write_file(f.manifest, old_manifest));
        ASSERT_TRUE(write_file(f.exe + "/img", old_image));
        f.set_up();
        scripted_http_server server;
        ASSERT_TRUE(server.running());
        const std::string request =
            std::string(remote) + (r.image.name[0] == '/' ? "" : "/") + r.image.name;
        if (r.image.listed_size != -2)
            server.answer(request, r.image.body, r.image.how);
        const int32_t size =
            r.image.listed_size < 0 ? int32_t(r.image.body.size()) : r.image.listed_size;
        record_list records;
        records.add(r.image.name, hash_b, size);

        EXPECT_EQ(f.update_files_from(host, &records.list), update_ok) << r.what;

        fixed_text normal;
        const bool safe = normalize_update_name(r.image.name.c_str(), &normal) &&
                          r.image.name != "update_manifest.lst";
        const std::string target = f.exe + "/" + normal.text;
        if (r.installed) {
            EXPECT_EQ(read_file(target), r.image.body) << r.what;
            std::string expected =
                std::string(manifest_header) + manifest_record(hash_b, size, r.image.name);
            if (r.image.name != "img")
                expected += manifest_record(hash_a, 9, "img");
            EXPECT_EQ(read_file(f.manifest), expected) << r.what;
            EXPECT_FALSE(file_exists(f.temp)) << r.what;
        } else {
            EXPECT_EQ(read_file(f.exe + "/img"), old_image) << r.what;
            EXPECT_EQ(read_file(f.manifest), old_manifest) << r.what;
            EXPECT_TRUE(f.said(r.message)) << r.what;
        }
        if (!safe) {
            EXPECT_TRUE(server.requests().empty()) << r.what;
            EXPECT_FALSE(file_exists(f.dir / "img")) << r.what;
        }
    }
}

// With content checks on, the hash taken while the body is written decides, over however
// many writes the body arrives in.
TEST(UpdateFiles, CheckedContentMustHaveTheListedHash) {
    struct row {
        const char *what;
        std::string served;
        delivery how;
        bool installed;
        std::string message;
    };
    const std::string body(300000, 'n');
    std::string same_size_other_bytes = body;
    same_size_other_bytes[150000] = 'x';
    const std::string mismatch = "Unable to update file 'img' - content does not match the "
                                 "manifest.";
    const row rows[] = {
        {"listed bytes", body, delivery::whole, true, ""},
        {"listed bytes without length", body, delivery::without_length, true, ""},
        {"one byte changed", same_size_other_bytes, delivery::whole, false, mismatch},
        // Stopped as soon as it passes the listed size, before any hash is taken.
        {"longer", body + "n", delivery::whole, false,
         "Unable to update file 'img' - download failed."},
        {"cut short", body, delivery::cut_short, false,
         "Unable to update file 'img' - download failed."},
    };
    for (const row &r : rows) {
        engine_fixture f;
        const std::string old_manifest =
            std::string(manifest_header) + manifest_record(hash_a, 9, "img");
        ASSERT_TRUE(write_file(f.manifest, old_manifest));
        ASSERT_TRUE(write_file(f.exe + "/img", "old image"));
        f.set_up();
        f.updater.check_content = 1;
        scripted_http_server server;
        ASSERT_TRUE(server.running());
        server.answer(std::string(remote) + "/img", r.served, r.how);
        record_list records;
        records.add("img", sha256_hex(body), int32_t(body.size()));

        EXPECT_EQ(f.update_files_from(host, &records.list), 0) << r.what;
        if (r.installed) {
            EXPECT_EQ(read_file(f.exe + "/img"), body) << r.what;
            EXPECT_EQ(read_file(f.manifest),
                      std::string(manifest_header) +
                          manifest_record(sha256_hex(body), int(body.size()), "img"))
                << r.what;
        } else {
            EXPECT_EQ(read_file(f.exe + "/img"), "old image") << r.what;
            EXPECT_EQ(read_file(f.manifest), old_manifest) << r.what;
            EXPECT_TRUE(f.said(r.message)) << r.what;
        }
    }
}

// A resumed download is hashed over every byte of the file: the part kept from an earlier
// attempt or run is read back into the hash before the rest is appended, so bytes on disk
// that are not the listed file's are caught however the file was put together.
TEST(UpdateFiles, ResumedContentIsHashedWhole) {
    using namespace scripted_answers;
    std::string body(300000, '\0');
    for (size_t i = 0; i < body.size(); ++i)
        body[i] = char(i * 7 + i / 251); // no two neighbouring blocks alike
    std::string damaged = body.substr(0, 120000);
    damaged[1000] = char(damaged[1000] ^ 1);
    const std::string mismatch = "Unable to update file 'img' - content does not match the "
                                 "manifest.";
    struct row {
        const char *what;
        std::string partial; // left by an earlier run with a matching note ("": none)
        std::vector<answer_sequence_server::script> answers;
        bool installed;
    } rows[] = {
        {"cut at 40 %, then the rest", "", {cut_at(body, 120000), rest_from(body, 120000)}, true},
        {"cut, then the whole file again", "", {cut_at(body, 120000), whole(body, "\"v2\"")}, true},
        {"an earlier run's bytes, then the rest",
         body.substr(0, 120000),
         {rest_from(body, 120000)},
         true},
        {"an earlier run's bytes that are not the file's",
         damaged,
         {rest_from(body, 120000)},
         false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        engine_fixture f;
        const std::string old_manifest =
            std::string(manifest_header) + manifest_record(hash_a, 9, "img");
        ASSERT_TRUE(write_file(f.manifest, old_manifest));
        ASSERT_TRUE(write_file(f.exe + "/img", "old image"));
        if (!r.partial.empty()) {
            ASSERT_TRUE(write_file(f.temp, r.partial));
            ASSERT_TRUE(write_file(f.temp + ".note", "name img\nsize 300000\nhash " +
                                                         sha256_hex(body) +
                                                         "\nvalidator \"v1\"\nlength 120000\n"));
        }
        f.set_up();
        f.updater.check_content = 1;
        answer_sequence_server server(r.answers, "127.0.0.1", 80, 3000);
        ASSERT_TRUE(server.running());
        record_list records;
        records.add("img", sha256_hex(body), int32_t(body.size()));
        EXPECT_EQ(f.update_files_from("127.0.0.1", &records.list), 0);
        server.stop();
        // Only the first request of a fresh file is the plain one.
        ASSERT_FALSE(server.requests().empty());
        EXPECT_EQ(server.requests()[0].find("Range:") != std::string::npos, !r.partial.empty());
        EXPECT_EQ(read_file(f.exe + "/img") == body, r.installed);
        EXPECT_EQ(f.said(mismatch), !r.installed);
        if (!r.installed) {
            EXPECT_EQ(read_file(f.exe + "/img"), "old image");
            EXPECT_EQ(read_file(f.manifest), old_manifest);
        }
    }
}

TEST(UpdateFiles, ProgressCountsEveryFileAndEndsAtTheTotal) {
    engine_fixture f;
    f.set_up();
    scripted_http_server server;
    server.answer(std::string(remote) + "/one", std::string(100000, '1'));
    server.answer(std::string(remote) + "/three", std::string(50000, '3'));
    record_list records;
    records.add("one", hash_a, 100000);
    records.add("two", hash_a, 70000); // missing on the server
    records.add("three", hash_b, 50000);
    std::vector<std::pair<double, double>> progress;
    f.updater.user_context = &progress;
    f.updater.message_callback = nullptr;
    f.updater.overall_progress_callback = [](void *context, double done, double total) {
        static_cast<std::vector<std::pair<double, double>> *>(context)->push_back({done, total});
    };
    EXPECT_EQ(f.update_files_from(host, &records.list), update_ok);
    ASSERT_FALSE(progress.empty());
    double last = 0;
    for (auto &p : progress) {
        EXPECT_GE(p.first, last);
        EXPECT_EQ(p.second, 220000);
        last = p.first;
    }
    EXPECT_EQ(progress.back().first, 220000);
    EXPECT_EQ(read_file(f.manifest), std::string(manifest_header) +
                                         manifest_record(hash_b, 50000, "three") +
                                         manifest_record(hash_a, 100000, "one"));
}

// Where the overall progress of the running test goes (the callback's context is the
// fixture's message list).
std::vector<std::pair<double, double>> *progress_seen = nullptr;

// An image installed under an earlier name and its next version, with the patch between them.
struct patched_pair {
    std::string old_bytes, new_bytes, patch;
    patched_pair(const std::string &scratch) {
        for (int i = 0; i < 150000; ++i)
            old_bytes.push_back(char((i * 2654435761u) >> 11));
        new_bytes = old_bytes;
        new_bytes.replace(70000, 6, "v1.02!");
        std::string error;
        EXPECT_TRUE(make_delta_patch_bytes(old_bytes.data(), old_bytes.size(), new_bytes.data(),
                                           new_bytes.size(), scratch, &error))
            << error;
        patch = read_file(scratch);
    }
    // The old image installed and listed, as the patch's base.
    bool install_old(const engine_fixture &f) const {
        return write_file(f.exe + "/korvix_v1.01", old_bytes) &&
               write_file(f.manifest, std::string(manifest_header) +
                                          manifest_record(sha256_hex(old_bytes),
                                                          int(old_bytes.size()), "korvix_v1.01"));
    }
};

TEST(UpdateFiles, PatchedOrWholeAndTheBarNeverMovesBack) {
    struct row {
        const char *what;
        bool spoil;         // the served patch is corrupt
        bool base_replaced; // korvix_v1.01, the patch's base, is updated first in the run
        const char *why;    // the line's reason when the whole file follows, or null
    };
    const row rows[] = {
        {"patch applies", false, false, nullptr},
        {"patch corrupt", true, false, "the patch is corrupt"},
        {"base replaced earlier in the run", false, true, "the file it applies to was replaced"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        engine_fixture f;
        const patched_pair images(f.dir / "made.zst");
        const std::string old_hash = sha256_hex(images.old_bytes);
        const std::string new_hash = sha256_hex(images.new_bytes);
        const std::string replacement(1000, 'r');
        ASSERT_TRUE(write_file(f.exe + "/korvix_v1.01", images.old_bytes));
        ASSERT_TRUE(
            write_file(f.manifest, std::string(manifest_header) +
                                       manifest_record(old_hash, int(images.old_bytes.size()),
                                                       "korvix_v1.01")));
        f.set_up();
        const std::string line = "# patch " + new_hash + " " + old_hash + " " +
                                 std::to_string(images.patch.size()) + " korvix_v1.02";
        ASSERT_EQ(f.updater.patches.read_line(line.c_str()), 1);
        std::string served = images.patch;
        if (r.spoil)
            served[served.size() / 2] ^= 0x40;
        scripted_http_server server;
        const std::string patch_path =
            std::string(remote) + "/patches/" + new_hash + "-" + old_hash + ".zst";
        const std::string whole_path = std::string(remote) + "/korvix_v1.02";
        server.answer(patch_path, served);
        server.answer(whole_path, images.new_bytes);
        server.answer(std::string(remote) + "/korvix_v1.01", replacement);
        record_list records;
        if (r.base_replaced)
            records.add("korvix_v1.01", sha256_hex(replacement), int32_t(replacement.size()));
        records.add("korvix_v1.02", new_hash, int32_t(images.new_bytes.size()));
        std::vector<std::pair<double, double>> progress;
        f.updater.overall_progress_callback = [](void *, double done, double total) {
            progress_seen->push_back({done, total});
        };
        progress_seen = &progress;
        EXPECT_EQ(f.update_files_from(host, &records.list), update_ok);
        progress_seen = nullptr;

        EXPECT_EQ(read_file(f.exe + "/korvix_v1.02"), images.new_bytes);
        EXPECT_EQ(read_file(f.exe + "/korvix_v1.01"),
                  r.base_replaced ? replacement : images.old_bytes);
        EXPECT_FALSE(file_exists(f.exe + "/download.patch"));
        std::vector<std::string> expected;
        if (r.base_replaced)
            expected.push_back(std::string(remote) + "/korvix_v1.01");
        else
            expected.push_back(patch_path);
        if (r.why != nullptr)
            expected.push_back(whole_path);
        EXPECT_EQ(server.requests(), expected);
        if (r.why != nullptr) {
            EXPECT_TRUE(f.said(std::string("Unable to patch file 'korvix_v1.02' - ") + r.why +
                               ", downloading the whole file."));
        }
        // The patch stands in for the file; the bar only moves forward and ends full.
        ASSERT_FALSE(progress.empty());
        EXPECT_EQ(progress.front().second,
                  double(images.patch.size()) + (r.base_replaced ? replacement.size() : 0));
        double shown = 0;
        for (auto &p : progress) {
            EXPECT_GE(p.first / p.second, shown - 1e-9);
            shown = p.first / p.second;
        }
        EXPECT_DOUBLE_EQ(progress.back().first, progress.back().second);
    }
}

// An earlier run's cut whole download of the same version, with its note, and then a patch
// that fails part way: the whole file that follows starts over instead of resuming onto the
// patch's undecided bytes.
TEST(UpdateFiles, AFailedPatchLeavesNothingToResumeOnto) {
    using namespace scripted_answers;
    engine_fixture f;
    const patched_pair images(f.dir / "made.zst");
    const std::string old_hash = sha256_hex(images.old_bytes);
    const std::string new_hash = sha256_hex(images.new_bytes);
    ASSERT_TRUE(images.install_old(f));
    ASSERT_TRUE(write_file(f.temp, images.new_bytes.substr(0, 60000)));
    ASSERT_TRUE(write_file(f.temp + ".note",
                           "name korvix_v1.02\nsize " + std::to_string(images.new_bytes.size()) +
                               "\nhash " + new_hash + "\nvalidator \"v1\"\nlength 60000\n"));
    f.set_up();
    const std::string cut_patch = images.patch.substr(0, images.patch.size() - 6);
    const std::string line = "# patch " + new_hash + " " + old_hash + " " +
                             std::to_string(cut_patch.size()) + " korvix_v1.02";
    ASSERT_EQ(f.updater.patches.read_line(line.c_str()), 1);
    const std::vector<answer_sequence_server::script> answers = {whole(cut_patch),
                                                                 whole(images.new_bytes)};
    answer_sequence_server server(answers, "127.0.0.1", 80, 3000);
    ASSERT_TRUE(server.running());
    record_list records;
    records.add("korvix_v1.02", new_hash, int32_t(images.new_bytes.size()));
    EXPECT_EQ(f.update_files_from("127.0.0.1", &records.list), update_ok);
    server.stop();
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(server.requests()[1].find("Range:"), std::string::npos) << server.requests()[1];
    EXPECT_EQ(read_file(f.exe + "/korvix_v1.02"), images.new_bytes);
    EXPECT_TRUE(f.said("Unable to patch file 'korvix_v1.02' - the patch ends early, downloading "
                       "the whole file."));
}

// A mirror that serves a patch of the listed size whose result is not the listed file fails
// that host for the patch: the next host is asked for it in the same run, with one line, and
// the patch is applied from its copy; no whole file is fetched.
TEST(UpdateFiles, AWrongPatchIsAskedOfTheNextHost) {
    using namespace scripted_answers;
    engine_fixture f;
    const patched_pair images(f.dir / "made.zst");
    const std::string old_hash = sha256_hex(images.old_bytes);
    const std::string new_hash = sha256_hex(images.new_bytes);
    ASSERT_TRUE(images.install_old(f));
    f.set_up();
    const std::string line = "# patch " + new_hash + " " + old_hash + " " +
                             std::to_string(images.patch.size()) + " korvix_v1.02";
    ASSERT_EQ(f.updater.patches.read_line(line.c_str()), 1);
    std::string wrong = images.patch;
    for (size_t i = wrong.size() / 2; i < wrong.size() / 2 + 16 && i < wrong.size(); ++i)
        wrong[i] = char(wrong[i] ^ 0x33);
    answer_sequence_server first({whole(wrong)}, "127.0.0.2", 80, 3000);
    answer_sequence_server next({whole(images.patch)}, "127.0.0.1", 80, 3000);
    ASSERT_TRUE(first.running());
    ASSERT_TRUE(next.running());
    record_list records;
    records.add("korvix_v1.02", new_hash, int32_t(images.new_bytes.size()));
    EXPECT_EQ(f.update_files_from("127.0.0.2,127.0.0.1", &records.list), update_ok);
    first.stop();
    next.stop();
    EXPECT_EQ(first.requests().size(), 1u);
    ASSERT_EQ(next.requests().size(), 1u);
    EXPECT_NE(next.requests()[0].find("/patches/"), std::string::npos) << next.requests()[0];
    EXPECT_EQ(read_file(f.exe + "/korvix_v1.02"), images.new_bytes);
    EXPECT_TRUE(f.said("Host '127.0.0.2' served '" + new_hash + "-" + old_hash +
                       ".zst' with bytes that do not match the list, trying '127.0.0.1'."))
        << ::testing::PrintToString(f.messages);
    for (const std::string &m : f.messages)
        EXPECT_EQ(m.find("Unable to"), std::string::npos) << m;
}

TEST(UpdateFiles, UnusableFolders) {
    struct row {
        bool temp_set;
        bool dest_set;
        bool dest_blocked;
        int result;
        const char *message;
    };
    const row rows[] = {
        {false, true, false, update_no_temp_file, "No temporary download filename set."},
        {true, false, false, update_no_destination,
         "No destination path set to store downloaded files."},
        {true, true, true, update_unwriteable, "Download base path appears to be unwriteable."},
    };
    for (const row &r : rows) {
        engine_fixture f;
        ASSERT_TRUE(write_file(f.dir / "plain", "a file in the way"));
        if (r.dest_set)
            f.updater.set_destination_dir(r.dest_blocked ? (f.dir / "plain/exe").c_str()
                                                         : f.exe.c_str());
        if (r.temp_set)
            f.updater.set_temp_file((f.dir / "download.tmp").c_str());
        record_list records;
        records.add("img", hash_a, 5);
        EXPECT_EQ(f.update_files_from(host, &records.list), r.result);
        EXPECT_TRUE(f.said(r.message)) << r.message;
    }
}

TEST(Update, ExcludedAndCurrentFilesAreLeftAlone) {
    engine_fixture f;
    ASSERT_TRUE(write_file(f.manifest,
                           std::string(manifest_header) + manifest_record(hash_a, 4, "current")));
    ASSERT_TRUE(write_file(f.exe + "/current", "cccc"));
    ASSERT_TRUE(write_file(f.dir / "exclude.txt", "# kept by hand\n\n  local build\nnothing\n"));
    f.set_up();
    ASSERT_EQ(f.updater.load_exclude_file((f.dir / "exclude.txt").c_str()), 1);
    EXPECT_EQ(f.updater.load_exclude_file((f.dir / "missing.txt").c_str()), 0);

    {
        scripted_http_server server;
        const std::string list = manifest_record(hash_b, 5, "new") +
                                 manifest_record(hash_a, 4, "current") +
                                 manifest_record(hash_b, 3, "local build");
        server.answer(std::string(remote) + "/list.gz", gzip_text(list));
        server.answer(std::string(remote) + "/new", "fresh");
        EXPECT_EQ(f.update_from(f.updater, host), update_ok);
        EXPECT_EQ(server.requests(), (std::vector<std::string>{std::string(remote) + "/list.gz",
                                                               std::string(remote) + "/new"}));
        EXPECT_TRUE(f.said("Skipping file 'local build'."));
        EXPECT_TRUE(f.said("One file to update."));
        EXPECT_EQ(read_file(f.exe + "/new"), "fresh");
    }

    // The list is gone now: the run stops with its own result.
    scripted_http_server empty_server;
    file_updater again;
    again.set_destination_dir(f.exe.c_str());
    again.set_temp_file(f.temp.c_str());
    again.set_manifest_file(f.manifest.c_str());
    EXPECT_EQ(f.update_from(again, host), update_no_remote_manifest);
}

} // namespace
