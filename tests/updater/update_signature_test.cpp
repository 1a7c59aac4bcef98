// Trusted updates: key lists, signature files, Ed25519 checks, serial and expiry lines, the
// kept serial, and a signed fetch that checks before it parses.
#include "updater/update_signature.h"

#include "client/launcher_files.h"
#include "tests/support/files.h"
#include "tests/support/scripted_http_server.h"
#include "updater/remote_manifest.h"
#include "util/base64.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <climits>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string base64_of(const std::string &bytes) {
    fixed_text text;
    text.clear();
    base64_encode(text, reinterpret_cast<const unsigned char *>(bytes.data()),
                  int32_t(bytes.size()));
    return text.text;
}

// A fresh Ed25519 key pair that signs texts.
struct signing_key {
    EVP_PKEY *key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    ~signing_key() { EVP_PKEY_free(key); }
    update_key public_key() const {
        update_key k;
        size_t length = sizeof k.bytes;
        EVP_PKEY_get_raw_public_key(key, k.bytes, &length);
        return k;
    }
    std::string public_text() const {
        const update_key k = public_key();
        return base64_of(std::string(reinterpret_cast<const char *>(k.bytes), sizeof k.bytes));
    }
    std::string sign(const std::string &data) const {
        unsigned char signature[64];
        size_t length = sizeof signature;
        EVP_MD_CTX *context = EVP_MD_CTX_new();
        EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key);
        EVP_DigestSign(context, signature, &length,
                       reinterpret_cast<const unsigned char *>(data.data()), data.size());
        EVP_MD_CTX_free(context);
        return std::string(reinterpret_cast<char *>(signature), length);
    }
};

const std::string key_a = "uVPfGzGmb86VH4XfcumzLz+GmXqSJv16+YFlvMzxDf4=";
const std::string key_b = "+Y0edRcwu8IezrlApGUljBbH8otFgwX7+ZwDDEP7Gds=";

TEST(UpdateKeys, ListText) {
    struct row {
        std::string text;
        int32_t count;
    };
    std::string nine = key_a;
    for (int i = 0; i < 8; ++i)
        nine += "," + key_a;
    const row rows[] = {
        {"", 0},
        {"   ", 0},
        {key_a, 1},
        {key_a + "," + key_b, 2},
        {" " + key_a + " , " + key_b + " ", 2},
        {key_a + ",", -1},                                    // an empty item
        {"," + key_a, -1},                                    // an empty item
        {",", -1},                                            // nothing but separators
        {key_a + ";" + key_b, -1},                            // another separator
        {key_a.substr(1), -1},                                // one character short
        {key_a.substr(0, 43) + "==", -1},                     // 45 characters
        {"uVPfGzGmb86VH4XfcumzLz+GmXqSJv16+YFlvMzxDf5=", -1}, // bits beyond the 32 bytes
        {"uVPfGzGmb86VH4XfcumzLz+GmXqSJv16+YFlvMzx*f4=", -1}, // outside the alphabet
        {"uVPfGzGmb86VH4XfcumzLz+GmXqSJv16+YFlvMzxDf4A", -1}, // no padding
        {nine, -1},                                           // more keys than room
    };
    for (const row &r : rows) {
        update_key keys[max_update_keys];
        EXPECT_EQ(parse_update_keys(r.text.c_str(), keys, max_update_keys), r.count) << r.text;
    }
    update_key keys[2];
    ASSERT_EQ(parse_update_keys((key_a + "," + key_b).c_str(), keys, 2), 2);
    fixed_text again;
    again.clear();
    base64_encode(again, keys[1].bytes, update_key_bytes);
    EXPECT_EQ(std::string(again.text), key_b);
}

