// The small readers of decimal and hex digits that every parser of the library shares.
#pragma once

#include <cstdint>

// '0' to '9' only, whatever the locale.
inline bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// '0' to '9' and 'a' to 'f': the spelling of hashes in the update files.
inline bool is_lower_hex_digit(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f');
}

// The value of a hex digit in either case, or -1 for any other character (an int, so that
// a reader's end-of-input mark is no digit either).
inline int hex_value(int c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Reads exactly count decimal digits at text into *value (leading zeros allowed).
// Returns false when one of them is not a digit; *value is then partial.
inline bool read_fixed_digits(const char *text, int count, int64_t *value) {
    *value = 0;
    for (int i = 0; i < count; ++i) {
        if (!is_digit(text[i]))
            return false;
        *value = *value * 10 + (text[i] - '0');
    }
    return true;
}

// Reads 1 to most (at most 18) decimal digits at p into *value and moves p past them.
// Returns false for no digit or more than most; p and *value are then unspecified.
inline bool read_digits(const char *&p, int most, int64_t *value) {
    int digits = 0;
    int64_t n = 0;
    for (; is_digit(*p); ++p) {
        if (++digits > most)
            return false;
        n = n * 10 + (*p - '0');
    }
    *value = n;
    return digits > 0;
}
