// Command-line options: "-h", "-b", "-u", "-v", "--version", matched on the first word in
// any case.
#include "launcher/command_line.h"

#include "client/debug_log.h"
#include "client/fixed_text.h"
#include "launcher/config_file.h"
#include "launcher/launcher_config.h"
#include "util/string_utils.h"

#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>

// The lead byte's high bits choose how many continuation bytes follow and how many of its own bits
// count: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9. A sequence cut short by a byte that is not a
// continuation ends early with the bits read so far, and that byte starts the next call.
bool utf8_next_char(const unsigned char **position, uint32_t *value) {
    const unsigned char *p = *position;
    unsigned char lead = *p;
    if (lead == 0)
        return false;
    ++p;
    int continuations;
    uint32_t v;
    if (lead < 0x80) {
        v = lead;
        continuations = 0;
    } else if (lead < 0xC0) {
        v = lead & 0x3F; // a stray continuation byte
        continuations = 0;
    } else if (lead < 0xE0) {
        v = lead & 0x1F;
        continuations = 1;
    } else if (lead < 0xF0) {
        v = lead & 0x0F;
        continuations = 2;
    } else if (lead < 0xF8) {
        v = lead & 0x07;
        continuations = 3;
    } else {
        // Bytes 0xF8 to 0xFF start no sequence here and stand for one '.' each.
        v = '.';
        continuations = 0;
    }
    // A NUL is not a continuation byte, so this never reads past the terminator.
    for (int i = 0; i < continuations && (*p & 0xC0) == 0x80; ++i, ++p)
        v = (v << 6) | (*p & 0x3F);
    *value = v;
    *position = p;
    return true;
}

void convert_utf8_argument(const char *utf8, fixed_text &destination) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(utf8 ? utf8 : "");
    uint32_t value;
    // The loop also stops at a decoded 0, such as from the bytes C0 80, so the text ends there as
    // at the terminator. Each decoded character gives one output character: é, two bytes, becomes
    // a single '.'.
    while (utf8_next_char(&p, &value) && value != 0) {
        bool control = value < 32 && value != 9 && value != 10 && value != 13;
        destination.append_char((value > 126 || control) ? '.' : char(value));
    }
}

void make_arguments_convertible(int argc, char **argv) {
    // A deque never moves its elements when one is appended at the end, so the pointers already
    // stored in argv stay valid; static keeps them alive after return.
    static std::deque<fixed_text> replacements; // referenced from argv for the whole run
    const char *current = setlocale(LC_CTYPE, nullptr);
    // Copied because the next setlocale call may overwrite the text current points to; it is
    // restored at the end so the rest of the program keeps its locale.
    std::string saved = current ? current : "C";
    setlocale(LC_CTYPE, ""); // the toolkit converts with the environment's locale
    for (int i = 0; i < argc; ++i) {
        // With a null destination mbstowcs only counts, returning size_t(-1) on a sequence the
        // locale cannot convert; only those arguments are replaced.
        if (argv[i] == nullptr || mbstowcs(nullptr, argv[i], 0) != size_t(-1))
            continue;
        replacements.emplace_back();
        fixed_text &ascii = replacements.back();
        ascii.clear();
        convert_utf8_argument(argv[i], ascii);
        argv[i] = ascii.text;
    }
    setlocale(LC_CTYPE, saved.c_str());
}

void tell(FILE *terminal, const char *format, ...) {
    va_list args;
    va_start(args, format);
    // The first vsnprintf only measures and consumes its list, hence the copy; a negative or zero
    // size leaves the text empty. The second call gets size + 1 bytes, counting the terminator
    // std::string keeps after its characters.
    va_list copy;
    va_copy(copy, args);
    int size = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text(size > 0 ? size_t(size) : 0, '\0');
    if (size > 0)
        vsnprintf(&text[0], text.size() + 1, format, args);
    va_end(args);
    if (log_level > 0)
        log_printf("%s", text.c_str());
    fputs(text.c_str(), terminal);
    fflush(terminal);
}

static void print_help(const char *program) {
    fixed_text name;
    name.clear();
    convert_utf8_argument(program, name);
    tell(stdout,
         "Syntax:\n"
         "%s [-h] [-b] [-u] [-v]\n"
         "\n"
         "Options are:\n"
         "  -h   - this help screen\n"
         "  -b   - switch to beta test mode\n"
         "  -u   - switch out of beta test mode\n"
         "  -v   - more verbose debug printing\n"
         "\n",
         name.text);
}

// Options act in order: "-b -u" ends in non-beta mode, and each change of mode saves launcher.cfg.
// "-h" exits before later arguments are read, so an unknown option after it is never reported.
void process_command_line(launcher_config &config, int argc, const char *const *utf8_argv) {
    fixed_text argument;
    for (int i = 0; i < argc; ++i) {
        argument.clear();
        // Matching and messages see the converted form, so an argument with non-ASCII bytes never
        // matches an option and is reported with dots.
        convert_utf8_argument(utf8_argv[i], argument);
        if (i == 0) {
            if (log_level > 0)
                log_printf("Executable name '%s'.\n", argument.text);
            continue;
        }
        if (word_in_list(argument.text, "-h --help")) {
            print_help(utf8_argv[0]);
            exit(0);
        } else if (word_in_list(argument.text, "--version")) {
            // Standard output alone: the log keeps only what every start writes.
            printf("Duskmere launcher %s\n", launcher_version_string);
            fflush(stdout);
            exit(0);
        } else if (word_in_list(argument.text, "-b --beta")) {
            if (log_level > 0)
                log_printf("Forcing beta test mode.\n");
            set_beta_mode(config, 1);
        } else if (word_in_list(argument.text, "-u --unbeta")) {
            if (log_level > 0)
                log_printf("Forcing non-beta test mode.\n");
            set_beta_mode(config, 0);
        } else if (word_in_list(argument.text, "-v --verbose")) {
            if (log_level > 0)
                log_printf("Setting verbose printing mode.\n");
            config.verbose_printing = 1;
        } else {
            tell(stderr, "Sorry, unknown command line option '%s'.  Use '-h' for a list.\n",
                 argument.text);
            exit(1);
        }
    }
}