TEST(UpdateSignature, FileContent) {
    const std::string bytes(64, '\x5a');
    const std::string text = base64_of(bytes);
    ASSERT_EQ(text.size(), 88u);
    struct row {
        std::string content;
        bool good;
    };
    const row rows[] = {
        {text, true},
        {text + "\n", true},
        {text + "\r\n", true},
        {text + " \t\n", true},
        {"", false},
        {"\n", false},
        {" " + text, false},                      // a blank before
        {text + "\n\n", false},                   // a second line
        {text + "\n" + text, false},              // two signatures
        {text.substr(0, 87), false},              // one character short
        {text.substr(0, 86) + "A==", false},      // one character long
        {base64_of(std::string(63, 'x')), false}, // 63 bytes
        {base64_of(std::string(65, 'x')), false}, // 65 bytes
        {text.substr(0, 85) + "Z==", false},      // bits beyond the 64 bytes
        {text.substr(0, 40) + std::string(1, '\0') + text.substr(41), false},
        {text.substr(0, 40) + "-" + text.substr(41), false},
        {std::string(100000, 'A'), false},
    };
    for (const row &r : rows) {
        unsigned char signature[update_signature_bytes];
        const int good = parse_update_signature(
            reinterpret_cast<const unsigned char *>(r.content.data()), r.content.size(), signature);
        EXPECT_EQ(good, r.good ? 1 : 0) << r.content;
        if (good) {
            EXPECT_EQ(std::string(reinterpret_cast<char *>(signature), 64), bytes);
        }
    }
}

TEST(UpdateSignature, OnlyABuiltInKeyOverTheseBytesVerifies) {
    const signing_key first, second, stranger;
    const update_key keys[] = {first.public_key(), second.public_key()};
    const std::string data = "the compressed list";
    struct row {
        const char *what;
        std::string signature;
        std::string data;
        int32_t signer;
    };
    std::string flipped = first.sign(data);
    flipped[10] ^= 1;
    const row rows[] = {
        {"first key", first.sign(data), data, 0},
        {"second key", second.sign(data), data, 1},
        {"key not built in", stranger.sign(data), data, -1},
        {"other bytes", first.sign(data), data + " ", -1},
        {"one bit of the signature", flipped, data, -1},
        {"empty list", first.sign(""), "", 0},
        {"all zero signature", std::string(64, '\0'), data, -1},
    };
    for (const row &r : rows) {
        EXPECT_EQ(find_update_signer(
                      keys, 2, reinterpret_cast<const unsigned char *>(r.signature.data()),
                      reinterpret_cast<const unsigned char *>(r.data.data()), r.data.size()),
                  r.signer)
            << r.what;
    }
}

