// Trusted updates: key lists, signature files, Ed25519 checks, serial and expiry lines, the
// kept serial, and a signed fetch that checks before it parses.
#include "updater/update_signature.h"

#include "client/launcher_files.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/scripted_http_server.h"
#include "updater/inline_signature.h"
#include "updater/remote_manifest.h"
#include "updater/update_run.h"
#include "util/base64.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>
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

std::string from_hex(const char *hex) {
    std::string bytes;
    for (; hex[0] != '\0' && hex[1] != '\0'; hex += 2)
        bytes.push_back(char(std::stoi(std::string(hex, 2), nullptr, 16)));
    return bytes;
}

const unsigned char *bytes_of(const std::string &text) {
    return reinterpret_cast<const unsigned char *>(text.data());
}

update_key key_of(const std::string &bytes) {
    update_key k;
    memcpy(k.bytes, bytes.data(), sizeof k.bytes);
    return k;
}

// OpenSSL's own verdict, without the launcher's checks around it.
bool openssl_verifies(const std::string &key, const std::string &signature,
                      const std::string &data) {
    EVP_PKEY *pkey =
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes_of(key), key.size());
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    const bool good = pkey != nullptr && context != nullptr &&
                      EVP_DigestVerifyInit(context, nullptr, nullptr, nullptr, pkey) == 1 &&
                      EVP_DigestVerify(context, bytes_of(signature), signature.size(),
                                       bytes_of(data), data.size()) == 1;
    EVP_MD_CTX_free(context);
    EVP_PKEY_free(pkey);
    return good;
}

// The 8 points of small order, as encoded (the forgery test shows each is one).
const char *const small_order_hex[] = {
    "0100000000000000000000000000000000000000000000000000000000000000",
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "0000000000000000000000000000000000000000000000000000000000000000",
    "0000000000000000000000000000000000000000000000000000000000000080",
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",
};
const std::string identity_point = from_hex(small_order_hex[0]);
const std::string base_point =
    from_hex("5866666666666666666666666666666666666666666666666666666666666666");

// Every weak encoding: the small-order points, x = 0 with the sign bit set, and every y
// from p = 2^255 - 19 up, with either sign.
std::vector<std::string> weak_encodings() {
    std::vector<std::string> all;
    for (const char *hex : small_order_hex)
        all.push_back(from_hex(hex));
    for (const char *hex : {small_order_hex[0], small_order_hex[1]}) {
        std::string negative_zero = from_hex(hex);
        negative_zero[31] = char(negative_zero[31] | 0x80);
        all.push_back(negative_zero);
    }
    for (int low = 0xed; low <= 0xff; ++low) {
        for (int high : {0x7f, 0xff}) {
            std::string y(32, '\xff');
            y[0] = char(low);
            y[31] = char(high);
            all.push_back(y);
        }
    }
    return all;
}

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
        {text + std::string(64, ' ') + "\r\n", true}, // the most blanks allowed
        {text + std::string(65, ' ') + "\n", false},
        {text + std::string(89, '\t'), false},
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

// The signature with the group order L added to its S: the same class, another text.
std::string with_order_added(std::string signature) {
    static const std::string order =
        from_hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
    int carry = 0;
    for (size_t i = 0; i < 32; ++i) {
        const int sum = (unsigned char)signature[32 + i] + (unsigned char)order[i] + carry;
        signature[32 + i] = char(sum & 0xff);
        carry = sum >> 8;
    }
    return signature;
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
        {"S plus the group order", with_order_added(first.sign(data)), data, -1},
    };
    for (const row &r : rows) {
        EXPECT_EQ(find_update_signer(
                      keys, 2, reinterpret_cast<const unsigned char *>(r.signature.data()),
                      reinterpret_cast<const unsigned char *>(r.data.data()), r.data.size()),
                  r.signer)
            << r.what;
    }
}

