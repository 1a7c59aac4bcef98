// XML reader and writer: round trips, the writer's exact shape, malformed input and its reports.
#include "client/debug_log.h"
#include "xml/xml_reader.h"
#include "xml/xml_writer.h"

#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Every test sees only the messages reported since it started.
class Xml : public ::testing::Test {
  protected:
    // Returns only what the capture has gathered since this fixture, and so this test, began.
    std::string new_log() const { return captured.text(); }

    // Built with each fixture, so every test starts with an empty capture.
    log_capture captured{log_capture::keep_level};
};

// A reader over an in-memory text.
struct text_source {
    // The copy in content is the buffer fmemopen reads, so it must live as long as file; empty
    // text opens /dev/null instead, as fmemopen may refuse a zero size.
    explicit text_source(const std::string &text) : content(text) {
        file = content.empty() ? fopen("/dev/null", "rb")
                               : fmemopen(&content[0], content.size(), "rb");
        reader = new qorl_xml_file_reader(file);
    }
    // The reader goes first, while the stream it reads from is still open.
    ~text_source() {
        delete reader;
        fclose(file);
    }
    std::string content;
    FILE *file;
    qorl_xml_file_reader *reader;
};

// A writer into memory; text() has everything written so far.
struct text_sink {
    // open_memstream owns and grows buffer, updating buffer and size on each flush and on fclose.
    text_sink() {
        file = open_memstream(&buffer, &size);
        writer = new qorl_xml_file_writer(file);
    }
    // Writer first, then fclose, which flushes the last bytes, then free, since the caller owns
    // the memstream buffer.
    ~text_sink() {
        delete writer;
        fclose(file);
        free(buffer);
    }
    // The flush brings buffer and size up to date with everything the writer has written.
    std::string text() {
        fflush(file);
        return std::string(buffer, size);
    }
    char *buffer = nullptr;
    size_t size = 0;
    FILE *file;
    qorl_xml_file_writer *writer;
};

// Block tags (true) end their line and indent their contents by two spaces per level: root is at
// depth 0, name and group at 1, leaf and marker at 2. Text is escaped, so x&y is written as
// x&amp;y.
TEST_F(Xml, WriterShapeIndentsNestedElements) {
    text_sink out;
    qorl_xml_file_writer &w = *out.writer;
    EXPECT_GT(w.write_header(), 0);
    w.write_tag("root", true);
    w.write_tag("name", false);
    w.write_string("x&y");
    w.end_tag("name", false);
    w.write_tag("group", true, "kind=\"a\"");
    w.write_tag("leaf", false);
    w.write_string("v");
    // A null name closes whatever tag is on top of the writer's stack, here leaf.
    w.end_tag(nullptr, false);
    w.write_empty_tag("marker", "on=\"1\"");
    w.end_tag("group", true);
    w.end_tag("root", true);
    // Adds the blank line after </root> in the expected text.
    w.write_newline();
    EXPECT_EQ(out.text(), "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n"
                          "<root>\n"
                          "  <name>x&amp;y</name>\n"
                          "  <group kind=\"a\">\n"
                          "    <leaf>v</leaf>\n"
                          "    <marker on=\"1\" />\n"
                          "  </group>\n"
                          "</root>\n"
                          "\n");
    EXPECT_EQ(w.get_depth(), 0);
    EXPECT_EQ(new_log(), "");
}