TEST(UpdateMetadata, CommentLines) {
    struct row {
        std::string line;
        uint64_t serial;
        int has_expires;
        int64_t expires;
        int malformed;
    };
    const row rows[] = {
        {"# serial 5", 5, 0, 0, 0},
        {"#serial 5", 5, 0, 0, 0},
        {"  #\tserial\t42", 42, 0, 0, 0},
        {"# serial 18446744073709551615", UINT64_MAX, 0, 0, 0},
        {"# serial 18446744073709551616", 0, 0, 0, 1}, // beyond 64 bits
        {"# serial 99999999999999999999999", 0, 0, 0, 1},
        {"# serial " + std::string(5000, '9'), 0, 0, 0, 1},
        {"# serial 0", 0, 0, 0, 1},
        {"# serial 05", 0, 0, 0, 1},
        {"# serial -5", 0, 0, 0, 1},
        {"# serial +5", 0, 0, 0, 1},
        {"# serial 5 ", 0, 0, 0, 1},
        {"# serial 5x", 0, 0, 0, 1},
        {"# serial", 0, 0, 0, 1},
        {"# serial 5\r", 0, 0, 0, 1},
        {"# expires 2030-01-02T03:04:05Z", 0, 1, 1893553445, 0},
        {"# expires 1970-01-01T00:00:00Z", 0, 1, 0, 0},
        {"# expires 9999-12-31T23:59:59Z", 0, 1, 253402300799, 0},
        {"# expires 2024-02-29T00:00:00Z", 0, 1, 1709164800, 0},
        {"# expires 2023-02-29T00:00:00Z", 0, 0, 0, 1}, // not a leap year
        {"# expires 2030-13-01T00:00:00Z", 0, 0, 0, 1},
        {"# expires 2030-04-31T00:00:00Z", 0, 0, 0, 1},
        {"# expires 2030-01-01T24:00:00Z", 0, 0, 0, 1},
        {"# expires 2030-01-01T00:60:00Z", 0, 0, 0, 1},
        {"# expires 2030-01-01T00:00:60Z", 0, 0, 0, 1},
        {"# expires 1969-12-31T23:59:59Z", 0, 0, 0, 1},
        {"# expires 2030-01-01 00:00:00Z", 0, 0, 0, 1},
        {"# expires 2030-01-01T00:00:00", 0, 0, 0, 1},
        {"# expires 2030-01-01T00:00:00+01:00", 0, 0, 0, 1},
        {"# expires 12030-01-01T00:00:00Z", 0, 0, 0, 1},
        {"# expires tomorrow", 0, 0, 0, 1},
        {"# expires", 0, 0, 0, 1},
        // Ordinary comments and non-comments say nothing.
        {"# serialized by hand", 0, 0, 0, 0},
        {"# It contains a list of the files", 0, 0, 0, 0},
        {"#", 0, 0, 0, 0},
        {"", 0, 0, 0, 0},
        {"serial 5", 0, 0, 0, 0},
        {"# " + std::string(100000, 'x'), 0, 0, 0, 0},
    };
    for (const row &r : rows) {
        update_metadata m;
        clear_update_metadata(&m);
        read_update_metadata_line(r.line.c_str(), &m);
        const std::string shown = r.line.substr(0, 60);
        EXPECT_EQ(m.serial, r.serial) << shown;
        EXPECT_EQ(m.has_expires, r.has_expires) << shown;
        EXPECT_EQ(m.expires, r.expires) << shown;
        EXPECT_EQ(m.malformed, r.malformed) << shown;
    }
}

// A second serial or expiry line makes the list ambiguous: which one was signed for?
TEST(UpdateMetadata, RepeatedLinesAreMalformed) {
    const char *const pairs[][2] = {
        {"# serial 5", "# serial 5"},
        {"# serial 5", "# serial 6"},
        {"# expires 2030-01-01T00:00:00Z", "# expires 2030-01-01T00:00:00Z"},
    };
    for (const auto &pair : pairs) {
        update_metadata m;
        clear_update_metadata(&m);
        read_update_metadata_line(pair[0], &m);
        EXPECT_EQ(m.malformed, 0) << pair[0];
        read_update_metadata_line(pair[1], &m);
        EXPECT_EQ(m.malformed, 1) << pair[1];
    }
}

TEST(UpdateMetadata, TimeTextRoundTrips) {
    const char *const times[] = {"1970-01-01T00:00:00Z", "2000-02-29T12:34:56Z",
                                 "2038-01-19T03:14:08Z", "2100-03-01T00:00:00Z",
                                 "9999-12-31T23:59:59Z"};
    for (const char *text : times) {
        int64_t seconds = -1;
        ASSERT_EQ(parse_update_time(text, &seconds), 1) << text;
        char again[32];
        format_update_time(seconds, again, sizeof again);
        EXPECT_STREQ(again, text);
    }
}

