// The launcher built with update keys against a real web server: signed lists, refusals.
#include "tests/e2e/e2e_support.h"
#include "tests/support/scripted_http_server.h"
#include "tools/publish_signing.h"

#include "updater/inline_signature.h"
#include "updater/update_signature.h"
#include "util/base64.h"
#include "util/monotonic_clock.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

const std::string signature_path = list_path + ".sig";
const std::string first_key = DUSKMERE_TEST_KEYS_DIR "/first.pem";
const std::string second_key = DUSKMERE_TEST_KEYS_DIR "/second.pem";

const client_image r1 = make_image("korvix_v1.02");
const client_image r2 = make_image("korvix_v1.01");
const client_image r3 = make_image("korvix_v1.03");

const std::string no_signature_line = "Error fetching signature file "
                                      "'manifest_linux32_executables.txt.gz.sig' from remote "
                                      "server, aborting update.\n";
const std::string malformed_line = "Signature file 'manifest_linux32_executables.txt.gz.sig' "
                                   "is malformed, aborting update.\n";
const std::string no_key_line = "Update file 'manifest_linux32_executables.txt.gz' is not signed "
                                "by any built-in key, aborting update.\n";
const std::string mismatched_pair_line =
    "Update file 'manifest_linux32_executables.txt.gz' and its signature file "
    "'manifest_linux32_executables.txt.gz.sig' do not match: a cache on the way or a "
    "publication in progress, aborting update.\n";
const std::string malformed_inline_line = "Update file 'manifest_linux32_executables.txt.gz' "
                                          "has a malformed signature in its header, aborting "
                                          "update.\n";
const std::string generic_fetch_line = "Error fetching update file";
const char all_zero_key[] = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

std::string substituted_line(int serial) {
    return "Update file 'manifest_linux32_executables.txt.gz' has serial " +
           std::to_string(serial) +
           " but is not the list accepted with that serial (substituted), aborting update.\n";
}

// OpenSSL's own Ed25519 verdict, without the launcher's checks around it.
bool raw_openssl_verifies(const std::string &key, const std::string &signature,
                          const std::string &data) {
    const auto bytes = [](const std::string &text) {
        return reinterpret_cast<const unsigned char *>(text.data());
    };
    EVP_PKEY *pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes(key), key.size());
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    const bool good = pkey != nullptr && context != nullptr &&
                      EVP_DigestVerifyInit(context, nullptr, nullptr, nullptr, pkey) == 1 &&
                      EVP_DigestVerify(context, bytes(signature), signature.size(), bytes(data),
                                       data.size()) == 1;
    EVP_MD_CTX_free(context);
    EVP_PKEY_free(pkey);
    return good;
}

// The publisher's line for an image in the list it serves.
std::string list_line(const client_image &image) {
    return sha256_hex(image.content) + " " + std::to_string(image.content.size()) + " " +
           image.name + "\n";
}

