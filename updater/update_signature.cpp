// Trusted updates: Ed25519 checks of the manifest, its signed serial and expiry, the kept serial.
#include "updater/update_signature.h"

#include "client/debug_log.h"
#include "client/durable_file.h"
#include "client/launcher_files.h"
#include "http/http_fetch.h"
#include "util/base64.h"
#include "util/digits.h"
#include "util/sha256_stream.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

// Base64 lengths of a key (32 bytes: one "=") and of a signature (64 bytes: "==").
constexpr size_t key_text_length = 44;
constexpr size_t signature_text_length = 88;
constexpr int64_t seconds_per_day = 86400;

bool is_base64_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}
bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// The 8 points of small order (the identity, (0,-1), two of order 4, four of order 8), as
// encoded; a key among them lets anyone sign, an R among them forges with S = 0.
constexpr unsigned char small_order_points[8][update_key_bytes] = {
    {0x01},
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0x00},
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80},
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4,
     0x89, 0xf2, 0xef, 0x98, 0xf0, 0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6,
     0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4,
     0x89, 0xf2, 0xef, 0x98, 0xf0, 0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6,
     0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x85},
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b,
     0x76, 0x0d, 0x10, 0x67, 0x0f, 0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39,
     0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b,
     0x76, 0x0d, 0x10, 0x67, 0x0f, 0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39,
     0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0xfa},
};

// The group order L = 2^252 + 27742317777372353535851937790883648493, little-endian.
constexpr unsigned char group_order[32] = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// y (the low 255 bits, little-endian) is at least p = 2^255 - 19: a second text for y - p.
bool y_not_below_p(const unsigned char *encoding) {
    if ((encoding[31] & 0x7f) != 0x7f || encoding[0] < 0xed)
        return false;
    for (int i = 1; i < 31; ++i)
        if (encoding[i] != 0xff)
            return false;
    return true;
}

// S (little-endian) is below the group order: the only S of its class.
bool scalar_below_order(const unsigned char *s) {
    for (int i = 31; i >= 0; --i)
        if (s[i] != group_order[i])
            return s[i] < group_order[i];
    return false;
}

// Decodes exactly length characters of canonical padded base64 into exactly bytes bytes.
// The text must be length characters of the alphabet followed by its "=" padding.
bool decode_exact(const char *text, size_t length, unsigned char *out, int32_t bytes) {
    size_t padding = 0;
    while (padding < 2 && length > padding && text[length - 1 - padding] == '=')
        ++padding;
    for (size_t i = 0; i < length - padding; ++i)
        if (!is_base64_char(text[i]))
            return false;
    char copy[signature_text_length + 1];
    if (length > signature_text_length)
        return false;
    memcpy(copy, text, length);
    copy[length] = '\0';
    unsigned char decoded[update_signature_bytes + 1];
    if (base64_decode(decoded, bytes + 1, copy) != bytes)
        return false;
    memcpy(out, decoded, size_t(bytes));
    // Only one text stands for these bytes: bits beyond them must be zero.
    fixed_text again;
    again.clear();
    return base64_encode(again, out, bytes) && again.length == int32_t(length) &&
           memcmp(again.text, text, length) == 0;
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian calendar).
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// The last component of a path, for naming a remote file in a console line.
const char *base_name(const char *path) {
    const char *slash = strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

void refusal(fixed_text *why, const char *before, const char *name, const char *after) {
    why->clear();
    why->append(before);
    why->append(name);
    why->append(after);
}

// The signature file's bytes, collected up to a cap by the body's callback.
struct signature_download {
    unsigned char bytes[max_signature_file_bytes];
    int32_t length = 0;
    int too_long = 0;
};

int collect_signature(void *user_data, const unsigned char *bytes, int32_t count) {
    auto *download = static_cast<signature_download *>(user_data);
    if (count > max_signature_file_bytes - download->length) {
        download->too_long = 1;
        return 0;
    }
    memcpy(download->bytes + download->length, bytes, size_t(count));
    download->length += count;
    return 1;
}

} // namespace

int is_weak_update_point(const unsigned char encoding[update_key_bytes]) {
    if (y_not_below_p(encoding))
        return 1;
    for (const auto &point : small_order_points)
        if (memcmp(encoding, point, update_key_bytes) == 0)
            return 1;
    // x = 0 only for y = 1 and y = p - 1 (the first two points): a set sign bit there is a
    // second text for the same point.
    unsigned char unsigned_form[update_key_bytes];
    memcpy(unsigned_form, encoding, update_key_bytes);
    unsigned_form[31] &= 0x7f;
    return (encoding[31] & 0x80) != 0 &&
           (memcmp(unsigned_form, small_order_points[0], update_key_bytes) == 0 ||
            memcmp(unsigned_form, small_order_points[1], update_key_bytes) == 0);
}