TEST(UpdateMetadata, Judgement) {
    struct row {
        const char *what;
        update_metadata metadata;
        uint64_t accepted;
        int64_t now;
        std::string line; // empty: accepted
    };
    const int64_t in_2030 = 1893456000; // 2030-01-01T00:00:00Z
    const std::string name = "list.gz";
    const row rows[] = {
        {"first serial", {1, 0, 0, 0}, 0, in_2030, ""},
        {"higher serial", {7, 0, 0, 0}, 5, in_2030, ""},
        {"equal serial", {5, 0, 0, 0}, 5, in_2030, ""},
        {"highest serial", {UINT64_MAX, 0, 0, 0}, UINT64_MAX, in_2030, ""},
        {"lower serial",
         {4, 0, 0, 0},
         5,
         in_2030,
         "Update file 'list.gz' has serial 4, older than the accepted serial 5 (rollback), "
         "aborting update."},
        {"no serial",
         {0, 0, 0, 0},
         0,
         in_2030,
         "Update file 'list.gz' has no serial number, aborting update."},
        {"malformed",
         {5, 0, 0, 1},
         0,
         in_2030,
         "Update file 'list.gz' has a malformed serial or expiry line, aborting update."},
        {"not yet expired", {5, in_2030 + 1, 1, 0}, 0, in_2030, ""},
        {"expiry reached",
         {5, in_2030, 1, 0},
         0,
         in_2030,
         "Update file 'list.gz' expired at 2030-01-01T00:00:00Z (stale), aborting update."},
        {"clock far in the future",
         {5, in_2030, 1, 0},
         0,
         INT64_MAX,
         "Update file 'list.gz' expired at 2030-01-01T00:00:00Z (stale), aborting update."},
        {"clock far in the past", {5, in_2030, 1, 0}, 0, INT64_MIN, ""},
        {"rollback before expiry",
         {4, 0, 1, 0},
         5,
         in_2030,
         "Update file 'list.gz' has serial 4, older than the accepted serial 5 (rollback), "
         "aborting update."},
    };
    for (const row &r : rows) {
        fixed_text why;
        why.assign("left over");
        const int accepted =
            judge_update_metadata(r.metadata, name.c_str(), r.accepted, r.now, &why);
        EXPECT_EQ(accepted, r.line.empty() ? 1 : 0) << r.what;
        EXPECT_EQ(std::string(why.text), r.line) << r.what;
    }
}

struct serial_folder {
    scratch_dir dir{"update_serial"};
    std::string file = dir / accepted_serial_name;
    int accept(uint64_t serial, fixed_text *why) const {
        update_metadata m;
        clear_update_metadata(&m);
        m.serial = serial;
        return accept_update_metadata(m, "list.gz", dir.path().c_str(), 1000, why);
    }
};