// The names in a folder, sorted.
std::vector<std::string> names_in(const std::string &folder) {
    std::vector<std::string> names;
    if (DIR *dir = opendir(folder.c_str())) {
        while (dirent *item = readdir(dir))
            if (strcmp(item->d_name, ".") != 0 && strcmp(item->d_name, "..") != 0)
                names.push_back(item->d_name);
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string verified_line(int key, int serial) {
    return "Update file 'manifest_linux32_executables.txt.gz' signature verified (key " +
           std::to_string(key) + "), serial " + std::to_string(serial) + ".\n";
}

// Every file under root but those under skip, with its bytes: what a run must leave alone.
std::map<std::string, std::string> files_under(const std::string &root, const std::string &skip) {
    std::map<std::string, std::string> files;
    namespace fs = std::filesystem;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(root, error);
         it != fs::recursive_directory_iterator(); it.increment(error)) {
        const std::string path = it->path().string();
        if (path.compare(0, skip.size(), skip) == 0)
            continue;
        files[path] = it->is_regular_file() ? read_file(path) : std::string("(not a file)");
    }
    return files;
}

std::string gunzip_file(const std::string &path) {
    std::string text;
    gzFile in = gzopen(path.c_str(), "rb");
    if (in == nullptr)
        return text;
    char block[4096];
    int n;
    while ((n = gzread(in, block, sizeof block)) > 0)
        text.append(block, size_t(n));
    gzclose(in);
    return text;
}

// A world whose launcher checks signatures with the two test keys built in.
struct signed_world : e2e_world {
    signed_world() { launcher = DUSKMERE_SIGNED_LAUNCHER; }
    std::string list() const { return www + list_path; }
    std::string signature() const { return www + signature_path; }
    std::string serial_file() const { return exe + "/update_serial.txt"; }
    // What the launcher keeps after accepting the served list under serial.
    std::string kept_serial(int serial) const {
        return std::to_string(serial) + " " + sha256_hex(read_file(list())) + "\n";
    }
    // Publishes images under the serial of the list already served, which the publisher
    // refuses in place: so from an empty web root, as a careless or hostile operator could.
    bool publish_again_under_serial(const std::vector<client_image> &images, int serial) {
        return unlink(list().c_str()) == 0 && unlink(signature().c_str()) == 0 &&
               publish(images, {"--key", first_key, "--serial", std::to_string(serial)});
    }
    // Replaces the served list with text, carrying its signature by key, and the signature
    // file beside it, as the publisher writes them.
    bool serve_signed(const std::string &text, const std::string &key) {
        std::string packed, error;
        return gzip_list(text, key, &packed, &error) && write_file(list(), packed) &&
               write_signature_file(key, packed, signature(), &error);
    }
    // Replaces the served list with its text as publishers wrote it before the list carried
    // its signature: a plain gzip file, signed by key into the signature file only.
    bool serve_earlier_form(const std::string &key) {
        std::string error;
        return write_file(list(), gzip_text(gunzip_file(list()))) &&
               sign_file(key, list(), signature(), &error);
    }
};

TEST(SignedUpdate, SignedPublicationInstallsAndBoots) {
    struct row {
        std::string key;
        int key_number; // which built-in key verified it: the second one is the rotated-to key
    };
    const row rows[] = {{first_key, 1}, {second_key, 2}};
    for (const row &r : rows) {
        signed_world w;
        ASSERT_TRUE(w.publish({r1, r2}, {"--key", r.key, "--expires-days", "30"}));
        nginx_server server(w.www);
        ASSERT_TRUE(server.running());

        process_result run = w.run_launcher();
        ASSERT_FALSE(run.timed_out) << run.output;
        EXPECT_TRUE(contains(run.output, verified_line(r.key_number, 1))) << run.output;
        EXPECT_TRUE(contains(run.output, started_line(r1.name))) << run.output;
        // The list carries its signature: the signature file is not asked for.
        EXPECT_EQ(server.requests(), (std::vector<std::string>{list_path, remote + r1.name}));
        EXPECT_EQ(read_file(w.manifest), std::string(manifest_header) + manifest_line(r1));
        EXPECT_EQ(read_file(w.serial_file()), w.kept_serial(1));
        EXPECT_EQ(w.listed_but_not_whole(), "");
    }
}

// A launcher without keys reads a signed list as it reads any list: the serial and expiry
// are comments to it, and it asks for no signature.
TEST(SignedUpdate, LauncherWithoutKeysIgnoresTheSignature) {
    e2e_world w;
    ASSERT_TRUE(w.publish({r1}, {"--key", first_key, "--expires-days", "1"}));
    nginx_server server(w.www);
    ASSERT_TRUE(server.running());
    process_result run = w.run_launcher();
    EXPECT_TRUE(contains(run.output, started_line(r1.name))) << run.output;
    EXPECT_FALSE(contains(run.output, "signature")) << run.output;
    EXPECT_EQ(server.requests(), (std::vector<std::string>{list_path, remote + r1.name}));
    EXPECT_FALSE(file_exists(w.exe + "/update_serial.txt"));
}

// Every refused list: its own line, nothing downloaded, the installed image boots. A list
// that carries its signature is judged by it alone. In the earlier form (a signature file
// beside a plain list), a signature that is not the list's may be half of a publication
// under way: the pair is asked for once more, and then said to be a mismatched pair.
TEST(SignedUpdate, RefusedListsLeaveTheInstalledImage) {
    struct row {
        const char *what;
        std::function<bool(signed_world &)> spoil; // after a good signed publication of r1
        std::string line;
        std::vector<std::string> requests;
    };
    const std::vector<std::string> list_only{list_path}, pair{list_path, signature_path},
        pair_twice{list_path, signature_path, list_path, signature_path};
    const std::string good_line = manifest_line(r1);
    const auto third_key = [](signed_world &w) {
        const std::string third = w.dir / "third.pem";
        std::string key, error;
        return file_exists(third) || generate_signing_key(third, &key, &error) ? third : "";
    };
    // A byte of the served list changed in place.
    const auto change_byte = [](signed_world &w, size_t from_end, size_t at, char bit) {
        std::string bytes = read_file(w.list());
        bytes[from_end != 0 ? bytes.size() - from_end : at] ^= bit;
        return write_file(w.list(), bytes);
    };
    const row rows[] = {
        {"carried signature by an unknown key",
         [&](signed_world &w) { return w.serve_signed("# serial 1\n" + good_line, third_key(w)); },
         no_key_line, list_only},
        {"list changed after it was signed",
         [&](signed_world &w) { return change_byte(w, 9, 0, 0x01); }, no_key_line, list_only},
        {"carried signature of the wrong length",
         [&](signed_world &w) { return change_byte(w, 0, 14, 0x01); }, malformed_inline_line,
         list_only},
        {"earlier form, no signature file",
         [](signed_world &w) {
             return w.serve_earlier_form(first_key) && unlink(w.signature().c_str()) == 0;
         },
         no_signature_line, pair},
        {"earlier form, signature by an unknown key",
         [&](signed_world &w) { return w.serve_earlier_form(third_key(w)); }, mismatched_pair_line,
         pair_twice},
        {"earlier form, signature of other bytes",
         [](signed_world &w) {
             std::string error;
             return w.serve_earlier_form(first_key) &&
                    sign_file(first_key, w.remote + "/" + r1.name, w.signature(), &error);
         },
         mismatched_pair_line, pair_twice},
        {"earlier form, list changed after signing",
         [&](signed_world &w) {
             return w.serve_earlier_form(first_key) &&
                    write_file(w.list(), gzip_text("# serial 1\n" + manifest_line(r3)));
         },
         mismatched_pair_line, pair_twice},
        {"earlier form, signature not base64",
         [](signed_world &w) {
             return w.serve_earlier_form(first_key) &&
                    write_file(w.signature(), "not a signature at all\n");
         },
         malformed_line, pair_twice},
        {"earlier form, empty signature file",
         [](signed_world &w) {
             return w.serve_earlier_form(first_key) && write_file(w.signature(), "");
         },
         malformed_line, pair_twice},
        {"earlier form, signature file of a megabyte",
         [](signed_world &w) {
             return w.serve_earlier_form(first_key) &&
                    write_file(w.signature(), std::string(1 << 20, 'A'));
         },
         "Signature file 'manifest_linux32_executables.txt.gz.sig' is malformed (too long), "
         "aborting update.\n",
         pair},
        {"no serial", [&](signed_world &w) { return w.serve_signed(good_line, first_key); },
         "Update file 'manifest_linux32_executables.txt.gz' has no serial number, aborting "
         "update.\n",
         list_only},
        {"serial beyond 64 bits",
         [&](signed_world &w) {
             return w.serve_signed("# serial 18446744073709551616\n" + good_line, first_key);
         },
         "Update file 'manifest_linux32_executables.txt.gz' has a malformed serial or expiry "
         "line, aborting update.\n",
         list_only},
        {"serial line of 100000 digits",
         [&](signed_world &w) {
             return w.serve_signed("# serial " + std::string(100000, '7') + "\n" + good_line,
                                   first_key);
         },
         "Update file 'manifest_linux32_executables.txt.gz' has a malformed serial or expiry "
         "line, aborting update.\n",
         list_only},
        {"expired",
         [&](signed_world &w) {
             return w.serve_signed("# serial 3\n# expires 2001-01-01T00:00:00Z\n" + good_line,
                                   first_key);
         },
         "Update file 'manifest_linux32_executables.txt.gz' expired at 2001-01-01T00:00:00Z "
         "(stale), aborting update.\n",
         list_only},
    };
    for (const row &r : rows) {
        signed_world w;
        ASSERT_TRUE(w.publish({r1}, {"--key", first_key})) << r.what;
        ASSERT_TRUE(r.spoil(w)) << r.what;
        w.install({r2});
        const std::string manifest_before = read_file(w.manifest);
        nginx_server server(w.www);
        ASSERT_TRUE(server.running());

        process_result run = w.run_launcher();
        ASSERT_FALSE(run.timed_out) << r.what;
        EXPECT_EQ(count_of(run.output, r.line), 1u) << r.what << "\n" << run.output;
        EXPECT_FALSE(contains(run.output, generic_fetch_line)) << r.what << "\n" << run.output;
        EXPECT_TRUE(contains(run.output, started_line(r2.name))) << r.what << "\n" << run.output;
        EXPECT_EQ(server.requests(), r.requests) << r.what;
        EXPECT_EQ(read_file(w.manifest), manifest_before) << r.what;
        EXPECT_EQ(read_file(w.exe + "/" + r2.name), r2.content) << r.what;
        EXPECT_FALSE(file_exists(w.exe + "/" + r1.name)) << r.what;
        EXPECT_FALSE(file_exists(w.serial_file())) << r.what;
    }
}

// The accepted serial cannot be kept (a directory stands where its side file goes): the list
// verified, but nothing is installed on its word, no other host is blamed, and the installed
// image boots.
TEST(SignedUpdate, AnUnsavableSerialStopsTheRunBeforeAnyInstall) {
    signed_world w;
    ASSERT_TRUE(w.publish({r1}, {"--key", first_key}));
    w.install({r2});
    ASSERT_EQ(mkdir((w.serial_file() + ".tmp").c_str(), 0700), 0);
    nginx_server server(w.www);
    ASSERT_TRUE(server.running());
    process_result run = w.run_launcher();
    ASSERT_FALSE(run.timed_out) << run.output;
    EXPECT_TRUE(contains(run.output, verified_line(1, 1))) << run.output;
    EXPECT_EQ(count_of(run.output, "Unable to save the accepted update serial to '" +
                                       w.serial_file() + "', aborting update.\n"),
              1u)
        << run.output;
    EXPECT_TRUE(contains(run.output, started_line(r2.name))) << run.output;
    EXPECT_FALSE(file_exists(w.exe + "/" + r1.name));
    EXPECT_FALSE(file_exists(w.serial_file()));
    EXPECT_EQ(server.requests(), std::vector<std::string>{list_path});
}

// Web roots published before the list carried its signature keep working: the list is
// checked against its signature file, and the next publication goes on from there.
TEST(SignedUpdate, AWebRootOfTheEarlierFormStillInstalls) {
    signed_world w;
    ASSERT_TRUE(w.publish({r2}, {"--key", first_key}));
    ASSERT_TRUE(w.serve_earlier_form(first_key));
    nginx_server server(w.www);
    ASSERT_TRUE(server.running());
    process_result earlier = w.run_launcher();
    ASSERT_FALSE(earlier.timed_out) << earlier.output;
    EXPECT_TRUE(contains(earlier.output, verified_line(1, 1))) << earlier.output;
    EXPECT_TRUE(contains(earlier.output, started_line(r2.name))) << earlier.output;
    EXPECT_EQ(server.requests(),
              (std::vector<std::string>{list_path, signature_path, remote + r2.name}));
    EXPECT_EQ(read_file(w.serial_file()), w.kept_serial(1));

    ASSERT_TRUE(w.publish({r1, r2}, {"--key", first_key}));
    EXPECT_EQ(gunzip_file(w.list()), "# serial 2\n" + list_line(r1) + list_line(r2));
    process_result next = w.run_launcher();
    ASSERT_FALSE(next.timed_out) << next.output;
    EXPECT_TRUE(contains(next.output, verified_line(1, 2))) << next.output;
    EXPECT_TRUE(contains(next.output, started_line(r1.name))) << next.output;
    const std::vector<std::string> requests = server.requests();
    EXPECT_EQ(std::vector<std::string>(requests.begin() + 3, requests.end()),
              (std::vector<std::string>{list_path, remote + r1.name}));
}

// A cache that keeps the list and its signature file for different times, or a power cut
// between their renames, serves a new list with the old signature file: the list's own
// signature decides, and the release installs at once.
TEST(SignedUpdate, AListBesideAnOlderSignatureFileInstalls) {
    signed_world w;
    ASSERT_TRUE(w.publish({r2}, {"--key", first_key}));
    const std::string older_signature = read_file(w.signature());
    ASSERT_TRUE(w.publish({r1, r2}, {"--key", first_key}));
    ASSERT_TRUE(write_file(w.signature(), older_signature));
    nginx_server server(w.www);
    ASSERT_TRUE(server.running());

    process_result run = w.run_launcher();
    ASSERT_FALSE(run.timed_out) << run.output;
    EXPECT_TRUE(contains(run.output, verified_line(1, 2))) << run.output;
    EXPECT_TRUE(contains(run.output, started_line(r1.name))) << run.output;
    EXPECT_FALSE(contains(run.output, "do not match")) << run.output;
    EXPECT_EQ(server.requests(), (std::vector<std::string>{list_path, remote + r1.name}));
    EXPECT_EQ(read_file(w.serial_file()), w.kept_serial(2));
    EXPECT_EQ(w.listed_but_not_whole(), "");
}

TEST(SignedUpdate, ImageChangedAfterSigningIsNotInstalled) {
    signed_world w;
    ASSERT_TRUE(w.publish({r1}, {"--key", first_key}));
    std::string other = r1.content;
    other[other.size() / 2] ^= 0x55; // same size, other bytes
    ASSERT_TRUE(write_file(w.remote + "/" + r1.name, other));
    w.install({r2});
    const std::string manifest_before = read_file(w.manifest);
    nginx_server server(w.www);
    ASSERT_TRUE(server.running());

    process_result run = w.run_launcher();
    EXPECT_TRUE(contains(run.output, verified_line(1, 1))) << run.output;
    EXPECT_TRUE(contains(run.output, "Unable to update file 'korvix_v1.02' - content does not "
                                     "match the manifest.\n"))
        << run.output;
    EXPECT_TRUE(contains(run.output, started_line(r2.name))) << run.output;
    EXPECT_EQ(read_file(w.manifest), manifest_before);
    EXPECT_EQ(read_file(w.exe + "/" + r2.name), r2.content);
    EXPECT_FALSE(file_exists(w.exe + "/" + r1.name));
}

// Serial 5 accepted; an older signed list served again (serial 4) is a rollback; another
// list of serial 5 is refused as well.
TEST(SignedUpdate, LowerSerialIsRefusedAsRollback) {
    signed_world w;
    nginx_server server(w.www);
    ASSERT_TRUE(server.running());
    // The older publication, kept for replaying as a hostile mirror would keep it.
    ASSERT_TRUE(w.publish({r3}, {"--key", first_key, "--serial", "4"}));
    const std::string older_list = read_file(w.list());
    const std::string older_signature = read_file(w.signature());
    ASSERT_TRUE(w.publish({r1}, {"--key", first_key, "--serial", "5"}));
    const std::string kept_five = w.kept_serial(5);
    process_result accepted = w.run_launcher();
    EXPECT_TRUE(contains(accepted.output, verified_line(1, 5))) << accepted.output;
    EXPECT_TRUE(contains(accepted.output, started_line(r1.name))) << accepted.output;
    EXPECT_EQ(read_file(w.serial_file()), kept_five);
    const std::string manifest_after_five = read_file(w.manifest);

    ASSERT_TRUE(write_file(w.list(), older_list));
    ASSERT_TRUE(write_file(w.signature(), older_signature));
    process_result rollback = w.run_launcher();
    EXPECT_TRUE(contains(rollback.output,
                         "Update file 'manifest_linux32_executables.txt.gz' has serial 4, older "
                         "than the accepted serial 5 (rollback), aborting update.\n"))
        << rollback.output;
    EXPECT_FALSE(file_exists(w.exe + "/" + r3.name));
    EXPECT_EQ(read_file(w.manifest), manifest_after_five);
    EXPECT_EQ(read_file(w.serial_file()), kept_five);

    ASSERT_TRUE(w.publish_again_under_serial({r3}, 5));
    process_result same = w.run_launcher();
    EXPECT_TRUE(contains(same.output, substituted_line(5))) << same.output;
    EXPECT_TRUE(contains(same.output, started_line(r1.name))) << same.output;
    EXPECT_FALSE(file_exists(w.exe + "/" + r3.name));
    EXPECT_EQ(read_file(w.serial_file()), kept_five);
}

// One serial, one list: a signed list of the accepted serial with other bytes is refused
// with its own line, the installed image boots and nothing changes; the accepted bytes are
// taken again. A serial kept alone by an older launcher takes the hash of the first list
// accepted under it.
TEST(SignedUpdate, SameSerialOtherListIsRefused) {
    struct row {
        const char *what;
        std::string kept_before; // the serial file an earlier run left, "" for none
    };
    const row rows[] = {{"serial kept with its list's hash", ""},
                        {"serial kept alone by an older launcher", "5\n"}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        signed_world w;
        ASSERT_TRUE(w.publish({r1}, {"--key", first_key, "--serial", "5"}));
        const std::string first_list = read_file(w.list());
        const std::string first_signature = read_file(w.signature());
        const std::string kept_five = w.kept_serial(5);
        nginx_server server(w.www);
        ASSERT_TRUE(server.running());
        if (r.kept_before.empty()) {
            process_result first = w.run_launcher();
            ASSERT_TRUE(contains(first.output, started_line(r1.name))) << first.output;
        } else {
            w.install({r1});
            ASSERT_TRUE(write_file(w.serial_file(), r.kept_before));
        }
        const std::string manifest_before = read_file(w.manifest);

        // The old list again: taken (an older launcher's file now gets its hash).
        process_result again = w.run_launcher();
        EXPECT_EQ(again.exit_code, 0) << again.output;
        EXPECT_TRUE(contains(again.output, verified_line(1, 5))) << again.output;
        EXPECT_TRUE(contains(again.output, started_line(r1.name))) << again.output;
        EXPECT_EQ(read_file(w.serial_file()), kept_five);

        // Another list signed with the same serial: refused, nothing fetched beyond it.
        ASSERT_TRUE(w.publish_again_under_serial({r3}, 5));
        ASSERT_NE(read_file(w.list()), first_list);
        const auto outside_before = files_under(w.dir.path(), w.config);
        const size_t requests_before = server.requests().size();
        const int64_t start = monotonic_ms();
        process_result swapped = w.run_launcher();
        const int64_t took = monotonic_ms() - start;
        ASSERT_FALSE(swapped.timed_out) << swapped.output;
        EXPECT_LT(took, 30000);
        EXPECT_EQ(swapped.exit_code, 0) << swapped.output;
        EXPECT_EQ(count_of(swapped.output, substituted_line(5)), 1u) << swapped.output;
        EXPECT_TRUE(contains(swapped.output, started_line(r1.name))) << swapped.output;
        const std::vector<std::string> requests = server.requests();
        EXPECT_EQ(
            std::vector<std::string>(requests.begin() + long(requests_before), requests.end()),
            std::vector<std::string>{list_path});
        EXPECT_EQ(read_file(w.manifest), manifest_before);
        EXPECT_EQ(w.listed_but_not_whole(), "");
        EXPECT_EQ(read_file(w.exe + "/" + r1.name), r1.content);
        EXPECT_FALSE(file_exists(w.exe + "/" + r3.name));
        EXPECT_EQ(read_file(w.serial_file()), kept_five);
        EXPECT_EQ(files_under(w.dir.path(), w.config), outside_before);

        // The accepted bytes served again are taken again.
        ASSERT_TRUE(write_file(w.list(), first_list));
        ASSERT_TRUE(write_file(w.signature(), first_signature));
        process_result restored = w.run_launcher();
        EXPECT_TRUE(contains(restored.output, verified_line(1, 5))) << restored.output;
        EXPECT_TRUE(contains(restored.output, started_line(r1.name))) << restored.output;
        EXPECT_EQ(read_file(w.serial_file()), kept_five);
    }
}

// The all-zero key is of small order: the build refuses it at configure time, and a launcher
// that has it built in anyway refuses to use it, so a list "signed" with R = the identity and
// S = 0 (which OpenSSL alone takes for one message in four) installs nothing.
TEST(WeakKey, RefusedAtConfigure) {
    scratch_dir build("weak_key_configure");
    const int64_t start = monotonic_ms();
    process_result configure =
        run_process({DUSKMERE_CMAKE_COMMAND, "-S", DUSKMERE_SOURCE_DIR, "-B", build / "build",
                     "-DDUSKMERE_UPDATE_PUBLIC_KEYS=" + std::string(all_zero_key)},
                    {}, 120000);
    ASSERT_FALSE(configure.timed_out) << configure.output;
    EXPECT_LT(monotonic_ms() - start, 120000);
    EXPECT_NE(configure.exit_code, 0) << configure.output;
    EXPECT_TRUE(contains(configure.output, "is a weak key")) << configure.output;
}

TEST(WeakKey, BuiltInAnywayItVerifiesNothing) {
    e2e_world w;
    w.launcher = DUSKMERE_WEAK_KEY_LAUNCHER;
    ASSERT_TRUE(w.publish({r3})); // the image the forged list offers is served
    // A forged list that OpenSSL alone would take with the all-zero key.
    const std::string forgery = std::string(1, '\1') + std::string(63, '\0');
    std::string forged;
    for (int i = 0; i < 64 && forged.empty(); ++i) {
        const std::string list =
            gzip_text("# serial 999\n# " + std::to_string(i) + "\n" + manifest_line(r3));
        if (raw_openssl_verifies(std::string(32, '\0'), forgery, list))
            forged = list;
    }
    ASSERT_FALSE(forged.empty());
    fixed_text signature;
    signature.clear();
    base64_encode(signature, reinterpret_cast<const unsigned char *>(forgery.data()), 64);
    ASSERT_TRUE(write_file(w.www + list_path, forged));
    ASSERT_TRUE(write_file(w.www + signature_path, std::string(signature.text) + "\n"));
    w.install({r2});
    const std::string manifest_before = read_file(w.manifest);
    const auto outside_before = files_under(w.dir.path(), w.config);
    nginx_server server(w.www);
    ASSERT_TRUE(server.running());

    const int64_t start = monotonic_ms();
    process_result run = w.run_launcher();
    ASSERT_FALSE(run.timed_out) << run.output;
    EXPECT_LT(monotonic_ms() - start, 30000);
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_TRUE(contains(run.output, "The launcher's built-in update keys are unusable, aborting "
                                     "update.\n"))
        << run.output;
    EXPECT_FALSE(contains(run.output, "signature verified")) << run.output;
    EXPECT_TRUE(contains(run.output, started_line(r2.name))) << run.output;
    EXPECT_EQ(read_file(w.manifest), manifest_before);
    EXPECT_EQ(w.listed_but_not_whole(), "");
    EXPECT_EQ(read_file(w.exe + "/" + r2.name), r2.content);
    EXPECT_FALSE(file_exists(w.exe + "/" + r3.name));
    EXPECT_FALSE(file_exists(w.exe + "/update_serial.txt"));
    EXPECT_EQ(files_under(w.dir.path(), w.config), outside_before);
}

// The serial launchers took never goes back through the publisher: a serial not above it
// and a list the publisher cannot read are refused with the web root untouched, and an
// unsigned list in between leaves the next signed one above it.
TEST(SignedUpdate, ThePublishedSerialOnlyRises) {
    signed_world w;
    nginx_server server(w.www);
    ASSERT_TRUE(server.running());
    ASSERT_TRUE(w.publish({r1}, {"--key", first_key, "--serial", "10"}));
    const std::string list = read_file(w.list());
    const std::string signature = read_file(w.signature());
    const std::string kept = w.list() + ".serial";
    const std::string kept_ten = w.kept_serial(10);
    // Each run: the launcher ends within its time, r1 whole and booted, serial 10 kept.
    const auto expect_r1_booted = [&](const std::string &line) {
        process_result run = w.run_launcher();
        ASSERT_FALSE(run.timed_out) << run.output;
        EXPECT_EQ(count_of(run.output, line), 1u) << run.output;
        EXPECT_TRUE(contains(run.output, started_line(r1.name))) << run.output;
        EXPECT_EQ(read_file(w.manifest), std::string(manifest_header) + manifest_line(r1));
        EXPECT_EQ(read_file(w.serial_file()), kept_ten);
        EXPECT_EQ(w.listed_but_not_whole(), "");
        EXPECT_FALSE(file_exists(w.exe + "/" + r3.name));
    };
    expect_r1_booted(verified_line(1, 10));

    const std::string way_on = "pass --serial N with N above ";
    const struct {
        const char *what;
        std::string served;               // the list in the web root before the publication
        std::vector<std::string> options; // without --key: an unsigned publication
        std::string line;
        std::string kept_text = ""; // the kept serial beside the list, when not empty
        bool kept_is_pipe = false;  // a named pipe in its place instead
    } refused[] = {
        {"a lower serial",
         list,
         {"--key", first_key, "--serial", "3"},
         "duskmere-publish: serial 3 is not above serial 10, published there already; " + way_on +
             "10\n"},
        {"the same serial again",
         list,
         {"--key", first_key, "--serial", "10"},
         "duskmere-publish: serial 10 is not above serial 10, published there already; " + way_on +
             "10\n"},
        {"a cut list",
         list.substr(0, list.size() / 2),
         {"--key", first_key},
         "duskmere-publish: cannot read the serial of '" + w.list() +
             "': its gzip data is cut short or corrupt; " + way_on +
             "the last serial published there\n"},
        {"a cut list, unsigned",
         list.substr(0, list.size() / 2),
         {},
         "duskmere-publish: cannot read the serial of '" + w.list() +
             "': its gzip data is cut short or corrupt, so the serial launchers took from this "
             "signed web root is unknown; publish with --key KEYFILE --serial N, N above the "
             "last serial published there\n"},
        {"a signature beside a list without a serial",
         gzip_text(list_line(r1)),
         {"--key", first_key},
         "duskmere-publish: '" + w.list() +
             "' carries no serial, yet a signature lies beside it; " + way_on +
             "the last serial published there\n"},
        {"a kept serial that does not parse",
         list,
         {"--key", first_key},
         "duskmere-publish: cannot read '" + kept + "': it holds no serial; " + way_on +
             "the last serial published there\n",
         "ten\n"},
        {"a pipe in place of the kept serial",
         list,
         {"--key", first_key},
         "duskmere-publish: cannot read '" + kept + "': it is not a plain file; " + way_on +
             "the last serial published there\n",
         "",
         true},
    };
    for (const auto &r : refused) {
        SCOPED_TRACE(r.what);
        ASSERT_TRUE(write_file(w.list(), r.served));
        ASSERT_TRUE(write_file(w.signature(), signature));
        if (!r.kept_text.empty()) {
            ASSERT_TRUE(write_file(kept, r.kept_text));
        }
        if (r.kept_is_pipe) {
            ASSERT_EQ(mkfifo(kept.c_str(), 0600), 0);
        }
        const std::vector<std::string> before = names_in(w.remote);
        const process_result run = w.run_publisher({r3}, r.options);
        EXPECT_EQ(run.exit_code, 1) << run.output;
        EXPECT_EQ(count_of(run.output, r.line), 1u) << run.output;
        EXPECT_EQ(names_in(w.remote), before);
        EXPECT_EQ(read_file(w.list()), r.served);
        EXPECT_EQ(read_file(w.signature()), signature);
        unlink(kept.c_str());
    }
    ASSERT_TRUE(write_file(w.list(), list));
    expect_r1_booted(verified_line(1, 10));

    // Unsigned over the signed list: the stale signature goes, the serial stays beside the
    // list, and the launcher with keys refuses the list.
    const process_result unsigned_run = w.run_publisher({r3});
    EXPECT_EQ(unsigned_run.exit_code, 0) << unsigned_run.output;
    EXPECT_TRUE(contains(unsigned_run.output,
                         "duskmere-publish: the list is not signed, but serial 10 was signed here "
                         "before: launchers built with update keys refuse it; the next signed "
                         "publication goes on above serial 10\n"))
        << unsigned_run.output;
    EXPECT_EQ(gunzip_file(w.list()), list_line(r3));
    EXPECT_FALSE(file_exists(w.signature()));
    EXPECT_EQ(read_file(kept), "10\n");
    expect_r1_booted(no_signature_line);

    // The next signed list goes on above the kept serial, and the launcher takes it.
    ASSERT_TRUE(w.publish({r3}, {"--key", first_key}));
    EXPECT_EQ(gunzip_file(w.list()), "# serial 11\n" + list_line(r3));
    EXPECT_FALSE(file_exists(kept));
    EXPECT_EQ(names_in(w.remote),
              (std::vector<std::string>{r1.name, r3.name, "manifest_linux32_executables.txt.gz",
                                        "manifest_linux32_executables.txt.gz.sig"}));
    process_result run = w.run_launcher();
    ASSERT_FALSE(run.timed_out) << run.output;
    EXPECT_TRUE(contains(run.output, verified_line(1, 11))) << run.output;
    EXPECT_TRUE(contains(run.output, started_line(r3.name))) << run.output;
    EXPECT_EQ(read_file(w.serial_file()), w.kept_serial(11));
    EXPECT_EQ(read_file(w.exe + "/" + r3.name), r3.content);
    EXPECT_EQ(read_file(w.exe + "/" + r1.name), r1.content);
    EXPECT_EQ(w.listed_but_not_whole(), "");
    EXPECT_EQ(names_in(w.home), std::vector<std::string>{".Duskmere"});
}

process_result publisher(const std::vector<std::string> &args) {
    std::vector<std::string> argv{DUSKMERE_BINARY_DIR "/duskmere-publish"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, {}, 20000);
}

// keygen makes a private key only the operator can read, never over another file, and
// prints the public key in the form the build takes; pubkey prints it again.
TEST(Publisher, KeyFiles) {
    scratch_dir dir("publisher_keys");
    const std::string key = dir / "key.pem";
    process_result made = publisher({"keygen", key});
    ASSERT_EQ(made.exit_code, 0) << made.output;
    struct stat status;
    ASSERT_EQ(stat(key.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    update_key parsed[1];
    ASSERT_EQ(made.output.size(), 45u) << made.output;
    EXPECT_EQ(parse_update_keys(made.output.substr(0, 44).c_str(), parsed, 1), 1);
    EXPECT_EQ(publisher({"pubkey", key}).output, made.output);

    const std::string before = read_file(key);
    EXPECT_NE(publisher({"keygen", key}).exit_code, 0);
    EXPECT_EQ(read_file(key), before);
    const std::string target = dir / "target";
    ASSERT_TRUE(write_file(target, "not a key"));
    ASSERT_EQ(symlink(target.c_str(), (dir / "link.pem").c_str()), 0);
    EXPECT_NE(publisher({"keygen", dir / "link.pem"}).exit_code, 0);
    EXPECT_EQ(read_file(target), "not a key");
    EXPECT_NE(publisher({"pubkey", target}).exit_code, 0);
}

// A key goes into a folder of its own, which the operator has not made yet: keygen makes the
// missing folders, open to the operator alone, and says which one it could not make.
TEST(Publisher, KeygenMakesMissingFoldersPrivate) {
    scratch_dir dir("publisher_key_folders");
    const std::string key = dir / "secure/place/update-key.pem";
    process_result made = publisher({"keygen", key});
    ASSERT_EQ(made.exit_code, 0) << made.output;
    EXPECT_EQ(publisher({"pubkey", key}).output, made.output);
    for (const std::string &folder : {dir / "secure", dir / "secure/place"}) {
        struct stat status;
        ASSERT_EQ(stat(folder.c_str(), &status), 0) << folder;
        EXPECT_EQ(status.st_mode & 0777, 0700u) << folder;
    }

    ASSERT_TRUE(write_file(dir / "plain", "x"));
    process_result blocked = publisher({"keygen", dir / "plain/sub/key.pem"});
    EXPECT_EQ(blocked.exit_code, 1);
    EXPECT_TRUE(blocked.output.find("cannot make the folder '" + dir / "plain'") !=
                std::string::npos)
        << blocked.output;
}

// Without --key the list is what it always was; with it, each publication carries the next
// serial (or the one given) and a signature by that key over the list's exact bytes.
TEST(Publisher, SignedListsCarryTheNextSerial) {
    signed_world w;
    ASSERT_TRUE(w.publish({r1}));
    EXPECT_EQ(gunzip_file(w.list()), list_line(r1));
    EXPECT_FALSE(file_exists(w.signature()));

    update_key keys[1];
    ASSERT_EQ(
        parse_update_keys(publisher({"pubkey", second_key}).output.substr(0, 44).c_str(), keys, 1),
        1);
    struct row {
        std::vector<std::string> options;
        std::string header;
    };
    const row rows[] = {
        {{}, "# serial 1\n"},
        {{}, "# serial 2\n"},
        {{"--serial", "40"}, "# serial 40\n"},
        {{}, "# serial 41\n"},
        {{"--serial", "18446744073709551615"}, "# serial 18446744073709551615\n"},
    };
    for (const row &r : rows) {
        std::vector<std::string> options{"--key", second_key};
        options.insert(options.end(), r.options.begin(), r.options.end());
        ASSERT_TRUE(w.publish({r1}, options)) << r.header;
        EXPECT_EQ(gunzip_file(w.list()), r.header + list_line(r1));
        const std::string list = read_file(w.list());
        const std::string sig = read_file(w.signature());
        unsigned char signature[update_signature_bytes];
        ASSERT_EQ(parse_update_signature(reinterpret_cast<const unsigned char *>(sig.data()),
                                         sig.size(), signature),
                  1)
            << sig;
        const auto *bytes = reinterpret_cast<const unsigned char *>(list.data());
        EXPECT_EQ(find_update_signer(keys, 1, signature, bytes, list.size()), 0);
        // The list's own signature, over every byte after its header.
        inline_signature_reader header;
        ASSERT_EQ(header.read(bytes, list.size()), inline_signature_found);
        EXPECT_EQ(header.header_length, inline_signature_header_bytes);
        EXPECT_EQ(find_update_signer(keys, 1, header.signature, bytes + header.header_length,
                                     list.size() - header.header_length),
                  0);
    }
    // No serial follows the highest one.
    EXPECT_FALSE(w.publish({r1}, {"--key", second_key}));

    // A new web root takes any serial.
    ASSERT_EQ(unlink(w.list().c_str()), 0);
    ASSERT_EQ(unlink(w.signature().c_str()), 0);
    ASSERT_TRUE(w.publish({r1}, {"--key", second_key, "--serial", "7", "--expires-days", "2"}));
    update_metadata metadata;
    clear_update_metadata(&metadata);
    const std::string text = gunzip_file(w.list());
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\n', at);
        read_update_metadata_line(text.substr(at, end - at).c_str(), &metadata);
        at = end + 1;
    }
    EXPECT_EQ(metadata.serial, 7u);
    EXPECT_EQ(metadata.has_expires, 1);
    EXPECT_NEAR(double(metadata.expires), double(time(nullptr) + 2 * 86400), 120);
}

// The next serial comes from the published list; a list the publisher cannot read stops it
// instead of starting again at 1, which launchers would refuse as a rollback, and says how to
// go on: an explicit serial.
TEST(Publisher, TheNextSerialNeedsAReadablePublishedOne) {
    signed_world w;
    ASSERT_TRUE(w.publish({r1}));
    const std::string text = "# serial 9\n" + manifest_line(r1);
    const std::string listed = gzip_text(text);
    std::string corrupt = listed;
    corrupt[corrupt.size() / 2] ^= 0x20;
    struct row {
        const char *what;
        bool present;
        std::string list;
        int read;
        uint64_t serial;
    } rows[] = {
        {"no list yet", false, "", 1, 0},
        {"a serial", true, listed, 1, 9},
        {"a serial that does not parse", true, gzip_text("# serial x\n" + manifest_line(r1)), 0, 0},
        {"a gzip stream cut in the middle", true, listed.substr(0, listed.size() / 2), 0, 0},
        {"a gzip stream without its end", true, listed.substr(0, listed.size() - 4), 0, 0},
        {"corrupt deflate data", true, corrupt, 0, 0},
        {"plain text", true, text, 0, 0},
        {"an empty file", true, "", 0, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        unlink(w.list().c_str());
        if (r.present) {
            ASSERT_TRUE(write_file(w.list(), r.list));
        }
        uint64_t serial = 99;
        std::string why;
        EXPECT_EQ(published_serial(w.list(), &serial, &why), r.read);
        EXPECT_EQ(serial, r.serial);
        if (r.read == 0) {
            const process_result refused = w.run_publisher({r1}, {"--key", second_key});
            EXPECT_EQ(refused.exit_code, 1);
            EXPECT_TRUE(contains(refused.output, "duskmere-publish: cannot read the serial of '" +
                                                     w.list() + "': " + why +
                                                     "; pass --serial N with N above the last "
                                                     "serial published there\n"))
                << refused.output;
            EXPECT_EQ(read_file(w.list()), r.list);
            ASSERT_TRUE(w.publish({r1}, {"--key", second_key, "--serial", "12"}));
            EXPECT_EQ(gunzip_file(w.list()), "# serial 12\n" + list_line(r1));
        }
    }
}

// The list is signed before it is put in place: when no signature can be written, the list
// and signature already published stay a matching pair.
TEST(Publisher, AFailedSigningLeavesThePublishedPair) {
    signed_world w;
    ASSERT_TRUE(w.publish({r1}, {"--key", second_key}));
    const std::string list = read_file(w.list());
    ASSERT_EQ(unlink(w.signature().c_str()), 0);
    ASSERT_EQ(mkdir(w.signature().c_str(), 0755), 0); // no file can be renamed over it
    EXPECT_FALSE(w.publish({r1, r2}, {"--key", second_key}));
    EXPECT_EQ(read_file(w.list()), list);
}

// A publication leaves an image whose bytes it holds already as it is (time and inode, so
// its ETag, and readers' open copies); one with other bytes, or that the web server could
// not read, is put in place anew.
TEST(Publisher, UnchangedImagesAreLeftAsTheyAre) {
    client_image changed = r2;
    changed.content[changed.content.size() / 2] ^= 0x01; // same size, other bytes
    struct row {
        const char *what;
        client_image next; // published in r2's place
        mode_t mode;       // r2's mode in the web root before the publication
        bool kept;
    };
    const row rows[] = {
        {"the same bytes", r2, 0644, true},
        {"other bytes of the same size", changed, 0644, false},
        {"the same bytes, readable only by its owner", r2, 0600, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        signed_world w;
        ASSERT_TRUE(w.publish({r1, r2}, {"--key", first_key}));
        const std::string published = w.remote + "/" + r2.name;
        ASSERT_EQ(chmod(published.c_str(), r.mode), 0);
        struct stat before, after;
        ASSERT_EQ(stat(published.c_str(), &before), 0);
        ASSERT_TRUE(w.publish({r1, r.next}, {"--key", first_key}));
        ASSERT_EQ(stat(published.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino == before.st_ino, r.kept);
        if (r.kept) {
            EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
            EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        }
        EXPECT_EQ(read_file(published), r.next.content);
        EXPECT_EQ(after.st_mode & 0777, 0644u);
        EXPECT_EQ(gunzip_file(w.list()), "# serial 2\n" + list_line(r1) + list_line(r.next));
        // No side file is left behind.
        EXPECT_EQ(names_in(w.remote),
                  (std::vector<std::string>{r2.name, r1.name, "manifest_linux32_executables.txt.gz",
                                            "manifest_linux32_executables.txt.gz.sig"}));
    }
}

// An image under the name of one of the publisher's own files would replace it.
TEST(Publisher, ImagesUnderItsOwnFileNamesAreRefused) {
    const std::string list_name = "manifest_linux32_executables.txt.gz";
    for (const std::string &name : {list_name, list_name + ".sig", list_name + ".serial"}) {
        signed_world w;
        const process_result run = w.run_publisher({r1, {name, "10\n"}}, {"--key", first_key});
        EXPECT_EQ(run.exit_code, 1) << name;
        EXPECT_TRUE(contains(run.output, "duskmere-publish: refusing '" + name + "'"))
            << run.output;
        EXPECT_EQ(names_in(w.remote), std::vector<std::string>{}) << name;
    }
}

TEST(Publisher, BadOptionsChangeNothing) {
    signed_world w;
    const std::vector<std::string> rows[] = {
        {"--serial", "3"}, // a serial needs a key
        {"--expires-days", "3"},
        {"--key", second_key, "--serial", "0"},
        {"--key", second_key, "--serial", "18446744073709551616"},
        {"--key", second_key, "--expires-days", "0"},
        {"--key", second_key, "--expires-days", "ten"},
        {"--key", second_key, "--colour", "red"},
        {"--key", w.dir / "no-such-key.pem"},
        {"--key", DUSKMERE_TEST_KEYS_DIR},
    };
    for (const std::vector<std::string> &options : rows) {
        EXPECT_FALSE(w.publish({r1}, options)) << options[options.size() - 2];
        EXPECT_FALSE(file_exists(w.remote)) << options[options.size() - 2];
        EXPECT_FALSE(file_exists(w.signature())) << options[options.size() - 2];
    }
}

} // namespace