int32_t parse_update_keys(const char *text, update_key *keys, int32_t capacity) {
    if (text == nullptr)
        return 0;
    int32_t count = 0;
    const char *p = text;
    for (;;) {
        while (is_blank(*p))
            ++p;
        const char *start = p;
        while (*p != '\0' && *p != ',' && !is_blank(*p))
            ++p;
        const size_t length = size_t(p - start);
        while (is_blank(*p))
            ++p;
        if (length == 0) {
            // Only a wholly empty list is allowed; an empty item between commas is not.
            if (*p == '\0' && count == 0 && strchr(text, ',') == nullptr)
                return 0;
            return -1;
        }
        if (count >= capacity || length != key_text_length ||
            !decode_exact(start, length, keys[count].bytes, update_key_bytes) ||
            is_weak_update_point(keys[count].bytes))
            return -1;
        ++count;
        if (*p == '\0')
            return count;
        if (*p != ',')
            return -1;
        ++p;
    }
}

int parse_update_signature(const unsigned char *content, size_t length,
                           unsigned char signature[update_signature_bytes]) {
    if (content == nullptr)
        return 0;
    // A bounded run of blanks and one line end are allowed; nothing else around the text.
    size_t end = length;
    if (end > 0 && content[end - 1] == '\n')
        --end;
    if (end > 0 && content[end - 1] == '\r')
        --end;
    const size_t line_end = end;
    while (end > 0 && is_blank(char(content[end - 1])))
        --end;
    if (end != signature_text_length || line_end - end > size_t(max_signature_blanks))
        return 0;
    return decode_exact(reinterpret_cast<const char *>(content), end, signature,
                        update_signature_bytes);
}

int32_t find_update_signer(const update_key *keys, int32_t count,
                           const unsigned char signature[update_signature_bytes],
                           const unsigned char *data, size_t length) {
    static const unsigned char nothing = 0;
    if (data == nullptr)
        data = &nothing; // an empty list still has a signature to check
    // A small-order R or an S not below the order would let a forger choose them.
    if (is_weak_update_point(signature) || !scalar_below_order(signature + 32))
        return -1;
    for (int32_t i = 0; i < count; ++i) {
        if (is_weak_update_point(keys[i].bytes))
            continue;
        EVP_PKEY *key =
            EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, keys[i].bytes, update_key_bytes);
        EVP_MD_CTX *context = EVP_MD_CTX_new();
        const bool good =
            key != nullptr && context != nullptr &&
            EVP_DigestVerifyInit(context, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestVerify(context, signature, update_signature_bytes, data, length) == 1;
        EVP_MD_CTX_free(context);
        EVP_PKEY_free(key);
        if (good)
            return i;
    }
    return -1;
}

void clear_update_metadata(update_metadata *metadata) {
    metadata->serial = 0;
    metadata->expires = 0;
    metadata->has_expires = 0;
    metadata->malformed = 0;
}

int parse_update_serial(const char *text, uint64_t *serial) {
    if (text == nullptr || !is_digit(text[0]) || text[0] == '0')
        return 0;
    uint64_t value = 0;
    for (const char *p = text; *p != '\0'; ++p) {
        if (!is_digit(*p))
            return 0;
        const uint64_t digit = uint64_t(*p - '0');
        if (value > (UINT64_MAX - digit) / 10)
            return 0; // beyond 64 bits
        value = value * 10 + digit;
    }
    *serial = value;
    return 1;
}