// The wrong-name close still empties the stack, so the next close writes a placeholder name and
// takes the depth to -1; opening c raises it back to 0, which is what get_depth reports.
TEST_F(Xml, WriterMisuseIsReportedAndStaysBalanced) {
    text_sink out;
    qorl_xml_file_writer &w = *out.writer;
    w.write_tag("a", true);
    w.end_tag("b", true); // wrong expected name: the open tag is closed all the same
    w.end_tag(nullptr, true);
    w.write_tag("c", false); // depth is -1: no indentation
    // Null text and a null tag are reported and write nothing, so the output ends at <c>.
    w.write_string(nullptr);
    w.write_tag(nullptr, false);
    EXPECT_EQ(out.text(), "<a>\n</a>\n</_BOGUS_ENDING_TAG_>\n<c>");
    EXPECT_EQ(w.get_depth(), 0);
    std::string log = new_log();
    EXPECT_NE(log.find("Warning in qorl_xml_writer::end_tag(), tried to close wrong tag.\n"),
              std::string::npos);
    EXPECT_NE(log.find("Error in qorl_xml_writer::end_tag(), tag stack empty.\n"),
              std::string::npos);
    EXPECT_NE(log.find("Error in qorl_xml_writer::write_string(), NULL data.\n"),
              std::string::npos);
    EXPECT_NE(log.find("Error in qorl_xml_writer::write_tag(), NULL tag.\n"), std::string::npos);
}

// The constructor reports a null stream; write_header returns a negative count, and the other
// writer calls write nothing.
TEST_F(Xml, NullStreamsAreReportedAndHarmless) {
    {
        qorl_xml_file_writer w(nullptr);
        EXPECT_LT(w.write_header(), 0);
        w.write_tag("a", false);
        w.end_tag("a", false);
    }
    qorl_xml_file_reader r(nullptr);
    char tag[100];
    // A reader without a stream has no tag to return.
    EXPECT_EQ(r.read_tag(tag, sizeof tag), 0);
    std::string log = new_log();
    EXPECT_NE(log.find("Error in qorl_xml_file_writer::qorl_xml_file_writer(), NULL file handle."),
              std::string::npos);
    EXPECT_NE(log.find("Error in qorl_xml_file_reader::qorl_xml_file_reader(), NULL file handle."),
              std::string::npos);
}

// Each name and text is written escaped and must read back unchanged. Text already spelled like an
// entity comes back as written, and quotes come back as written too, since the reader decodes no
// &quot;.
TEST_F(Xml, RoundTripOfSpecialCharactersInNamesAndTexts) {
    const char *names[] = {"plain", "a<b>&c", "&amp;"};
    const char *texts[] = {"",       "plain text",     "a<b", "x > y & z", "&amp; stays literal",
                           "<<>>&&", "quotes \" and '"};
    for (const char *name : names) {
        for (const char *text : texts) {
            SCOPED_TRACE(std::string(name) + " / " + text);
            text_sink out;
            out.writer->write_tag("root", true);
            out.writer->write_tag(name, false);
            out.writer->write_string(text);
            out.writer->end_tag(name, false);
            out.writer->end_tag("root", true);

            text_source in(out.text());
            char tag[1000], data[1000];
            ASSERT_EQ(in.reader->read_tag(tag, sizeof tag), 1);
            EXPECT_STREQ(tag, "root");
            ASSERT_EQ(in.reader->read_tag(tag, sizeof tag), 1);
            EXPECT_STREQ(tag, name);
            // read_data also consumes </name>, so the next read_tag meets </root>.
            ASSERT_EQ(in.reader->read_data(data, sizeof data), 1);
            EXPECT_STREQ(data, text);
            // A closing tag makes read_tag pop its entry and return 0; end of input returns 0 as
            // well.
            EXPECT_EQ(in.reader->read_tag(tag, sizeof tag), 0); // closing root
            EXPECT_EQ(in.reader->open_tags(), nullptr);
            EXPECT_EQ(in.reader->read_tag(tag, sizeof tag), 0); // end of input
        }
    }
    EXPECT_EQ(new_log(), "");
}

// The closing tag b pops a all the same, with a warning, so the stack ends empty.
TEST_F(Xml, MismatchedClosingTagIsPoppedWithWarning) {
    text_source in("<a>text</b>");
    char tag[100], data[100];
    ASSERT_EQ(in.reader->read_tag(tag, sizeof tag), 1);
    EXPECT_EQ(in.reader->read_data(data, sizeof data), 1);
    EXPECT_STREQ(data, "text");
    EXPECT_EQ(in.reader->open_tags(), nullptr);
    EXPECT_NE(new_log().find("Warning in qorl_xml_reader::pop_stack_entry() - popped tag 'b' did "
                             "not match expected tag 'a'.\n"),
              std::string::npos);
}

