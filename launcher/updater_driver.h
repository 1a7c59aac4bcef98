// One update run of the client executables, with the launcher's own choice of files.
#pragma once

#include <cstdint>
#include <ctime>

// Receives the overall download percentage (0-100) on the updater thread, with the
// context given to run_executable_updater. Null (the default) sends it nowhere. The
// launcher window sets it before starting the updater thread; the receiver must only
// store the value and hand it over to the GUI thread.
extern void (*updater_progress_receiver)(void *context, double percent);

// Second of the last "% complete." line; used only by the updater thread.
extern time_t last_percent_print_time;

// The update engine's overall progress receiver: hands the percentage to
// updater_progress_receiver whenever its shown tenth changes, and prints the console's
// "NNN.N% complete." line at most once a second (never with verbose printing, whose
// download dots would be broken up by it).
void updater_overall_progress(void *context, double done, double total);

// The public keys the server's list must be signed with: base64 texts of Ed25519 keys
// separated by commas. Empty (the default): lists are used unsigned, as they always were.
// The program sets it from its build before the updater thread starts.
extern const char *update_public_keys;

// The whole update run's deadline: update_run_base_ms (5 minutes) plus the time the bytes
// it fetches take at update_run_floor_rate bytes per second (16 KiB/s): the list and its
// signature as they arrive, the listed sizes of the chosen files and of their patches. Past
// it the run stops with a line saying so. A test build may set its own before the run.
extern int32_t update_run_base_ms;
extern int32_t update_run_floor_rate;

// Fetches remote_directory + "/" + remote_manifest_name from host (port 80, no SSL) and
// installs into destination_directory: the first release file the server lists (a name
// without "beta"), in beta-test mode also the first beta file, each only when it needs an
// update, and any installed file whose size differs from the listed one. Names that would
// land outside destination_directory or on the updater's own files are refused.
// context: passed to updater_progress_receiver. local_manifest_path: the list of
// installed files, created when missing. temp_file: where downloads land first.
// Console lines go to standard output. Blocks until done; call it on a worker thread.
// With update_public_keys set, the list is used only when its signature, serial and expiry
// hold, and a file is installed only when its SHA-256 is the listed one.
// Returns 0 when the run was abandoned (manifest not fetched or refused, destination or
// temporary file unusable, also when the engine finds them so), 1 otherwise, also when single
// files failed. Ends the process with status 1 when the local manifest cannot be saved.
int run_executable_updater(void *context, const char *host, const char *remote_directory,
                           const char *remote_manifest_name, const char *local_manifest_path,
                           const char *destination_directory, const char *temp_file);