int parse_update_time(const char *text, int64_t *seconds) {
    if (text == nullptr || strlen(text) != 20)
        return 0;
    int64_t year, month, day, hour, minute, second;
    if (!read_fixed_digits(text, 4, &year) || text[4] != '-' ||
        !read_fixed_digits(text + 5, 2, &month) || text[7] != '-' ||
        !read_fixed_digits(text + 8, 2, &day) || text[10] != 'T' ||
        !read_fixed_digits(text + 11, 2, &hour) || text[13] != ':' ||
        !read_fixed_digits(text + 14, 2, &minute) || text[16] != ':' ||
        !read_fixed_digits(text + 17, 2, &second) || text[19] != 'Z')
        return 0;
    static constexpr int days_in_month[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (year < 1970 || month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 ||
        second > 59)
        return 0;
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (day > days_in_month[month - 1] + (month == 2 && leap ? 1 : 0))
        return 0;
    *seconds =
        days_from_civil(year, month, day) * seconds_per_day + hour * 3600 + minute * 60 + second;
    return 1;
}

void format_update_time(int64_t seconds, char *text, size_t size) {
    // The inverse of days_from_civil.
    int64_t days = seconds / seconds_per_day;
    int64_t rest = seconds % seconds_per_day;
    if (rest < 0) {
        rest += seconds_per_day;
        --days;
    }
    const int64_t z = days + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const int64_t year = yoe + era * 400 + (month <= 2);
    snprintf(text, size, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ", (long long)year,
             (long long)month, (long long)day, (long long)(rest / 3600),
             (long long)(rest / 60 % 60), (long long)(rest % 60));
}

void read_update_metadata_line(const char *line, update_metadata *metadata) {
    if (line == nullptr)
        return;
    const char *p = line;
    while (is_blank(*p))
        ++p;
    if (*p++ != '#')
        return;
    while (is_blank(*p))
        ++p;
    const char *word = p;
    while (*p != '\0' && !is_blank(*p))
        ++p;
    const size_t length = size_t(p - word);
    const bool serial = length == 6 && memcmp(word, "serial", 6) == 0;
    const bool expires = length == 7 && memcmp(word, "expires", 7) == 0;
    if (!serial && !expires)
        return; // an ordinary comment
    while (is_blank(*p))
        ++p;
    if (serial) {
        uint64_t value = 0;
        if (metadata->serial != 0 || !parse_update_serial(p, &value))
            metadata->malformed = 1;
        else
            metadata->serial = value;
    } else {
        int64_t when = 0;
        if (metadata->has_expires || !parse_update_time(p, &when)) {
            metadata->malformed = 1;
        } else {
            metadata->expires = when;
            metadata->has_expires = 1;
        }
    }
}

int judge_update_metadata(const update_metadata &metadata, const char *manifest_name,
                          uint64_t accepted_serial, int64_t now, fixed_text *why) {
    if (metadata.malformed) {
        refusal(why, "Update file '", manifest_name,
                "' has a malformed serial or expiry line, aborting update.");
        return 0;
    }
    if (metadata.serial == 0) {
        refusal(why, "Update file '", manifest_name, "' has no serial number, aborting update.");
        return 0;
    }
    char text[160];
    if (metadata.serial < accepted_serial) {
        snprintf(text, sizeof text,
                 "' has serial %llu, older than the accepted serial %llu (rollback), aborting "
                 "update.",
                 (unsigned long long)metadata.serial, (unsigned long long)accepted_serial);
        refusal(why, "Update file '", manifest_name, text);
        return 0;
    }
    if (metadata.has_expires && now >= metadata.expires) {
        char when[32];
        format_update_time(metadata.expires, when, sizeof when);
        snprintf(text, sizeof text, "' expired at %s (stale), aborting update.", when);
        refusal(why, "Update file '", manifest_name, text);
        return 0;
    }
    why->clear();
    return 1;
}

int load_accepted_serial(const char *path, accepted_update *accepted) {
    accepted->serial = 0;
    accepted->hash[0] = '\0';
    char text[32 + update_list_hash_digits];
    const int32_t read = read_small_file(path, text, int32_t(sizeof text));
    if (read < 0)
        return errno == ENOENT;
    const size_t length = size_t(read);
    // One line the launcher wrote; a longer file is not one.
    if (length == 0 || length >= sizeof text || text[length - 1] != '\n')
        return 0;
    text[length - 1] = '\0';
    char *space = strchr(text, ' ');
    if (space != nullptr) {
        *space = '\0';
        const char *hash = space + 1;
        if (strlen(hash) != size_t(update_list_hash_digits) ||
            strspn(hash, "0123456789abcdef") != size_t(update_list_hash_digits))
            return 0;
        memcpy(accepted->hash, hash, size_t(update_list_hash_digits) + 1);
    }
    if (!parse_update_serial(text, &accepted->serial)) {
        accepted->serial = 0;
        accepted->hash[0] = '\0';
        return 0;
    }
    return 1;
}

int save_accepted_serial(const char *path, uint64_t serial, const char *hash) {
    fixed_text side;
    if (!durable_side_path(path, &side))
        return 0;
    char text[32 + update_list_hash_digits];
    const int length = snprintf(text, sizeof text, "%llu %s\n", (unsigned long long)serial, hash);
    if (length <= 0 || size_t(length) >= sizeof text)
        return 0;
    durable_file out;
    return out.begin(path, side.text, 0600) && out.write(text, size_t(length)) && out.commit();
}

int accepted_serial_path(const char *directory, fixed_text *path) {
    path->clear();
    if (directory != nullptr && directory[0] != '\0') {
        path->append(directory);
        path->append("/");
    }
    path->append(accepted_serial_name);
    return path->has_room() ? 1 : 0;
}

int judge_accepted_list(const update_metadata &metadata, const char *list_hash,
                        const char *manifest_name, const char *directory, int64_t now,
                        accepted_list *keep, fixed_text *why) {
    fixed_text &path = keep->path;
    keep->save = 0;
    accepted_update accepted;
    if (!accepted_serial_path(directory, &path)) {
        refusal(why, "The accepted update serial's path below '", directory,
                "' is too long, aborting update.");
        return 0;
    }
    if (!load_accepted_serial(path.text, &accepted)) {
        refusal(why, "Unable to read the accepted update serial from '", path.text,
                "', aborting update.");
        return 0;
    }
    if (!judge_update_metadata(metadata, manifest_name, accepted.serial, now, why))
        return 0;
    const bool same_serial = metadata.serial == accepted.serial;
    // Under one serial only the bytes accepted first; a file older launchers wrote has no
    // hash yet, and the list accepted now gives it one.
    if (same_serial && accepted.hash[0] != '\0' && strcmp(accepted.hash, list_hash) != 0) {
        char text[160];
        snprintf(text, sizeof text,
                 "' has serial %llu but is not the list accepted with that serial "
                 "(substituted), aborting update.",
                 (unsigned long long)metadata.serial);
        refusal(why, "Update file '", manifest_name, text);
        return 0;
    }
    keep->save = !same_serial || accepted.hash[0] == '\0';
    keep->serial = metadata.serial;
    snprintf(keep->hash, sizeof keep->hash, "%s", list_hash);
    return 1;
}

int keep_accepted_list(const accepted_list &keep, fixed_text *why) {
    if (!keep.save || save_accepted_serial(keep.path.text, keep.serial, keep.hash))
        return 1;
    refusal(why, "Unable to save the accepted update serial to '", keep.path.text,
            "', aborting update.");
    return 0;
}

static_assert(inline_signature_bytes == update_signature_bytes, "one signature size");

signed_manifest_check::signed_manifest_check()
    : signer(-1), key_count(0), mismatch(0), second_look(0), fetch_outcome(download_failed),
      fetch_status(0), fetch_stall_ms(0) {
    clear_update_metadata(&metadata);
    failure.clear();
    list_hash[0] = '\0';
}

void signed_manifest_check::use_keys(const update_key *given, int32_t count) {
    key_count = count < 0 ? 0 : count > max_update_keys ? max_update_keys : count;
    for (int32_t i = 0; i < key_count; ++i)
        keys[i] = given[i];
}

int signed_manifest_check::set_keys(const char *keys_text) {
    const int32_t count = parse_update_keys(keys_text, keys, max_update_keys);
    key_count = count > 0 ? count : 0;
    return key_count > 0;
}

void signed_manifest_check::reset() {
    held.clear();
    inline_reader.reset();
    clear_update_metadata(&metadata);
    failure.clear();
    signer = -1;
    list_hash[0] = '\0';
    mismatch = 0;
    fetch_outcome = download_complete;
    fetch_status = 0;
}

int signed_manifest_check::hold(const unsigned char *bytes, int32_t count) {
    if (count <= 0)
        return 1;
    if (size_t(count) > max_signed_manifest_bytes - held.size()) {
        failure.assign("Update file is larger than 64 MiB, aborting update.");
        report_message("Error in signed_manifest_check::hold(), manifest larger than the cap.",
                       msg_runtime, module_updater);
        return 0;
    }
    held.insert(held.end(), bytes, bytes + count);
    inline_reader.read(bytes, size_t(count));
    return 1;
}

int signed_manifest_check::verify(http_run &run, const http_host *host, const char *manifest_path) {
    signer = -1;
    mismatch = 0;
    fetch_outcome = download_failed;
    fetch_status = 0;
    const char *manifest_name = base_name(manifest_path);
    switch (inline_reader.result()) {
    case inline_signature_found:
        return check_inline(manifest_name);
    case inline_signature_malformed:
        // Nothing more was asked for: no transfer failed, the list itself is refused.
        fetch_outcome = download_complete;
        refusal(&failure, "Update file '", manifest_name,
                "' has a malformed signature in its header, aborting update.");
        return 0;
    default:
        // Lists published before the signature moved into them (or cut inside the header).
        return check_signature_file(run, host, manifest_path, manifest_name);
    }
}

// The list carries its signature: nothing else is asked for, and the pair cannot be split,
// so a signature that fails is another key's or the list was changed after signing.
int signed_manifest_check::check_inline(const char *manifest_name) {
    fetch_outcome = download_complete;
    const size_t start = inline_reader.header_length;
    signer = find_update_signer(keys, key_count, inline_reader.signature, held.data() + start,
                                held.size() - start);
    if (signer < 0) {
        refusal(&failure, "Update file '", manifest_name,
                "' is not signed by any built-in key, aborting update.");
        return 0;
    }
    // The header itself is not signed: anyone on the way may add a name or change its time
    // without breaking the signature. The accepted serial is tied to the list as the
    // publisher writes it, so such a copy is the same list and cannot make the genuine one
    // look substituted later.
    unsigned char header[inline_signature_header_bytes];
    format_inline_signature_header(inline_reader.signature, header);
    return hash_held(manifest_name, header, sizeof header, start);
}

int signed_manifest_check::check_signature_file(http_run &run, const http_host *host,
                                                const char *manifest_path,
                                                const char *manifest_name) {
    fixed_text path;
    path.assign(manifest_path);
    path.append(remote_signature_suffix);
    fixed_text signature_name;
    signature_name.assign(manifest_name);
    signature_name.append(remote_signature_suffix);

    auto download = std::make_unique<signature_download>();
    int fetched = 0;
    if (path.has_room()) {
        // From the hosts and through the redirects the list came by.
        qorl_http_fetch fetcher;
        fetcher.request_headers = update_list_request_headers;
        http_callback_sink body(collect_signature, download.get());
        fetched = host != nullptr ? fetcher.fetch_body_from(run, *host, path.text, &body)
                                  : fetcher.fetch_body(run, path.text, &body);
        fetch_outcome = fetcher.outcome;
        fetch_status = fetcher.last_status;
        fetch_stall_ms = fetcher.limits.stall_timeout_ms;
    }
    if (download->too_long) {
        refusal(&failure, "Signature file '", signature_name.text,
                "' is malformed (too long), aborting update.");
        return 0;
    }
    if (!fetched) {
        refusal(&failure, "Error fetching signature file '", signature_name.text,
                "' from remote server, aborting update.");
        return 0;
    }
    unsigned char signature[update_signature_bytes];
    // A signature that is not the list's may belong to the list before or after it: a
    // publication under way, or a cache that holds one of the pair.
    mismatch = 1;
    if (!parse_update_signature(download->bytes, size_t(download->length), signature)) {
        refusal(&failure, "Signature file '", signature_name.text,
                "' is malformed, aborting update.");
        return 0;
    }
    signer = find_update_signer(keys, key_count, signature, held.data(), held.size());
    if (signer < 0 && second_look) {
        // Still apart after the pair was fetched again: most likely a cache that keeps the
        // two for different times, or a publication that has not ended.
        fixed_text after;
        after.assign("' and its signature file '");
        after.append(signature_name.text);
        after.append("' do not match: a cache on the way or a publication in progress, "
                     "aborting update.");
        refusal(&failure, "Update file '", manifest_name, after.text);
        return 0;
    }
    if (signer < 0) {
        refusal(&failure, "Update file '", manifest_name,
                "' is not signed by any built-in key, aborting update.");
        return 0;
    }
    mismatch = 0;
    return hash_held(manifest_name, nullptr, 0, 0);
}

// The hash that ties the accepted serial to these bytes: head (count bytes) in place of the
// first skip bytes held, then the rest as served.
int signed_manifest_check::hash_held(const char *manifest_name, const unsigned char *head,
                                     size_t count, size_t skip) {
    sha256_stream digest;
    if (!digest.begin() || (count > 0 && !digest.add(head, count)) ||
        !digest.add(held.data() + skip, held.size() - skip) || !digest.finish_hex(list_hash)) {
        signer = -1;
        refusal(&failure, "Update file '", manifest_name,
                "' could not be hashed, aborting update.");
        return 0;
    }
    return 1;
}