// read_tag returns 0 both for a closing tag and at end of input, so a fixed ten reads step past
// every stray close and still reach each opening tag. In the second row, the extra </a> and the
// </z> find nothing to pop.
TEST_F(Xml, ClosingTagsWithNothingOpenPopNothing) {
    struct row {
        const char *input;
        int opened;
        const char *report;
    };
    const row rows[] = {
        // A stray closing tag before anything is open.
        {"</x><a>1</a>", 1, "got bad closing tag '/x'?"},
        // More closing tags than opening ones.
        {"<a>1</a></a></z><a>1</a>", 2, "got bad closing tag '/z'?"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.input);
        log_capture row_log(log_capture::keep_level);
        text_source in(r.input);
        char tag[100];
        int opened = 0;
        for (int i = 0; i < 10; ++i) {
            if (in.reader->read_tag(tag, sizeof tag)) {
                ++opened;
                int32_t value = 0;
                EXPECT_EQ(in.reader->read_data(&value), 1);
                EXPECT_EQ(value, 1);
            }
        }
        EXPECT_EQ(opened, r.opened);
        EXPECT_EQ(in.reader->open_tags(), nullptr);
        EXPECT_NE(row_log.text().find(r.report), std::string::npos);
    }
}

// A second <a> where the close of a is due is reported as a bad closing tag, yet it still pops a.
TEST_F(Xml, ClosingTagWithoutSlashIsReported) {
    text_source in("<a>text<a>");
    char tag[100], data[100];
    ASSERT_EQ(in.reader->read_tag(tag, sizeof tag), 1);
    EXPECT_EQ(in.reader->read_data(data, sizeof data), 1);
    EXPECT_EQ(in.reader->open_tags(), nullptr);
    EXPECT_NE(new_log().find("got bad closing tag 'a'?"), std::string::npos);
}

// A tab, a newline, a byte above 127 and byte 0x7f each make read_data fail; unlike a failed
// number read, the element stays on the stack.
TEST_F(Xml, ControlBytesInTextFailAndLeaveElementOpen) {
    const char *inputs[] = {"<a>x\ty</a>", "<a>x\ny</a>", "<a>caf\xe9</a>", "<a>\x7f</a>"};
    for (const char *input : inputs) {
        SCOPED_TRACE(input);
        text_source in(input);
        char tag[100], data[100];
        ASSERT_EQ(in.reader->read_tag(tag, sizeof tag), 1);
        EXPECT_EQ(in.reader->read_data(data, sizeof data), 0);
        ASSERT_NE(in.reader->open_tags(), nullptr);
        EXPECT_STREQ(in.reader->open_tags()->name, "a");
    }
}

// A sign is allowed and reading stops at the first non-digit, so 12abc gives 12 and 0x10 gives 0.
// No leading digit, empty text or a leading space fails and leaves the value at -1, and
// 99999999999 is clamped to INT32_MAX.
TEST_F(Xml, IntegerData) {
    struct row {
        const char *text;
        int result;
        int32_t value;
    };
    const row rows[] = {
        {"42", 1, 42},  {"-7", 1, -7},
        {"+5", 1, 5},   {"12abc", 1, 12},
        {"0x10", 1, 0}, {"abc", 0, -1},
        {"-x", 0, -1},  {"", 0, -1},
        {" 3", 0, -1},  {"99999999999", 1, INT32_MAX},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.text);
        log_capture row_log(log_capture::keep_level);
        text_source in(std::string("<n>") + r.text + "</n>");
        char tag[100];
        ASSERT_EQ(in.reader->read_tag(tag, sizeof tag), 1);
        int32_t value = -1;
        EXPECT_EQ(in.reader->read_data(&value), r.result);
        EXPECT_EQ(value, r.value);
        // Whether the number read succeeds or fails, the element is closed afterwards.
        EXPECT_EQ(in.reader->open_tags(), nullptr);
        std::string warning = std::string("got non-number'") + r.text + "'.";
        // The non-number warning appears exactly for the rows that fail.
        EXPECT_EQ(row_log.text().find(warning) != std::string::npos, r.result == 0);
    }
}

