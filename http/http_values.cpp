// Values both HTTP layers use: header value checks, Content-Range.
#include "http/http_values.h"

#include "util/digits.h"

#include <strings.h>

#include <cstring>

namespace {

bool no_case_prefix(const char *text, const char *prefix) {
    return strncasecmp(text, prefix, strlen(prefix)) == 0;
}

} // namespace

// Digit reading is left to read_digits with a cap of 18 digits; a longer run fails.
bool http_read_decimal(const char *&p, int64_t *value) {
    return read_digits(p, 18, value);
}

// Tab and other bytes below 32 are refused as well. Bytes of 128 and up pass, so UTF-8 text is
// allowed.
int http_is_header_value(const char *text) {
    if (text == nullptr || text[0] == '\0')
        return 0;
    for (const unsigned char *c = reinterpret_cast<const unsigned char *>(text); *c; ++c)
        if (*c < 32 || *c == 127)
            return 0;
    return 1;
}

int http_parse_content_range(const char *text, int64_t *first, int64_t *last, int64_t *total) {
    if (text == nullptr)
        return 0;
    const char *p = text;
    while (*p == ' ' || *p == '\t')
        ++p;
    // "bytes" must be followed by a blank, so "bytesX" is refused. p[5] exists here because the
    // prefix matched.
    if (!no_case_prefix(p, "bytes") || (p[5] != ' ' && p[5] != '\t'))
        return 0;
    p += 5;
    while (*p == ' ' || *p == '\t')
        ++p;
    int64_t a = 0, b = 0, t = 0;
    // "bytes 0-499/1000" gives 0, 499 and 1000. A "*" total fails to read as digits.
    if (!http_read_decimal(p, &a) || *p++ != '-' || !http_read_decimal(p, &b) || *p++ != '/' ||
        !http_read_decimal(p, &t))
        return 0;
    while (*p == ' ' || *p == '\t')
        ++p;
    // LAST must be below TOTAL, so "bytes 0-1000/1000" is refused. Trailing text other than blanks
    // also fails. The outputs are written only on success.
    if (*p != '\0' || a > b || b >= t)
        return 0;
    *first = a;
    *last = b;
    *total = t;
    return 1;
}
