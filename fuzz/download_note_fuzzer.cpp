// Fuzz target: a partial file's side note, read against the identity of the file it is for.
#include "fuzz/fuzz_support.h"
#include "http/http_fetch.h"
#include "http/http_values.h"

#include <cinttypes>
#include <cstring>

namespace {

// What the launcher and the tool name their files by, and the edge cases of the reader.
const char *const identities[] = {
    "name korvix_v1.02\nsize 10000\nhash " // a listed file
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
    "url http://127.0.0.1:8080/out.bin", // the download tool's
    "",
    nullptr,
};
const int64_t max_body_sizes[] = {-1, 0, 1, 7000, 10000, INT64_MAX, 1 << 20, 100};
const size_t validator_sizes[] = {512, 0, 1, 16};

} // namespace

// The first byte picks the identity (bits 0-1), the listed size (bits 2-4) and the validator's
// room (bits 5-6); the rest is the note's text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_quiet_log();
    if (size == 0)
        return 0;
    const char *identity = identities[data[0] & 3];
    const int64_t max_body_size = max_body_sizes[(data[0] >> 2) & 7];
    const size_t validator_size = validator_sizes[(data[0] >> 5) & 3];
    std::vector<char> text = fuzz_c_string(data + 1, size - 1);
    std::vector<char> validator(validator_size + 1, '\x7f');
    int64_t kept = -1;
    const int read = parse_download_note(text.data(), size - 1, identity, max_body_size, &kept,
                                         validator.data(), validator_size);
    FUZZ_CHECK(read == 0 || read == 1);
    // The byte past the room given is never written.
    FUZZ_CHECK(validator[validator_size] == '\x7f');
    if (!read) {
        FUZZ_CHECK(kept == 0);
        FUZZ_CHECK(validator_size == 0 || validator[0] == '\0');
        return 0;
    }
    // A kept length is a part of the file short of its whole size, and the validator is one a
    // request line may carry.
    FUZZ_CHECK(kept > 0);
    FUZZ_CHECK(max_body_size < 0 || kept < max_body_size);
    FUZZ_CHECK(strlen(validator.data()) < validator_size);
    FUZZ_CHECK(http_is_header_value(validator.data()));
    // The note as the launcher writes it for this identity, validator and length is read the
    // same; it is the text itself unless the length was spelled with leading zeros.
    char length_line[48];
    snprintf(length_line, sizeof length_line, "\nlength %" PRId64 "\n", kept);
    const std::string written = std::string(identity != nullptr ? identity : "") + "\nvalidator " +
                                validator.data() + length_line;
    const std::string given(text.data(), size - 1);
    const size_t digits = given.rfind("length ") + strlen("length ");
    if (given[digits] != '0')
        FUZZ_CHECK_SAME(given, written);
    std::vector<char> again_text =
        fuzz_c_string(reinterpret_cast<const uint8_t *>(written.data()), written.size());
    std::vector<char> again(validator_size);
    int64_t again_kept = -1;
    FUZZ_CHECK(parse_download_note(again_text.data(), written.size(), identity, max_body_size,
                                   &again_kept, again.data(), validator_size) == 1);
    FUZZ_CHECK(again_kept == kept);
    FUZZ_CHECK_SAME(std::string(again.data()), std::string(validator.data()));
    return 0;
}