TEST(AcceptedSerial, KeptOnlyWhenHigher) {
    serial_folder f;
    fixed_text why;
    EXPECT_EQ(f.accept(3, &why), 1);
    EXPECT_EQ(read_file(f.file), "3\n");
    EXPECT_EQ(f.accept(3, &why), 1);
    EXPECT_EQ(f.accept(9, &why), 1);
    EXPECT_EQ(read_file(f.file), "9\n");
    EXPECT_EQ(f.accept(8, &why), 0);
    EXPECT_EQ(read_file(f.file), "9\n");
    EXPECT_FALSE(file_exists(f.file + ".tmp"));
    struct stat status;
    ASSERT_EQ(stat(f.file.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
}

// A kept serial the launcher did not write in that form is not guessed at: the update is
// refused and the file left for the player to look at.
TEST(AcceptedSerial, UnreadableFileRefuses) {
    const std::string contents[] = {"",
                                    "5",
                                    "05\n",
                                    "5\n6\n",
                                    "abc\n",
                                    "-1\n",
                                    "18446744073709551616\n",
                                    std::string(4096, '7') + "\n"};
    for (const std::string &content : contents) {
        serial_folder f;
        ASSERT_TRUE(write_file(f.file, content));
        fixed_text why;
        EXPECT_EQ(f.accept(99, &why), 0) << content.substr(0, 30);
        EXPECT_EQ(std::string(why.text), "Unable to read the accepted update serial from '" +
                                             f.file + "', aborting update.");
        EXPECT_EQ(read_file(f.file), content);
    }
}

// Links at the kept file or its side file are neither read through nor written through.
TEST(AcceptedSerial, LinksAreNotFollowed) {
    serial_folder f;
    const std::string elsewhere = f.dir / "elsewhere";
    ASSERT_TRUE(write_file(elsewhere, "1\n"));
    ASSERT_EQ(symlink(elsewhere.c_str(), f.file.c_str()), 0);
    uint64_t serial = 0;
    EXPECT_EQ(load_accepted_serial(f.file.c_str(), &serial), 0);

    unlink(f.file.c_str());
    ASSERT_EQ(symlink(elsewhere.c_str(), (f.file + ".tmp").c_str()), 0);
    EXPECT_EQ(save_accepted_serial(f.file.c_str(), 12), 1);
    EXPECT_EQ(read_file(f.file), "12\n");
    EXPECT_EQ(read_file(elsewhere), "1\n");
}

TEST(AcceptedSerial, UnwritableFolderRefuses) {
    serial_folder f;
    const std::string missing = f.dir / "no/such/folder";
    update_metadata m;
    clear_update_metadata(&m);
    m.serial = 4;
    fixed_text why;
    EXPECT_EQ(accept_update_metadata(m, "list.gz", missing.c_str(), 0, &why), 0);
    EXPECT_EQ(std::string(why.text), "Unable to save the accepted update serial to '" + missing +
                                         "/" + accepted_serial_name + "', aborting update.");
}

// The compressed list is held whole only up to its cap; a longer one is refused, not held.
TEST(SignedFetch, HeldListIsCapped) {
    signed_manifest_check check;
    const std::string mebibyte(1 << 20, 'z');
    const auto *bytes = reinterpret_cast<const unsigned char *>(mebibyte.data());
    for (size_t held = 0; held < max_signed_manifest_bytes; held += mebibyte.size())
        ASSERT_EQ(check.hold(bytes, int32_t(mebibyte.size())), 1) << held;
    EXPECT_EQ(check.failure.length, 0);
    EXPECT_EQ(check.hold(bytes, 1), 0);
    EXPECT_EQ(check.held.size(), max_signed_manifest_bytes);
    EXPECT_STRNE(check.failure.text, "");
    check.reset();
    EXPECT_TRUE(check.held.empty());
    EXPECT_EQ(check.hold(bytes, 1), 1);
}

// With a signature check, no line of the list is looked at before the signature holds:
// a list that would not even parse is refused for its signature.
TEST(SignedFetch, SignatureDecidesBeforeAnyLineIsRead) {
    const char host[] = "updates.duskmere.example";
    const std::string path = "/downloads/korvix_v3/list.gz";
    const signing_key key;
    const std::string good = gzip_text("# serial 4\n0123456789abcdef 5 img\n");
    const std::string unparsable = gzip_text("# serial 4\nno hash here\n");
    struct row {
        const char *what;
        std::string list;
        std::string signature; // empty: none served
        int32_t records;
        std::string failure;
    };
    const std::string no_key = "Update file 'list.gz' is not signed by any built-in key, aborting "
                               "update.";
    const row rows[] = {
        {"good", good, base64_of(key.sign(good)) + "\n", 1, ""},
        {"no signature", unparsable, "", -1,
         "Error fetching signature file 'list.gz.sig' from remote server, aborting update."},
        {"unparsable list, signature of other bytes", unparsable, base64_of(key.sign(good)) + "\n",
         -1, no_key},
        {"malformed signature", unparsable, "AAAA\n", -1,
         "Signature file 'list.gz.sig' is malformed, aborting update."},
    };
    for (const row &r : rows) {
        scripted_http_server server;
        ASSERT_TRUE(server.running());
        server.answer(path, r.list);
        if (!r.signature.empty())
            server.answer(path + ".sig", r.signature);
        signed_manifest_check check;
        ASSERT_EQ(check.set_keys(key.public_text().c_str()), 1);
        http_fetch_remote_manifest_data fetcher;
        fetcher.signature = &check;
        EXPECT_EQ(fetcher.fetch(host, path.c_str()), r.records) << r.what;
        EXPECT_EQ(std::string(check.failure.text), r.failure) << r.what;
        EXPECT_EQ(check.metadata.serial, r.records > 0 ? 4u : 0u) << r.what;
    }
}

} // namespace
