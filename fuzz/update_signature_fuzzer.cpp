// Fuzz target: the signature file, the build's key list, weak keys and signatures, and the
// list's serial and expiry lines.
#include "fuzz/fuzz_support.h"
#include "updater/update_signature.h"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_quiet_log();
    // The whole input as a signature file: good only as its 88 characters, a bounded run of
    // blanks and one line end.
    unsigned char signature[update_signature_bytes];
    if (parse_update_signature(data, size, signature))
        FUZZ_CHECK(size >= 88 && size <= 88 + size_t(max_signature_blanks) + 2);

    // The first 32 bytes as a built-in key, the next 64 as a signature over the rest: a weak
    // key, a weak R or an S not below the group order never verifies.
    if (size >= 96) {
        update_key key;
        memcpy(key.bytes, data, update_key_bytes);
        const uint8_t *forged = data + update_key_bytes;
        // forged[63] above 0x10: S is at least 2^253, beyond the order.
        if (is_weak_update_point(key.bytes) || is_weak_update_point(forged) || forged[63] > 0x10)
            FUZZ_CHECK(find_update_signer(&key, 1, forged, data + 96, size - 96) == -1);
    }

    // As a key list.
    std::vector<char> text = fuzz_c_string(data, size);
    update_key keys[max_update_keys];
    const int32_t keys_read = parse_update_keys(text.data(), keys, max_update_keys);
    FUZZ_CHECK(keys_read >= -1 && keys_read <= max_update_keys);
    if (keys_read > 0)
        FUZZ_CHECK(strlen(text.data()) >= size_t(keys_read) * 44);

    // As the list's lines, each read for metadata, then judged against a kept serial taken
    // from the first bytes and a clock anywhere in 64 bits.
    update_metadata metadata;
    clear_update_metadata(&metadata);
    std::string line;
    for (size_t i = 0; i <= size; ++i) {
        if (i == size || data[i] == '\n') {
            read_update_metadata_line(line.c_str(), &metadata);
            int64_t seconds = 0;
            if (line.size() > 10 && parse_update_time(line.c_str() + 10, &seconds)) {
                char again[32];
                format_update_time(seconds, again, sizeof again);
                FUZZ_CHECK(strcmp(again, line.c_str() + 10) == 0);
            }
            line.clear();
        } else {
            line.push_back(char(data[i]));
        }
    }
    uint64_t accepted = 0;
    int64_t now = 0;
    for (size_t i = 0; i < 8 && i < size; ++i)
        accepted = accepted << 8 | data[i];
    for (size_t i = 8; i < 16 && i < size; ++i)
        now = int64_t(uint64_t(now) << 8 | data[i]);
    fixed_text why;
    if (judge_update_metadata(metadata, "list", accepted, now, &why)) {
        FUZZ_CHECK(!metadata.malformed && metadata.serial > 0 && metadata.serial >= accepted);
        FUZZ_CHECK(!metadata.has_expires || now < metadata.expires);
        FUZZ_CHECK(why.length == 0);
    } else {
        FUZZ_CHECK(why.length > 0);
    }
    return 0;
}