// Only &lt;, &gt; and &amp; are decoded; &quot;, the numeric reference and a bare & are kept as
// written, and the unknown ones are reported.
TEST_F(Xml, EntitiesDecodeAndUnknownOnesAreKept) {
    text_source in("<a>&lt;&gt;&amp;&quot;&#65;&</a>");
    char tag[100], data[100];
    ASSERT_EQ(in.reader->read_tag(tag, sizeof tag), 1);
    ASSERT_EQ(in.reader->read_data(data, sizeof data), 1);
    // &amp; becomes & right before the kept &quot;, hence the doubled ampersand.
    EXPECT_STREQ(data, "<>&&quot;&#65;&");
    std::string log = new_log();
    EXPECT_NE(log.find("unknown '&' conversion found?"), std::string::npos);
}

// Each byte is two hex digits, 32 bytes to a line; counts around 32 and 64 test the line breaks.
TEST_F(Xml, CdataRoundTrip) {
    for (int32_t count : {0, 1, 31, 32, 33, 64, 100}) {
        SCOPED_TRACE(count);
        std::vector<unsigned char> bytes(static_cast<size_t>(count));
        for (int32_t i = 0; i < count; ++i)
            bytes[size_t(i)] = (unsigned char)(i * 37 + 200);
        text_sink out;
        out.writer->write_tag("blob", true);
        out.writer->write_cdata(bytes.data(), count);
        out.writer->end_tag("blob", true);

        // The digits: 32 bytes per line, and no empty data line.
        std::string text = out.text();
        // Drops what write_tag(blob, true) and the CDATA header put before the digits.
        std::string data = text.substr(strlen("<blob>\n<![CDATA[\n"));
        data = data.substr(0, data.find("]]>"));
        int lines = 0;
        for (size_t at = 0; at < data.size(); at = data.find('\n', at) + 1) {
            size_t end = data.find('\n', at);
            ASSERT_NE(end, std::string::npos);
            // The last line holds what is left: for 33 bytes, line one has min(64, 66) = 64 digits
            // and line two has min(64, 2) = 2.
            EXPECT_EQ(end - at, size_t(std::min(64, 2 * (count - 32 * lines))));
            ++lines;
        }
        EXPECT_EQ(lines, (count + 31) / 32);

        // First room for ten extra bytes, then room for exactly the data (at least 1). The reader
        // is given at least 9, and back has room + 9 elements, so that size never outruns it: for
        // 0 bytes, 9 is passed with 10 elements.
        for (int32_t room : {count + 10, std::max(count, 1)}) {
            text_source in(text);
            char tag[100];
            ASSERT_EQ(in.reader->read_tag(tag, sizeof tag), 1);
            std::vector<unsigned char> back(size_t(room) + 9);
            EXPECT_EQ(in.reader->read_cdata(back.data(), std::max(room, 9)), count);
            back.resize(size_t(count));
            EXPECT_EQ(back, bytes);
            EXPECT_EQ(in.reader->open_tags(), nullptr);
        }
    }
}

// 0xab is written as ab in lower case. 32 bytes fill one line exactly, 33 bytes add a line of just
// ab, and 0 bytes write the header and the closing line with nothing between.
TEST_F(Xml, CdataExactLines) {
    const std::vector<unsigned char> bytes(33, 0xab);
    text_sink out;
    out.writer->write_cdata(bytes.data(), 32);
    out.writer->write_cdata(bytes.data(), 33);
    out.writer->write_cdata(bytes.data(), 0);
    std::string line(64, ' ');
    for (size_t i = 0; i < 64; ++i)
        line[i] = "ab"[i % 2];
    EXPECT_EQ(out.text(), "<![CDATA[\n" + line + "\n]]>\n" + "<![CDATA[\n" + line + "\nab\n]]>\n" +
                              "<![CDATA[\n]]>\n");
}

