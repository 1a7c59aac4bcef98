// The values both HTTP layers share: Content-Range, header values, and the outcome texts.
#include "http/http_downloader.h"
#include "http/http_values.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Each row holds the text, whether it parses, and the three values expected when it does. Case and
// surrounding blanks are allowed, as the "BYTES  300-999/1000 " row shows. The 18-digit row is
// refused because its last byte equals the total, and the 19-digit row is refused even though
// those numbers fit in int64_t.
TEST(ContentRange, OnlyTheExactShapeIsRead) {
    struct row {
        const char *text;
        int ok;
        int64_t first, last, total;
    } rows[] = {
        {"bytes 0-9/10", 1, 0, 9, 10},
        {"BYTES  300-999/1000 ", 1, 300, 999, 1000},
        {"bytes 999999999999999999-999999999999999999/999999999999999999", 0, 0, 0, 0},
        {"bytes 4611686018427387000-4611686018427387001/4611686018427387002", 0, 0, 0, 0},
        {"bytes 100000000000000000-100000000000000001/100000000000000002", 1, 100000000000000000,
         100000000000000001, 100000000000000002},
        {"bytes 5-4/10", 0, 0, 0, 0},     // first after last
        {"bytes 0-10/10", 0, 0, 0, 0},    // last past the total
        {"bytes 0-9/*", 0, 0, 0, 0},      // unknown total
        {"bytes */10", 0, 0, 0, 0},       // an unsatisfied range
        {"bytes=0-9/10", 0, 0, 0, 0},     // the request's spelling
        {"bytes -1-9/10", 0, 0, 0, 0},    // a sign
        {"bytes 0-9/10, 12", 0, 0, 0, 0}, // anything after
        {"bytes 0 - 9/10", 0, 0, 0, 0},   // blanks inside
        {"items 0-9/10", 0, 0, 0, 0},
        {"bytes", 0, 0, 0, 0},
        {"", 0, 0, 0, 0},
    };
    for (const row &r : rows) {
        // Starting at -1 makes a value left unwritten show up, and the values are checked only for
        // rows that parse.
        int64_t first = -1, last = -1, total = -1;
        EXPECT_EQ(http_parse_content_range(r.text, &first, &last, &total), r.ok) << r.text;
        if (r.ok) {
            EXPECT_EQ(first, r.first) << r.text;
            EXPECT_EQ(last, r.last) << r.text;
            EXPECT_EQ(total, r.total) << r.text;
        }
    }
    // Null text with null outputs yields 0 instead of a crash.
    EXPECT_EQ(http_parse_content_range(nullptr, nullptr, nullptr, nullptr), 0);
}

TEST(HeaderValue, ControlCharactersAndEmptyTextsAreRefused) {
    const struct row {
        const char *text;
        int ok;
    } rows[] = {
        {"\"v1\"", 1},           {"W/\"a b\"", 1}, {"", 0},        {nullptr, 0},
        {"a\r\nInjected: 1", 0}, {"tab\there", 0}, {"del\x7f", 0},
    };
    // Empty and null text is refused, and so are CR/LF (which would start a new header line), tab
    // and DEL, while quotes and inner spaces are allowed.
    for (const row &r : rows)
        EXPECT_EQ(http_is_header_value(r.text), r.ok) << (r.text ? r.text : "(null)");
}

// Eighteen digits are accepted and nineteen refused, even though 1000000000000000000 fits in
// int64_t.
TEST(DecimalReader, StopsAtTheFirstNonDigitAndRefusesNineteenDigits) {
    const struct row {
        const char *text;
        bool ok;
        int64_t value;
        size_t used;
    } rows[] = {
        {"0", true, 0, 1},
        {"8080/x", true, 8080, 4},
        {"999999999999999999", true, 999999999999999999, 18},
        {"1000000000000000000", false, 0, 0},
        {"", false, 0, 0},
        {"-5", false, 0, 0},
    };
    for (const row &r : rows) {
        const char *p = r.text;
        int64_t value = -1;
        EXPECT_EQ(http_read_decimal(p, &value), r.ok) << r.text;
        if (r.ok) {
            EXPECT_EQ(value, r.value) << r.text;
            // The reader advances p past the digits it used, so for "8080/x" p ends at '/', four
            // characters on.
            EXPECT_EQ(size_t(p - r.text), r.used) << r.text;
        }
    }
}

// The host-switch line takes its words from the table: these are the texts the player sees.
TEST(DownloadOutcomeTexts, EveryOutcomeHasItsOwnNameAndTheHostLinesKeepTheirWords) {
    const struct row {
        download_outcome code;
        int host_unusable;
    } rows[] = {
        {download_complete, 0},      {download_failed, 0},        {download_unresolved, 1},
        {download_not_connected, 1}, {download_server_error, 1},  {download_redirected, 0},
        {download_cut, 0},           {download_stalled, 0},       {download_stale_range, 0},
        {download_tls_refused, 1},   {download_too_slow, 0},      {download_mismatch, 0},
        {download_lookup_silent, 1}, {download_proxy_refused, 1},
    };
    // seen begins with a space and every name is added with a space after it, so searching for "
    // name " matches whole names only and finds any repeat.
    std::string seen = " ";
    for (const row &r : rows) {
        const std::string name = download_outcome_name(r.code);
        EXPECT_NE(name, "unknown") << int(r.code);
        EXPECT_EQ(seen.find(" " + name + " "), std::string::npos) << name << " twice";
        seen += name + " ";
        EXPECT_STRNE(download_outcome_message(r.code), "unknown") << name;
        EXPECT_EQ(download_host_unusable(r.code), r.host_unusable) << name;
    }
    EXPECT_STREQ(download_outcome_message(download_server_error), "answered with an error");
    EXPECT_STREQ(download_outcome_message(download_unresolved), "cannot be reached");
    EXPECT_STREQ(download_outcome_message(download_not_connected), "cannot be reached");
    // Both one past download_proxy_refused and -1 give "unknown", so download_proxy_refused is
    // taken to be the last outcome.
    EXPECT_STREQ(download_outcome_name(download_outcome(download_proxy_refused + 1)), "unknown");
    EXPECT_STREQ(download_outcome_name(download_outcome(-1)), "unknown");
}

} // namespace
