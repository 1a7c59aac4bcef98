// The shared digit readers: every character class edge, and where each number reader stops.
#include "util/digits.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Each character's class is checked against the edges of the ranges it must not stretch.
TEST(Digits, CharacterClassesKeepToTheirRanges) {
    struct row {
        int c;
        bool digit, lower_hex;
        int hex;
    } rows[] = {
        {'0', true, true, 0},     {'9', true, true, 9},     {'/', false, false, -1},
        {':', false, false, -1},  {'a', false, true, 10},   {'f', false, true, 15},
        {'g', false, false, -1},  {'A', false, false, 10},  {'F', false, false, 15},
        {'G', false, false, -1},  {'`', false, false, -1},  {'@', false, false, -1},
        {' ', false, false, -1},  {'\0', false, false, -1}, {-1, false, false, -1},
        {0xb0, false, false, -1}, // a byte of a UTF-8 text read as an int
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.c);
        if (r.c >= 0 && r.c < 128) {
            EXPECT_EQ(is_digit(char(r.c)), r.digit);
            EXPECT_EQ(is_lower_hex_digit(char(r.c)), r.lower_hex);
        }
        EXPECT_EQ(hex_value(r.c), r.hex);
    }
    // A char above 127 is negative where char is signed: still no digit of any kind.
    EXPECT_FALSE(is_digit(char(0xb0)));
    EXPECT_FALSE(is_lower_hex_digit(char(0xe1)));
    EXPECT_EQ(hex_value(char(0xe1)), -1);
}

TEST(Digits, FixedWidthFieldsAreAllDigits) {
    struct row {
        const char *text;
        int count;
        bool read;
        int64_t value; // when read
    } rows[] = {
        {"2030", 4, true, 2030},
        {"0007", 4, true, 7},
        {"07-", 2, true, 7},
        {"7-", 2, false, 0},
        {"-7", 2, false, 0},
        {"", 0, true, 0},
        {"99999999999999999", 17, true, 99999999999999999LL},
        {"1 2", 3, false, 0},
        {"12", 1, true, 1}, // what lies past the field is not read
    };
    for (const row &r : rows) {
        int64_t value = -1;
        EXPECT_EQ(read_fixed_digits(r.text, r.count, &value), r.read) << r.text;
        if (r.read) {
            EXPECT_EQ(value, r.value) << r.text;
        }
    }
}

TEST(Digits, RunsOfDigitsStopAtTheFirstOtherCharacterOrAtTheLimit) {
    struct row {
        std::string text;
        int most;
        bool read;
        int64_t value;  // when read
        size_t stopped; // characters passed, when read
    } rows[] = {
        {"123-456", 18, true, 123, 3},
        {"0", 18, true, 0, 1},
        {"000000000000000000", 18, true, 0, 18}, // 18 zeros: a spelling, not a size
        {"0000000000000000000", 18, false, 0, 0},
        {"999999999999999999", 18, true, 999999999999999999LL, 18},
        {"1234", 3, false, 0, 0},
        {"", 18, false, 0, 0},
        {"-1", 18, false, 0, 0},
        {"+1", 18, false, 0, 0},
        {" 1", 18, false, 0, 0},
    };
    for (const row &r : rows) {
        const char *p = r.text.c_str();
        int64_t value = -1;
        EXPECT_EQ(read_digits(p, r.most, &value), r.read) << r.text;
        if (r.read) {
            EXPECT_EQ(value, r.value) << r.text;
            EXPECT_EQ(size_t(p - r.text.c_str()), r.stopped) << r.text;
        }
    }
}

} // namespace
