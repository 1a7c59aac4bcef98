// Fuzz target: the list's gzip header and the signature it carries, read whole and in pieces.
#include "fuzz/fuzz_support.h"
#include "updater/inline_signature.h"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_quiet_log();
    fuzz_pieces pieces(data, size);
    const uint8_t *list = pieces.payload();
    const size_t length = pieces.payload_size();

    inline_signature_reader whole, split;
    const inline_signature_result result = whole.read(list, length);
    for (size_t at = 0; at < length;) {
        const size_t piece = pieces.next(length - at);
        split.read(list + at, piece);
        at += piece;
    }
    // The pieces it came in change nothing.
    FUZZ_CHECK(split.result() == result);
    if (result != inline_signature_found)
        return 0;
    FUZZ_CHECK(split.header_length == whole.header_length);
    FUZZ_CHECK(memcmp(split.signature, whole.signature, sizeof whole.signature) == 0);

    // A found header is a gzip header of bounded size inside the input, and the header
    // alone says the same: nothing after it was needed.
    const size_t header = whole.header_length;
    FUZZ_CHECK(header >= inline_signature_header_bytes && header <= length);
    FUZZ_CHECK(header <= 10 + 2 + 65535 + 2 * size_t(max_inline_header_text) + 2);
    FUZZ_CHECK(list[0] == 0x1f && list[1] == 0x8b && list[2] == 8 && (list[3] & 0x04) != 0);
    inline_signature_reader alone;
    FUZZ_CHECK(alone.read(list, header) == inline_signature_found);
    FUZZ_CHECK(alone.header_length == header);
    if (header > 1) {
        inline_signature_reader shorter;
        FUZZ_CHECK(shorter.read(list, header - 1) == inline_signature_reading);
    }

    // The publisher's header for the signature found is read back as that signature.
    unsigned char written[inline_signature_header_bytes];
    format_inline_signature_header(whole.signature, written);
    inline_signature_reader again;
    FUZZ_CHECK(again.read(written, sizeof written) == inline_signature_found);
    FUZZ_CHECK(again.header_length == sizeof written);
    FUZZ_CHECK(memcmp(again.signature, whole.signature, sizeof whole.signature) == 0);
    return 0;
}