// The build's check and the launcher's agree on the weak keys: each is refused by both, a
// real key and the nearest strong neighbours are taken by both.
TEST(WeakKeys, RefusedAtConfigureAndWhereverKeysAreRead) {
    struct row {
        std::string bytes;
        bool weak;
    };
    std::vector<row> rows;
    for (const std::string &weak : weak_encodings())
        rows.push_back({weak, true});
    std::string below_p(32, '\xff');
    below_p[0] = char(0xec - 1); // y = p - 2
    below_p[31] = 0x7f;
    std::string two(32, '\0');
    two[0] = 2;
    std::string two_negative = two;
    two_negative[31] = char(0x80);
    for (const std::string &strong : {below_p, two, two_negative})
        rows.push_back({strong, false});
    update_key parsed[2];
    ASSERT_EQ(parse_update_keys(key_a.c_str(), parsed, 1), 1);
    rows.push_back({std::string(reinterpret_cast<char *>(parsed[0].bytes), 32), false});

    for (const row &r : rows) {
        const std::string text = base64_of(r.bytes);
        SCOPED_TRACE(text);
        EXPECT_EQ(is_weak_update_point(bytes_of(r.bytes)), r.weak ? 1 : 0);
        EXPECT_EQ(parse_update_keys(text.c_str(), parsed, 2), r.weak ? -1 : 1);
        EXPECT_EQ(parse_update_keys((key_a + "," + text).c_str(), parsed, 2), r.weak ? -1 : 2);
        const process_result configure =
            run_process({DUSKMERE_CMAKE_COMMAND, "-DKEYS=" + text, "-P",
                         std::string(DUSKMERE_SOURCE_DIR) + "/cmake/update_keys.cmake"});
        ASSERT_FALSE(configure.timed_out);
        EXPECT_EQ(configure.exit_code != 0, r.weak) << configure.output;
    }
}

// A built-in key of small order lets anyone sign: OpenSSL alone takes these forgeries for
// some messages (for every one with the identity, one in four with the all-zero key); the
// launcher takes none. R = the identity and S = 0 is also refused for its R; R = the base
// point and S = 1 only for its key.
TEST(WeakKeys, SmallOrderKeyForgeriesAreRefused) {
    const std::string forgeries[] = {identity_point + std::string(32, '\0'),
                                     base_point + std::string(1, '\1') + std::string(31, '\0')};
    for (const char *hex : small_order_hex) {
        const std::string key = from_hex(hex);
        const update_key built_in = key_of(key);
        for (const std::string &signature : forgeries) {
            SCOPED_TRACE(std::string(hex) + " R " + base64_of(signature.substr(0, 32)));
            std::string forged_list;
            for (int i = 0; i < 256 && forged_list.empty(); ++i) {
                const std::string list = "# serial 999\nforged list " + std::to_string(i) + "\n";
                if (openssl_verifies(key, signature, list))
                    forged_list = list;
            }
            ASSERT_FALSE(forged_list.empty()) << "no message OpenSSL takes: not of small order";
            EXPECT_EQ(find_update_signer(&built_in, 1, bytes_of(signature), bytes_of(forged_list),
                                         forged_list.size()),
                      -1);
        }
    }
}