TEST_F(Xml, CdataReaderEdges) {
    char tag[100];
    unsigned char out[64];
    {
        // Upper-case digits and stray characters between them.
        text_source in("<b><![CDATA[\nDE AD\nbE-eF\n]]>\n</b>");
        ASSERT_EQ(in.reader->read_tag(tag, sizeof tag), 1);
        // Upper-case digits are read, and the space and - between digits are passed over, so DE AD
        // bE eF gives four bytes.
        ASSERT_EQ(in.reader->read_cdata(out, sizeof out), 4);
        EXPECT_EQ(out[0], 0xde);
        EXPECT_EQ(out[3], 0xef);
        EXPECT_EQ(in.reader->open_tags(), nullptr);
    }
    // Sizes 1 and 8 both return 0 even for one byte of data; the round-trip test never passes less
    // than 9.
    for (int32_t size : {1, 8}) {
        text_source in("<b><![CDATA[\n00\n]]>\n</b>");
        ASSERT_EQ(in.reader->read_tag(tag, sizeof tag), 1);
        EXPECT_EQ(in.reader->read_cdata(out, size), 0);
    }
    {
        // Text that is not a CDATA header returns 0.
        text_source in("<b>0011<x>1</x></b>");
        ASSERT_EQ(in.reader->read_tag(tag, sizeof tag), 1);
        EXPECT_EQ(in.reader->read_cdata(out, sizeof out), 0);
    }
    {
        text_source in("<b><![CDATA[\n0011"); // cut short
        ASSERT_EQ(in.reader->read_tag(tag, sizeof tag), 1);
        EXPECT_EQ(in.reader->read_cdata(out, sizeof out), 0);
    }
    std::string log = new_log();
    size_t first = log.find("did not get ![CDATA[ header.");
    ASSERT_NE(first, std::string::npos);
    size_t second = log.find("did not get ![CDATA[ header.", first + 1);
    ASSERT_NE(second, std::string::npos);
    EXPECT_NE(log.find("did not get ![CDATA[ header.", second + 1), std::string::npos);
}

// skip_data passes over everything up to the close of the element just read, including nested
// elements, a comment and CDATA, so reading resumes at <known>.
TEST_F(Xml, SkipDataSkipsNestedElementsAndComments) {
    text_source in("<root>\n"
                   "  <unknown a=\"1\">\n"
                   "    <!-- a comment -->\n"
                   "    <deeper><x>1</x><y>text</y></deeper>\n"
                   "    <![CDATA[\n00ff\n]]>\n"
                   "  </unknown>\n"
                   "  <known>7</known>\n"
                   "</root>\n");
    char tag[100];
    ASSERT_EQ(in.reader->read_tag(tag, sizeof tag), 1);
    ASSERT_EQ(in.reader->read_tag(tag, sizeof tag), 1);
    // read_tag returns everything between the brackets, attributes included.
    EXPECT_STREQ(tag, "unknown a=\"1\"");
    in.reader->skip_data();
    // The open tag kept its attributes, so its closing tag is reported as a mismatch.
    ASSERT_NE(in.reader->open_tags(), nullptr);
    EXPECT_STREQ(in.reader->open_tags()->name, "root");
    ASSERT_EQ(in.reader->read_tag(tag, sizeof tag), 1);
    EXPECT_STREQ(tag, "known");
    int32_t value = 0;
    EXPECT_EQ(in.reader->read_data(&value), 1);
    EXPECT_EQ(value, 7);
    EXPECT_EQ(in.reader->read_tag(tag, sizeof tag), 0);
    EXPECT_EQ(in.reader->open_tags(), nullptr);
}

// skip_data before any tag is refused with an error; after <a><b> it runs out of input and warns.
TEST_F(Xml, SkipDataMisuseAndTruncation) {
    {
        text_source in("<a>x</a>");
        in.reader->skip_data();
    }
    {
        text_source in("<a><b>");
        char tag[100];
        ASSERT_EQ(in.reader->read_tag(tag, sizeof tag), 1);
        in.reader->skip_data();
    }
    std::string log = new_log();
    EXPECT_NE(log.find("Error in qorl_xml_reader::skip_data() - you must read at least the "
                       "opening tag before skipping data."),
              std::string::npos);
    EXPECT_NE(log.find("Warning in qorl_xml_reader::skip_data() - unable to read chunk?"),
              std::string::npos);
}

