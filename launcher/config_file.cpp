// launcher.cfg: load at start-up, save on every change of beta-test mode.
#include "launcher/config_file.h"

#include "client/config_dir.h"
#include "client/debug_log.h"
#include "client/durable_file.h"
#include "client/fixed_text.h"
#include "client/launcher_files.h"
#include "launcher/launcher_config.h"
#include "util/stream_io.h"
#include "util/string_utils.h"
#include "xml/xml_reader.h"
#include "xml/xml_writer.h"

#include <cstdio>
#include <cstring>

namespace {

// Builds configuration directory + "/" + name; false when there is no directory.
bool config_file_path(const char *name, fixed_text &path) {
    const char *directory = get_config_directory();
    if (directory == nullptr)
        return false;
    path.clear();
    path.append(directory);
    path.append("/");
    path.append(name);
    return path.has_room();
}

// The children of "launcher_config", in any order; later duplicates override earlier ones.
void read_config_section(launcher_config &config, qorl_xml_reader &reader) {
    // A repeated launcher_version frees the earlier copy; version starts empty so a failed read
    // stores an empty text. beta_mode is written directly, not through set_beta_mode, so reading
    // never saves the file, and a beta_test_enable whose data does not read as a number leaves the
    // mode as it was.
    char tag[1000];
    while (reader.read_tag(tag, sizeof tag)) {
        if (word_equals(tag, "launcher_version")) {
            char version[1000];
            version[0] = '\0';
            reader.read_data(version, sizeof version);
            free_string(&config.stored_launcher_version);
            config.stored_launcher_version = dup_string(version);
        } else if (word_equals(tag, "beta_test_enable")) {
            int32_t value = 0;
            if (reader.read_data(&value))
                config.beta_mode = value;
        } else {
            reader.skip_data();
        }
    }
}

void read_config_stream(launcher_config &config, FILE *file) {
    char line[1000];
    // Anything but an XML declaration on the first line, an empty file included, leaves config
    // untouched.
    if (fget_line(file, line, sizeof line) == 0)
        line[0] = '\0'; // an empty file has no declaration
    if (!check_xml_header_string(line)) {
        if (log_level > 0)
            log_printf("Warning in load_system_config_file() - bad XML header, bailing.\n");
        return;
    }
    qorl_xml_file_reader reader(file);
    char tag[1000];
    while (reader.read_tag(tag, sizeof tag)) {
        if (word_equals(tag, "launcher_config")) {
            read_config_section(config, reader);
        } else {
            if (log_level > 0)
                log_printf("load_system_config_file() got unknown tag '%s'\n", tag);
            reader.skip_data();
        }
    }
}

} // namespace

void load_system_config_file(launcher_config &config) {
    fixed_text path;
    if (!config_file_path(config_file_name, path)) {
        if (log_level > 0)
            log_printf("Unable to load system config - no config file directory.\n");
        return;
    }
    if (log_level > 2)
        log_printf("load_system_config_file() - using core config file name '%s'.\n", path.text);
    // A missing or unopenable file is not an error here: when no version was read before, the
    // check below finds none and writes a fresh file from the current settings.
    FILE *file = fopen_no_follow(path.text, "rb");
    if (file == nullptr) {
        if (log_level > 0)
            log_printf("Unable to load system config - cannot open config file '%s'.\n", path.text);
    } else {
        read_config_stream(config, file);
        fclose(file);
    }
    // Rewrites the file when the stored launcher_version text differs from this launcher's, so the
    // file names the version that last loaded it, with the beta mode as read.
    if (config.stored_launcher_version == nullptr ||
        strcmp(config.stored_launcher_version, launcher_version_string) != 0)
        save_system_config_file(config);
}

void save_system_config_file(const launcher_config &config) {
    fixed_text path;
    fixed_text side;
    // Both the file and its side file need the directory; without it nothing is written and the
    // old file stays.
    if (!config_file_path(config_file_name, path) ||
        !config_file_path(config_file_side_name, side)) {
        if (log_level > 0)
            log_printf("Unable to save system config - no config file directory.\n");
        return;
    }
    // Replaced whole, never rewritten in place: a power loss leaves the old file or the new
    // one, and the player's choice of beta-test mode with it.
    durable_file out;
    FILE *file = out.begin(path.text, side.text, 0666) ? out.stream() : nullptr;
    if (file == nullptr) {
        if (log_level > 0)
            log_printf("Unable to save system config - cannot open config file '%s'.\n", path.text);
        return;
    }
    bool written;
    {
        // The writer lives in its own block so it is gone before the stream's error flag is
        // checked and the file committed.
        qorl_xml_file_writer writer(file);
        written = writer.write_header() > 0;
        if (written) {
            if (log_level > 2)
                log_printf("Saving system config to file '%s'.\n", path.text);
            // Sixteen bytes hold any int in decimal: at most eleven characters and the terminator.
            char beta[16];
            snprintf(beta, sizeof beta, "%d", config.beta_mode.load());
            // The two tags read_config_section knows, inside launcher_config.
            writer.write_tag("launcher_config", true);
            writer.write_tag("launcher_version", false);
            writer.write_string(launcher_version_string);
            writer.end_tag(nullptr, false);
            writer.write_tag("beta_test_enable", false);
            writer.write_string(beta);
            writer.end_tag(nullptr, false);
            writer.end_tag(nullptr, true);
            writer.write_newline();
        }
    }
    // stdio buffers the whole file, so write errors (a full disk) only show at the commit.
    if (ferror(file))
        written = false;
    // A failed header or a stream error abandons the new file; a failed commit counts as a write
    // failure too, so each case is logged once below.
    if (!written)
        out.abandon();
    else if (!out.commit())
        written = false;
    if (!written && log_level > 0)
        log_printf("Error in save_system_config_file(), unable to write to system config file "
                   "'%s'.\n",
                   path.text);
    fflush(nullptr);
}

void set_beta_mode(launcher_config &config, int value) {
    // exchange stores the value and returns the previous one in one atomic step, so the file is
    // saved only on a real change: "-b" when the mode is already 1 writes nothing, while going
    // from 2 to 1 does save.
    int old = config.beta_mode.exchange(value);
    if (old != value)
        save_system_config_file(config);
}

int get_beta_mode(const launcher_config &config) {
    return config.beta_mode.load();
}

// The text is owned by config: a later read of launcher_version frees it, as does config's
// destructor, so callers must not keep the pointer past either.
const char *get_stored_launcher_version(const launcher_config &config) {
    return config.stored_launcher_version;
}
