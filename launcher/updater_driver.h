// One update run of the client executables, with the launcher's own choice of files.
#pragma once

#include "launcher/launcher_state.h"

#include <cstdint>

// Its values (the progress receiver, the update keys, the run's deadline) live in
// launcher_state.h.

// The update engine's overall progress receiver: hands the percentage to
// updater_progress_receiver whenever its shown tenth changes, and prints the console's
// "NNN.N% complete." line at most once a second (never with verbose printing, whose
// download dots would be broken up by it).
void updater_overall_progress(void *context, double done, double total);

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
