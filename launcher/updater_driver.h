// One update run of the client executables, with the launcher's own choice of files.
#pragma once

#include <cstdint>
#include <ctime>

struct launcher_config;

// What the update engine's callbacks reach during one run (their context), and the run's
// progress throttling.
struct updater_progress {
    launcher_config &config;
    void *context; // passed to config.updater_progress_receiver
    // Second of the last "% complete." line.
    time_t last_percent_print_time = 0;
    // The last tenth of a percent handed to the receiver: the bar is redrawn only when the
    // shown tenth changes, so a big download does not flood the GUI thread with one event
    // per block.
    int32_t last_reported_tenths = -1;
};

// The update engine's overall progress receiver (progress: an updater_progress): hands the
// percentage to config.updater_progress_receiver whenever its shown tenth changes, and
// prints the console's "NNN.N% complete." line at most once a second (never with verbose
// printing, whose download dots would be broken up by it).
void updater_overall_progress(void *progress, double done, double total);

// Fetches remote_directory + "/" + remote_manifest_name from config.update_hosts and
// installs into destination_directory: the first release file the server lists (a name
// without "beta"), in beta-test mode also the first beta file, each only when it needs an
// update, and any installed file whose size differs from the listed one. Names that would
// land outside destination_directory or on the updater's own files are refused.
// context: passed to config.updater_progress_receiver. local_manifest_path: the list of
// installed files, created when missing. temp_file: where downloads land first.
// Console lines go to standard output. Blocks until done; call it on a worker thread.
// With config.update_public_keys set, the list is used only when its signature, serial and expiry
// hold, and a file is installed only when its SHA-256 is the listed one.
// Returns 0 when the run was abandoned (manifest not fetched or refused, destination or
// temporary file unusable, also when the engine finds them so), 1 otherwise, also when single
// files failed. Ends the process with status 1 when the local manifest cannot be saved.
// Verbosity, beta-test mode and the run's deadline come from config as well.
int run_executable_updater(launcher_config &config, void *context, const char *remote_directory,
                           const char *remote_manifest_name, const char *local_manifest_path,
                           const char *destination_directory, const char *temp_file);
