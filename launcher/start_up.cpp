// Start-up before the toolkit: everything up to and including the command line.
#include "launcher/start_up.h"

#include "client/config_dir.h"
#include "client/debug_log.h"
#include "client/fixed_text.h"
#include "client/launcher_files.h"
#include "launcher/command_line.h"
#include "launcher/config_file.h"
#include "launcher/launcher_config.h"
#include "net/ssl_context.h"

#include <csignal>
#include <cstdlib>

namespace {

void choose_debug_log() {
    qorl_client_set_autoopen_debug_logfile_name("duskmere_korvix_launcher.txt");
    if (log_level > 2)
        log_printf("--------------------------- LAUNCHER START --------------------------\n");
}

void ignore_broken_pipes() {
    signal(SIGPIPE, SIG_IGN);
}

// A failed stage is said on standard error as well as in the log: a player who started the
// launcher from a shell sees why it ended.
void start_ssl() {
    if (!qorl_ssl_startup()) {
        tell(stderr, "Boot failed, SSL startup is broken.\n");
        exit(1);
    }
}

void config_directory_unusable() {
    tell(stderr, "Boot failed, unable to get at system config directory.\n");
    exit(1);
}

void choose_config_directory() {
    if (!qorl_client_set_up_config_directory("Duskmere"))
        config_directory_unusable();
}

// A path that names another file once cut is never used: the folder is refused whole.
bool path_fits(fixed_text &path, const char *config_directory,
               std::initializer_list<const char *> names) {
    if (build_path(path, config_directory, names))
        return true;
    fixed_text name;
    name.clear();
    for (const char *part : names) {
        if (name.length > 0)
            name.append("/");
        name.append(part);
    }
    tell(stderr, "Config directory path too long for the launcher's file '%s', refusing it.\n",
         name.text);
    return false;
}

} // namespace

bool build_path(fixed_text &path, const char *config_directory,
                std::initializer_list<const char *> names) {
    path.clear();
    path.append(config_directory);
    for (const char *name : names) {
        path.append("/");
        path.append(name);
    }
    return path.has_room();
}

bool build_fixed_paths(launcher_config &config, const char *config_directory) {
    // Every file the launcher and its updater keep there must fit, the side files too.
    fixed_text probe;
    for (const char *name : launcher_own_names)
        if (!path_fits(probe, config_directory, {executables_folder_name, name}))
            return false;
    for (const char *name : {config_file_name, config_file_side_name})
        if (!path_fits(probe, config_directory, {name}))
            return false;
    return path_fits(config.manifest_path, config_directory,
                     {executables_folder_name, local_manifest_name}) &&
           path_fits(config.executables_dir, config_directory, {executables_folder_name}) &&
           path_fits(config.boot_name_path, config_directory, {crash_detect_file_name}) &&
           path_fits(config.lock_path, config_directory,
                     {executables_folder_name, lock_file_name}) &&
           path_fits(config.temp_download_path, config_directory,
                     {executables_folder_name, temp_download_name});
}

void start_up_without_toolkit(launcher_config &config, int argc, const char *const *utf8_argv) {
    choose_debug_log();
    ignore_broken_pipes();
    start_ssl();
    choose_config_directory();
    if (!build_fixed_paths(config, get_config_directory()))
        config_directory_unusable();
    // Before the command line, so "-b" and "-u" override the file.
    load_system_config_file(config);
    process_command_line(config, argc, utf8_argv);
}