// A 10-byte buffer takes 9 characters and a NUL; the other 1491 are dropped, and the next read_tag
// starts at <b>.
TEST_F(Xml, TagsAreCutToTheBuffer) {
    std::string name(1500, 'n');
    text_source in("<" + name + "><b>1</b>");
    char small[10];
    ASSERT_EQ(in.reader->read_tag(small, sizeof small), 1);
    EXPECT_STREQ(small, "nnnnnnnnn");
    char tag[100];
    ASSERT_EQ(in.reader->read_tag(tag, sizeof tag), 1);
    EXPECT_STREQ(tag, "b");
    char *null_dest = nullptr;
    EXPECT_EQ(in.reader->read_tag(null_dest, 10), 0);
    // A size of 0 is refused as too small.
    EXPECT_EQ(in.reader->read_tag(tag, 0), 0);
    EXPECT_EQ(in.reader->read_data(null_dest, 10), 0);
    EXPECT_EQ(in.reader->read_data(static_cast<int32_t *>(nullptr)), 0);
    std::string log = new_log();
    EXPECT_NE(log.find("Error in qorl_xml_reader::read_tag(), NULL dest?"), std::string::npos);
    EXPECT_NE(log.find("Error in qorl_xml_reader::read_tag(), dest is too small?"),
              std::string::npos);
    EXPECT_NE(log.find("Error in qorl_xml_reader::read_data(char[]), NULL dest?"),
              std::string::npos);
    EXPECT_NE(log.find("Error in qorl_xml_reader::read_data(int), NULL dest?"), std::string::npos);
}

// In <a<, the second < ends the tag and end of input comes before any >; each is warned about, and
// a is still returned.
TEST_F(Xml, StrayBracketsEndBlocksWithWarnings) {
    char tag[100], data[100];
    {
        text_source in("<a<");
        EXPECT_EQ(in.reader->read_tag(tag, sizeof tag), 1);
        EXPECT_STREQ(tag, "a");
    }
    {
        // A stray > inside text ends the data at x, with a warning, and the element is still
        // closed.
        text_source in("<c>x>");
        ASSERT_EQ(in.reader->read_tag(tag, sizeof tag), 1);
        EXPECT_EQ(in.reader->read_data(data, sizeof data), 1);
        EXPECT_STREQ(data, "x");
        EXPECT_EQ(in.reader->open_tags(), nullptr);
    }
    std::string log = new_log();
    EXPECT_NE(log.find("got second open bracket?"), std::string::npos);
    EXPECT_NE(log.find("got second closing bracket?"), std::string::npos);
    EXPECT_NE(log.find("got EOF before trailing bracket."), std::string::npos);
}