// With a real key too, R = the identity verifies in OpenSSL when S = k * a (mod L), which
// only the key's holder can compute; the launcher refuses such an R from anyone.
TEST(WeakSignatures, IdentityRIsRefusedOverARealKey) {
    const signing_key holder;
    const update_key key = holder.public_key();
    const std::string public_bytes(reinterpret_cast<const char *>(key.bytes), 32);
    unsigned char seed[32];
    size_t seed_length = sizeof seed;
    ASSERT_EQ(EVP_PKEY_get_raw_private_key(holder.key, seed, &seed_length), 1);
    unsigned char expanded[64];
    SHA512(seed, sizeof seed, expanded);
    expanded[0] &= 248;
    expanded[31] &= 127;
    expanded[31] |= 64;
    const std::string data = "# serial 7\nthe compressed list\n";
    const std::string challenge_input = identity_point + public_bytes + data;
    unsigned char challenge[64];
    SHA512(bytes_of(challenge_input), challenge_input.size(), challenge);

    BN_CTX *bn = BN_CTX_new();
    BIGNUM *a = BN_lebin2bn(expanded, 32, nullptr);
    BIGNUM *k = BN_lebin2bn(challenge, 64, nullptr);
    const std::string order_bytes =
        from_hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
    BIGNUM *order = BN_lebin2bn(bytes_of(order_bytes), 32, nullptr);
    BIGNUM *s = BN_new();
    ASSERT_EQ(BN_mod_mul(s, k, a, order, bn), 1);
    unsigned char s_bytes[32];
    ASSERT_EQ(BN_bn2lebinpad(s, s_bytes, 32), 32);
    BN_free(s);
    BN_free(order);
    BN_free(k);
    BN_free(a);
    BN_CTX_free(bn);

    const std::string signature =
        identity_point + std::string(reinterpret_cast<char *>(s_bytes), 32);
    ASSERT_TRUE(openssl_verifies(public_bytes, signature, data));
    EXPECT_EQ(find_update_signer(&key, 1, bytes_of(signature), bytes_of(data), data.size()), -1);
    EXPECT_EQ(find_update_signer(&key, 1, bytes_of(holder.sign(data)), bytes_of(data), data.size()),
              0);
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

// What a run does with a list that verified: judged against what was accepted, then kept.
int accept_list(const update_metadata &m, const char *hash, const char *directory, int64_t now,
                fixed_text *why) {
    accepted_list keep;
    return judge_accepted_list(m, hash, "list.gz", directory, now, &keep, why) &&
           keep_accepted_list(keep, why);
}

// Two lists' hashes, as the signed check gives them.
const std::string list_one = sha256_hex("one list");
const std::string list_two = sha256_hex("another list");

struct serial_folder {
    scratch_dir dir{"update_serial"};
    std::string file = dir / accepted_serial_name;
    int accept(uint64_t serial, fixed_text *why, const std::string &hash = list_one) const {
        update_metadata m;
        clear_update_metadata(&m);
        m.serial = serial;
        return accept_list(m, hash.c_str(), dir.path().c_str(), 1000, why);
    }
};

TEST(AcceptedSerial, KeptOnlyWhenHigher) {
    serial_folder f;
    fixed_text why;
    EXPECT_EQ(f.accept(3, &why), 1);
    EXPECT_EQ(read_file(f.file), "3 " + list_one + "\n");
    EXPECT_EQ(f.accept(3, &why), 1);
    EXPECT_EQ(f.accept(9, &why, list_two), 1);
    EXPECT_EQ(read_file(f.file), "9 " + list_two + "\n");
    EXPECT_EQ(f.accept(8, &why), 0);
    EXPECT_EQ(read_file(f.file), "9 " + list_two + "\n");
    EXPECT_FALSE(file_exists(f.file + ".tmp"));
    struct stat status;
    ASSERT_EQ(stat(f.file.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
}

// Under one serial only the list accepted first is taken again; another list of that serial
// is refused with its own line and changes nothing. A file older launchers wrote (the serial
// alone) takes the hash of the first list accepted under its serial.
TEST(AcceptedSerial, OneSerialOneList) {
    const std::string substituted = "Update file 'list.gz' has serial 5 but is not the list "
                                    "accepted with that serial (substituted), aborting update.";
    struct step {
        uint64_t serial;
        std::string hash;
        std::string line; // empty: accepted
        std::string kept; // the file afterwards
    };
    struct row {
        const char *what;
        std::string before; // "": no file
        std::vector<step> steps;
    };
    const std::string five_one = "5 " + list_one + "\n";
    const std::string five_two = "5 " + list_two + "\n";
    const row rows[] = {
        {"same list again", five_one, {{5, list_one, "", five_one}}},
        {"other list, same serial", five_one, {{5, list_two, substituted, five_one}}},
        {"other list, higher serial", five_one, {{6, list_two, "", "6 " + list_two + "\n"}}},
        {"first list under a serial kept alone",
         "5\n",
         {{5, list_two, "", five_two},
          {5, list_one, substituted, five_two},
          {5, list_two, "", five_two}}},
        {"first list ever",
         "",
         {{5, list_one, "", five_one}, {5, list_two, substituted, five_one}}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        serial_folder f;
        if (!r.before.empty()) {
            ASSERT_TRUE(write_file(f.file, r.before));
        }
        for (const step &s : r.steps) {
            fixed_text why;
            EXPECT_EQ(f.accept(s.serial, &why, s.hash), s.line.empty() ? 1 : 0);
            EXPECT_EQ(std::string(why.text), s.line);
            EXPECT_EQ(read_file(f.file), s.kept);
        }
    }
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
                                    std::string(4096, '7') + "\n",
                                    "5 " + list_one,                  // no line end
                                    "5 " + list_one.substr(1) + "\n", // 63 digits
                                    "5 " + list_one + "0\n",          // 65 digits
                                    "5 " + list_one + "\r\n",
                                    "5  " + list_one + "\n", // two blanks
                                    " 5 " + list_one + "\n",
                                    "5 " + std::string(64, 'A') + "\n", // upper case
                                    "5 " + std::string(64, 'g') + "\n",
                                    "x " + list_one + "\n",
                                    "5 " + list_one + " " + list_two + "\n"};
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
    accepted_update accepted;
    EXPECT_EQ(load_accepted_serial(f.file.c_str(), &accepted), 0);

    unlink(f.file.c_str());
    ASSERT_EQ(symlink(elsewhere.c_str(), (f.file + ".tmp").c_str()), 0);
    EXPECT_EQ(save_accepted_serial(f.file.c_str(), 12, list_one.c_str()), 1);
    EXPECT_EQ(read_file(f.file), "12 " + list_one + "\n");
    EXPECT_EQ(read_file(elsewhere), "1\n");
}

TEST(AcceptedSerial, UnwritableFolderRefuses) {
    serial_folder f;
    const std::string missing = f.dir / "no/such/folder";
    update_metadata m;
    clear_update_metadata(&m);
    m.serial = 4;
    fixed_text why;
    EXPECT_EQ(accept_list(m, list_one.c_str(), missing.c_str(), 0, &why), 0);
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

// The records a fetch kept, as [hash|size|name].
std::string records_of_list(const http_fetch_remote_manifest_data &f) {
    std::string out;
    for (const manifest_entry *e = f.head; e != nullptr; e = e->next)
        out += std::string("[") + e->hash + "|" + std::to_string(e->size) + "|" + e->name + "]";
    return out;
}

// A gzip header with these parts (flags and the extra field as given), then body.
std::string gzip_header(unsigned char flags, const std::string &extra, const std::string &after,
                        const std::string &body) {
    std::string bytes = {'\x1f', '\x8b', '\x08', char(flags), 0, 0, 0, 0, 2, 3};
    if (flags & 0x04) {
        bytes += char(extra.size() & 0xff);
        bytes += char(extra.size() >> 8);
        bytes += extra;
    }
    return bytes + after + body;
}

std::string subfield(const char id[2], const std::string &data) {
    return std::string(id, 2) + char(data.size() & 0xff) + char(data.size() >> 8) + data;
}

// The publisher's form of text: its own signature by key in the header.
std::string inline_signed_gzip(const std::string &text, const signing_key &key) {
    const std::string body = gzip_text(text).substr(10);
    unsigned char header[inline_signature_header_bytes];
    const std::string signature = key.sign(body);
    format_inline_signature_header(reinterpret_cast<const unsigned char *>(signature.data()),
                                   header);
    return std::string(reinterpret_cast<char *>(header), sizeof header) + body;
}

// The header is read as the list arrives: whole, or a byte at a time, the result, the
// header's length and the signature are the same, and nothing after the header is looked at.
TEST(InlineSignatureReader, HeadersWholeAndByteByByte) {
    const std::string sig(64, '\x5a');
    const std::string body = "\x4b\x03\x00body that is not a header\x1f\x8b";
    const char ours[2] = {'D', 'S'}, other[2] = {'A', 'p'};
    unsigned char publisher_header[inline_signature_header_bytes];
    format_inline_signature_header(reinterpret_cast<const unsigned char *>(sig.data()),
                                   publisher_header);
    const std::string published =
        std::string(reinterpret_cast<char *>(publisher_header), sizeof publisher_header);
    const std::string name_1023 = std::string(1023, 'n') + '\0';
    struct row {
        const char *what;
        std::string bytes;
        inline_signature_result result;
        size_t header_length; // of a found signature
    };
    const row rows[] = {
        {"the publisher's header", published + body, inline_signature_found, 80},
        {"a plain gzip header", gzip_text("0123456789 5 a\n"), inline_signature_none, 0},
        {"a zlib stream", std::string("\x78\x9c\x4b\x03\x00", 5), inline_signature_none, 0},
        {"not deflate", "\x1f\x8b\x07\x04" + body, inline_signature_none, 0},
        {"unknown flags", gzip_header(0x24, subfield(ours, sig), "", body), inline_signature_none,
         0},
        {"an empty extra field", gzip_header(0x04, "", "", body), inline_signature_none, 0},
        {"another subfield only", gzip_header(0x04, subfield(other, "xyz"), "", body),
         inline_signature_none, 0},
        {"another subfield first",
         gzip_header(0x04, subfield(other, "xyz") + subfield(ours, sig), "", body),
         inline_signature_found, 10 + 2 + 7 + 68},
        {"an empty subfield last",
         gzip_header(0x04, subfield(ours, sig) + subfield(other, ""), "", body),
         inline_signature_found, 10 + 2 + 68 + 4},
        {"name, comment and header CRC",
         gzip_header(0x04 | 0x08 | 0x10 | 0x02, subfield(ours, sig),
                     std::string("list.txt\0a comment\0\x12\x34", 21), body),
         inline_signature_found, 10 + 2 + 68 + 21},
        {"the longest name", gzip_header(0x0c, subfield(ours, sig), name_1023, body),
         inline_signature_found, 10 + 2 + 68 + 1024},
        {"a name too long", gzip_header(0x0c, subfield(ours, sig), std::string(1024, 'n'), body),
         inline_signature_malformed, 0},
        {"a comment too long", gzip_header(0x14, subfield(ours, sig), std::string(5000, 'c'), body),
         inline_signature_malformed, 0},
        {"a signature one byte short", gzip_header(0x04, subfield(ours, sig.substr(1)), "", body),
         inline_signature_malformed, 0},
        {"a signature one byte long", gzip_header(0x04, subfield(ours, sig + "x"), "", body),
         inline_signature_malformed, 0},
        {"two signatures", gzip_header(0x04, subfield(ours, sig) + subfield(ours, sig), "", body),
         inline_signature_malformed, 0},
        {"a subfield beyond the field",
         gzip_header(0x04, subfield(ours, sig).substr(0, 60), "", body), inline_signature_malformed,
         0},
        {"a field shorter than a subfield's head", gzip_header(0x04, "DS\x40", "", body),
         inline_signature_malformed, 0},
        {"cut inside the signature", published.substr(0, 40), inline_signature_reading, 0},
        {"nothing yet", "", inline_signature_reading, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        const auto *bytes = reinterpret_cast<const unsigned char *>(r.bytes.data());
        inline_signature_reader whole, split;
        EXPECT_EQ(whole.read(bytes, r.bytes.size()), r.result);
        for (size_t i = 0; i < r.bytes.size(); ++i)
            split.read(bytes + i, 1);
        for (const inline_signature_reader *reader : {&whole, &split}) {
            EXPECT_EQ(reader->result(), r.result);
            if (r.result == inline_signature_found) {
                EXPECT_EQ(reader->header_length, r.header_length);
                EXPECT_EQ(std::string(reinterpret_cast<const char *>(reader->signature), 64), sig);
            }
        }
        // Read again from the start after a reset, as for a second fetch.
        split.reset();
        EXPECT_EQ(split.read(bytes, r.bytes.size()), r.result);
    }
}

// With a signature check, no line of the list is looked at before the signature holds: a
// list that would not even parse is refused for its signature. A list that carries its own
// signature is checked without asking for the .sig (and a failure there is no mismatched
// pair to fetch again); one without is checked against its .sig as before. A launcher
// without keys inflates either as it always did: the header's field is skipped.
TEST(SignedFetch, SignatureDecidesBeforeAnyLineIsRead) {
    const char host[] = "updates.duskmere.example";
    const std::string path = "/downloads/korvix_v3/list.gz";
    const signing_key key, other_key;
    const std::string text = "# serial 4\n0123456789abcdef 5 img\n";
    const std::string good = gzip_text(text);
    const std::string unparsable = gzip_text("# serial 4\nno hash here\n");
    const std::string carried = inline_signed_gzip(text, key);
    std::string cut_signature = carried;
    cut_signature[12 + 2] = 63; // the signature subfield's length
    std::string changed = carried;
    changed[carried.size() - 9] ^= 0x01; // the last deflate byte
    // The header is not signed: the same list with a file name and a time in it.
    std::string renamed = carried.substr(0, inline_signature_header_bytes) +
                          std::string("list\0", 5) + carried.substr(inline_signature_header_bytes);
    renamed[3] |= 0x08;
    renamed[4] = 0x5a;
    const std::string no_key = "Update file 'list.gz' is not signed by any built-in key, aborting "
                               "update.";
    struct row {
        const char *what;
        std::string list;
        std::string signature; // the .sig served; empty: none
        int32_t records;
        std::string failure;
        std::vector<std::string> requests;
        int mismatch;                 // the pair is worth fetching again
        int32_t records_without_keys; // what a launcher without keys makes of the list
        std::string kept_as = "";     // the list the kept hash is of, when not the one served
    };
    const std::vector<std::string> list_only{path}, both{path, path + ".sig"};
    const row rows[] = {
        {"good", good, base64_of(key.sign(good)) + "\n", 1, "", both, 0, 1},
        {"no signature", unparsable, "", -1,
         "Error fetching signature file 'list.gz.sig' from remote server, aborting update.", both,
         0, -1},
        {"unparsable list, signature of other bytes", unparsable, base64_of(key.sign(good)) + "\n",
         -1, no_key, both, 1, -1},
        {"malformed signature", unparsable, "AAAA\n", -1,
         "Signature file 'list.gz.sig' is malformed, aborting update.", both, 1, -1},
        {"signed inside", carried, "", 1, "", list_only, 0, 1},
        {"signed inside, a stale .sig beside it", carried, base64_of(other_key.sign(good)) + "\n",
         1, "", list_only, 0, 1},
        {"signed inside by another key", inline_signed_gzip(text, other_key),
         base64_of(key.sign(good)) + "\n", -1, no_key, list_only, 0, 1},
        {"changed after signing", changed, "", -1, no_key, list_only, 0, -1},
        {"a name and another time added to the header on the way", renamed, "", 1, "", list_only, 0,
         1, carried},
        {"a malformed signature inside", cut_signature, "", -1,
         "Update file 'list.gz' has a malformed signature in its header, aborting update.",
         list_only, 0, 1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        scripted_http_server server;
        ASSERT_TRUE(server.running());
        server.answer(path, r.list);
        if (!r.signature.empty())
            server.answer(path + ".sig", r.signature);
        signed_manifest_check check;
        ASSERT_EQ(check.set_keys(key.public_text().c_str()), 1);
        http_fetch_remote_manifest_data fetcher;
        fetcher.signature = &check;
        EXPECT_EQ(fetcher.fetch(host, path.c_str()), r.records);
        EXPECT_EQ(std::string(check.failure.text), r.failure);
        EXPECT_EQ(check.mismatch, r.mismatch);
        EXPECT_EQ(server.requests(), r.requests);
        EXPECT_EQ(check.metadata.serial, r.records > 0 ? 4u : 0u);
        // The hash kept with the serial is of the compressed list as served, header and all,
        // or, for a header changed on the way, as the publisher wrote it: a later genuine copy
        // of the same serial is not taken for a substitute.
        EXPECT_EQ(std::string(check.list_hash),
                  r.records > 0 ? sha256_hex(r.kept_as.empty() ? r.list : r.kept_as) : "");

        http_fetch_remote_manifest_data without_keys;
        EXPECT_EQ(without_keys.fetch(host, path.c_str()), r.records_without_keys);
        if (r.records_without_keys > 0) {
            EXPECT_EQ(records_of_list(without_keys), "[0123456789abcdef|5|img]");
        }
    }
}

// A .sig that is not its list's after the pair was fetched again is said as a mismatched
// pair, not as a forgery; an unreadable one stays malformed.
TEST(SignedFetch, AMismatchedPairIsSaidAsOne) {
    const char host[] = "updates.duskmere.example";
    const std::string path = "/downloads/korvix_v3/list.gz";
    const signing_key key;
    const std::string list = gzip_text("# serial 4\n0123456789abcdef 5 img\n");
    const std::string older = gzip_text("# serial 3\n0123456789abcdef 5 img\n");
    struct row {
        const char *what;
        std::string signature;
        std::string line;
    } rows[] = {
        {"a signature of the list before", base64_of(key.sign(older)) + "\n",
         "Update file 'list.gz' and its signature file 'list.gz.sig' do not match: a cache on "
         "the way or a publication in progress, aborting update."},
        {"a malformed signature", "AAAA\n",
         "Signature file 'list.gz.sig' is malformed, aborting update."},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        scripted_http_server server;
        ASSERT_TRUE(server.running());
        server.answer(path, list);
        server.answer(path + ".sig", r.signature);
        signed_manifest_check check;
        ASSERT_EQ(check.set_keys(key.public_text().c_str()), 1);
        http_fetch_remote_manifest_data fetcher;
        fetcher.signature = &check;
        std::vector<std::string> lines;
        update_run run(host, {"/downloads/korvix_v3", "list.gz", nullptr, nullptr, nullptr});
        run.net.message_callback = [](void *context, const char *line) {
            static_cast<std::vector<std::string> *>(context)->push_back(line);
        };
        run.net.message_context = &lines;
        EXPECT_EQ(fetcher.fetch_update_list(run), -1);
        EXPECT_EQ(lines, std::vector<std::string>{r.line});
        EXPECT_EQ(server.requests(),
                  (std::vector<std::string>{path, path + ".sig", path, path + ".sig"}));
    }
}

} // namespace
