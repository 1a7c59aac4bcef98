// The list's own signature: a subfield of its gzip header's extra field, read as it arrives.
#pragma once

#include <cstddef>
#include <cstdint>

// The subfield ("DS") holds the Ed25519 signature of every byte after the header: the deflate
// data and the gzip trailer, so the list's text with its serial and expiry. Inflating skips
// the extra field, so launchers that know nothing of it read the list as before.
constexpr unsigned char inline_signature_id[2] = {'D', 'S'};
constexpr int32_t inline_signature_bytes = 64;
// What the publisher writes: the fixed ten bytes, the extra field's length, the subfield.
constexpr size_t inline_signature_header_bytes = 10 + 2 + 4 + size_t(inline_signature_bytes);
// The longest file name or comment taken in a header that carries a signature, end included.
constexpr int32_t max_inline_header_text = 1024;

enum inline_signature_result {
    inline_signature_reading,   // the header has not ended yet
    inline_signature_none,      // not a gzip header with a signature: the .sig decides
    inline_signature_found,     // signature and header_length are set
    inline_signature_malformed, // a signature field that is not one: the list is refused
};

// Reads the start of a list byte by byte, in as many pieces as it arrives in; the state
// is kept between pieces. Once the result is decided the rest is not looked at.
class inline_signature_reader {
  public:
    inline_signature_reader();
    // Back to the start of a new list.
    void reset();
    // Reads the next count bytes of the list. Returns the result so far.
    inline_signature_result read(const unsigned char *bytes, size_t count);
    inline_signature_result result() const { return outcome; }

    unsigned char signature[inline_signature_bytes]; // once found
    size_t header_length;                            // bytes before the signed ones, once found

  private:
    inline_signature_result step(unsigned char byte);
    inline_signature_result after_subfield();
    inline_signature_result next_field();

    inline_signature_result outcome;
    int field;           // which part of the header the next byte belongs to
    unsigned flags;      // the header's FLG byte
    uint32_t left;       // bytes left of the current fixed-size part
    uint32_t extra_left; // bytes of the extra field not read yet
    unsigned char id[2]; // the current subfield's id
    uint32_t sub_length; // the current subfield's length
    int ours;            // the current subfield is the signature
    int seen;            // the signature subfield was read
    int32_t text_length; // bytes of the current name or comment so far
    size_t consumed;     // bytes of the list read
};

// The gzip header the publisher writes before the deflate data: no name, no time, the
// extra field holding only signature. header receives inline_signature_header_bytes.
void format_inline_signature_header(const unsigned char signature[inline_signature_bytes],
                                    unsigned char *header);