// Any input ends the read loops without a crash, however it is nested or mangled.
TEST_F(Xml, ArbitraryInputNeverCrashes) {
    // Runs of one character, extra closes, an unterminated CDATA header, deep nesting and binary
    // bytes, followed by 200 pseudo-random texts.
    std::vector<std::string> inputs = {
        std::string(100000, '<'),
        std::string(100000, '>'),
        std::string(100000, 'x'),
        "<a></a></a></a></a>",
        "<![CDATA[",
    };
    std::string deep;
    for (int i = 0; i < 30000; ++i)
        deep += "<a>";
    inputs.push_back(deep);
    std::string binary;
    for (int i = 0; i < 4096; ++i)
        binary += char(i * 7 + (i >> 8));
    inputs.push_back(binary);
    const char alphabet[] = "<>/!&a;\t\n \x80[]";
    unsigned seed = 12345;
    for (int n = 0; n < 200; ++n) {
        std::string s;
        for (int i = 0; i < 200; ++i) {
            // A fixed-seed linear congruential step, so every run tests the same texts; bits 16
            // and up pick the character, and sizeof alphabet - 1 leaves out the terminating NUL.
            seed = seed * 1103515245u + 12345u;
            s += alphabet[(seed >> 16) % (sizeof alphabet - 1)];
        }
        inputs.push_back(s);
    }
    disable_message_filter(); // thousands of warnings would only slow the test down
    for (const std::string &input : inputs) {
        text_source in(input);
        char tag[1000], data[1000];
        unsigned char bytes[64];
        int32_t value;
        // A loop shaped like a configuration loader, with every operation in turn.
        for (int step = 0; step < 100000 && in.reader->read_tag(tag, sizeof tag); ++step) {
            // step % 4 rotates the four operations over successive tags; the 100000 cap ends the
            // loop should read_tag never return 0.
            switch (step % 4) {
            case 0:
                in.reader->read_data(data, sizeof data);
                break;
            case 1:
                in.reader->read_data(&value);
                break;
            case 2:
                in.reader->read_cdata(bytes, sizeof bytes);
                break;
            default:
                in.reader->skip_data();
            }
        }
    }
    enable_message_filter();
}

// Accepted: version and encoding in either order, upper-case <?XML, spaces around =, no space
// between the two, a repeated version, an empty encoding, trailing text and no closing ?>. Refused
// with one warning each: a missing attribute, a missing <?xml, missing quotes or values, and any
// other attribute name, Version included.
TEST_F(Xml, DeclarationLineChecks) {
    struct row {
        const char *line;
        int result;
        const char *report; // the end of the warning, or null for none
    };
    const row rows[] = {
        {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>", 1, nullptr},
        {"<?xml encoding=\"ISO-8859-1\" version=\"1.0\"?>", 1, nullptr},
        {"<?XML version = \"1.0\"  encoding=\"x\"", 1, nullptr},
        {"<?xml version=\"1.0\"encoding=\"x\"?>", 1, nullptr},
        {"<?xml version=\"1.0\" version=\"2\" encoding=\"\"?> trailing", 1, nullptr},
        {"<?xml version=\"1.0\"?>", 0, "didn't get encoding."},
        {"<?xml encoding=\"ISO-8859-1\"?>", 0, "didn't get version."},
        {"<?xml", 0, "didn't get either version or encoding."},
        {"<?xml   ", 0, "didn't get either version or encoding."},
        {"<xml version=\"1.0\" encoding=\"x\"?>", 0, "missing opening '<?xml' tag."},
        {"", 0, "missing opening '<?xml' tag."},
        {"<?xml version=1.0 encoding=\"x\"?>", 0,
         "'version' tag found, but no opening version quote."},
        {"<?xml version=\"1.0 encoding=x?>", 0,
         "'version' tag found, but no closing version quote."},
        {"<?xml version \"1.0\" encoding=\"x\"?>", 0, "'version' tag found, but no version."},
        {"<?xml version=\"1.0\" encoding=x?>", 0,
         "'encoding' tag found, but no opening encoding quote."},
        {"<?xml version=\"1.0\" encoding=\"x?>", 0,
         "'encoding' tag found, but no closing encoding quote."},
        {"<?xml version=\"1.0\" encoding?>", 0, "'encoding' tag found, but no encoding."},
        {"<?xml standalone=\"yes\" version=\"1.0\" encoding=\"x\"?>", 0, "unknown tag found."},
        {"<?xml Version=\"1.0\" encoding=\"x\"?>", 0, "unknown tag found."},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.line);
        log_capture row_log(log_capture::keep_level);
        EXPECT_EQ(check_xml_header_string(r.line), r.result);
        std::string log = row_log.text();
        // A null report means the line must log nothing at all.
        if (r.report == nullptr)
            EXPECT_EQ(log, "");
        else
            EXPECT_EQ(log, std::string("Warning in qorl_xml_reader::check_xml_header_string(), ") +
                               r.report + "\n");
    }
    EXPECT_EQ(check_xml_header_string(nullptr), 0);
}

} // namespace
