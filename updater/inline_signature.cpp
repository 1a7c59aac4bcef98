// The list's own signature: a byte-by-byte reader of the gzip header that carries it.
#include "updater/inline_signature.h"

#include <cstring>

namespace {

// The gzip header's FLG bits, and those no gzip reader knows.
constexpr unsigned flag_header_crc = 0x02;
constexpr unsigned flag_extra = 0x04;
constexpr unsigned flag_name = 0x08;
constexpr unsigned flag_comment = 0x10;
constexpr unsigned flags_reserved = 0xe0;
constexpr unsigned char deflate_method = 8;
// MTIME (4 bytes), XFL and OS.
constexpr uint32_t time_and_system_bytes = 6;
// A subfield's id and length.
constexpr uint32_t subfield_head_bytes = 4;

enum header_field {
    field_id1,
    field_id2,
    field_method,
    field_flags,
    field_time_and_system,
    field_extra_length_low,
    field_extra_length_high,
    field_subfield_id1,
    field_subfield_id2,
    field_subfield_length_low,
    field_subfield_length_high,
    field_subfield_data,
    field_name,
    field_comment,
    field_header_crc,
};

} // namespace

inline_signature_reader::inline_signature_reader() {
    reset();
}

void inline_signature_reader::reset() {
    memset(signature, 0, sizeof signature);
    header_length = 0;
    outcome = inline_signature_reading;
    field = field_id1;
    flags = 0;
    left = 0;
    extra_left = 0;
    id[0] = id[1] = 0;
    sub_length = 0;
    ours = 0;
    seen = 0;
    text_length = 0;
    consumed = 0;
}

inline_signature_result inline_signature_reader::read(const unsigned char *bytes, size_t count) {
    for (size_t i = 0; i < count && outcome == inline_signature_reading; ++i) {
        ++consumed;
        outcome = step(bytes[i]);
    }
    return outcome;
}

// A subfield ended: the next one, or the end of the extra field.
inline_signature_result inline_signature_reader::after_subfield() {
    if (extra_left > 0) {
        field = field_subfield_id1;
        return inline_signature_reading;
    }
    // Only a header with the signature is read to its end; any other goes to the .sig.
    return seen ? next_field() : inline_signature_none;
}

// The optional parts after the extra field, in the order gzip writes them.
inline_signature_result inline_signature_reader::next_field() {
    text_length = 0;
    if (flags & flag_name) {
        flags &= ~flag_name;
        field = field_name;
    } else if (flags & flag_comment) {
        flags &= ~flag_comment;
        field = field_comment;
    } else if (flags & flag_header_crc) {
        flags &= ~flag_header_crc;
        field = field_header_crc;
        left = 2;
    } else {
        header_length = consumed;
        return inline_signature_found;
    }
    return inline_signature_reading;
}

inline_signature_result inline_signature_reader::step(unsigned char byte) {
    switch (field) {
    case field_id1:
        field = field_id2;
        return byte == 0x1f ? inline_signature_reading : inline_signature_none;
    case field_id2:
        field = field_method;
        return byte == 0x8b ? inline_signature_reading : inline_signature_none;
    case field_method:
        field = field_flags;
        return byte == deflate_method ? inline_signature_reading : inline_signature_none;
    case field_flags:
        // Unknown flags make the inflate refuse the list anyway; no extra field, no signature.
        flags = byte;
        if ((flags & flags_reserved) != 0 || (flags & flag_extra) == 0)
            return inline_signature_none;
        field = field_time_and_system;
        left = time_and_system_bytes;
        return inline_signature_reading;
    case field_time_and_system:
        if (--left == 0)
            field = field_extra_length_low;
        return inline_signature_reading;
    case field_extra_length_low:
        extra_left = byte;
        field = field_extra_length_high;
        return inline_signature_reading;
    case field_extra_length_high:
        extra_left |= uint32_t(byte) << 8;
        return after_subfield();
    case field_subfield_id1:
        // Subfields fill the extra field exactly; a field that is not so is no container
        // a signature could be found in or missed from.
        if (extra_left < subfield_head_bytes)
            return inline_signature_malformed;
        extra_left -= subfield_head_bytes;
        id[0] = byte;
        field = field_subfield_id2;
        return inline_signature_reading;
    case field_subfield_id2:
        id[1] = byte;
        field = field_subfield_length_low;
        return inline_signature_reading;
    case field_subfield_length_low:
        sub_length = byte;
        field = field_subfield_length_high;
        return inline_signature_reading;
    case field_subfield_length_high:
        sub_length |= uint32_t(byte) << 8;
        ours = id[0] == inline_signature_id[0] && id[1] == inline_signature_id[1];
        if (sub_length > extra_left)
            return inline_signature_malformed;
        // One signature of its exact size; a second one could hide which is meant.
        if (ours && (seen || sub_length != uint32_t(inline_signature_bytes)))
            return inline_signature_malformed;
        seen |= ours;
        extra_left -= sub_length;
        left = sub_length;
        if (left == 0)
            return after_subfield();
        field = field_subfield_data;
        return inline_signature_reading;
    case field_subfield_data:
        if (ours)
            signature[uint32_t(inline_signature_bytes) - left] = byte;
        if (--left == 0)
            return after_subfield();
        return inline_signature_reading;
    case field_name:
    case field_comment:
        if (byte == 0)
            return next_field();
        if (++text_length >= max_inline_header_text)
            return inline_signature_malformed;
        return inline_signature_reading;
    case field_header_crc:
        if (--left == 0)
            return next_field();
        return inline_signature_reading;
    default:
        return inline_signature_malformed;
    }
}

void format_inline_signature_header(const unsigned char signature[inline_signature_bytes],
                                    unsigned char *header) {
    const unsigned char fixed[] = {0x1f,
                                   0x8b,
                                   deflate_method,
                                   flag_extra,
                                   0,
                                   0,
                                   0,
                                   0, // no modification time
                                   2, // the highest compression level
                                   3, // Unix
                                   uint8_t(subfield_head_bytes + inline_signature_bytes),
                                   0,
                                   inline_signature_id[0],
                                   inline_signature_id[1],
                                   uint8_t(inline_signature_bytes),
                                   0};
    static_assert(sizeof fixed + size_t(inline_signature_bytes) == inline_signature_header_bytes,
                  "the header the reader expects");
    memcpy(header, fixed, sizeof fixed);
    memcpy(header + sizeof fixed, signature, size_t(inline_signature_bytes));
}
