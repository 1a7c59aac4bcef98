// Process-wide values of the launcher, all in one place: fixed paths, display size, the
// updater lock, the flags the GUI thread and the updater thread share, and what the
// configuration file, the boot sequence and the updater driver keep between calls.
#pragma once

#include "client/fixed_text.h"
#include "client/pointer_list.h"

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>

struct qorl_bitmap;
class tavu_file_manifest;

// Paths built once during start-up, read-only afterwards (names: client/launcher_files.h).
extern fixed_text manifest_path;      // config dir + "/executables/update_manifest.lst"
extern fixed_text executables_dir;    // config dir + "/executables"
extern fixed_text boot_name_path;     // config dir + "/bootname.txt"
extern fixed_text lock_path;          // config dir + "/executables/lock.tmp"
extern fixed_text temp_download_path; // config dir + "/executables/download.tmp"

extern int32_t screen_width;
extern int32_t screen_height;
extern qorl_bitmap *splash_bitmap;

// Set when launcher_mw construction has finished (GUI thread only).
extern int constructed;

// Shared with the updater thread, hence atomic.
extern std::atomic<int> lock_fd;          // held updater lock, or -1 (-2: unopenable)
extern std::atomic<int> verbose_printing; // "-v": the updater driver prints more
// Beta-test mode; 0 is off, any other value on. Kept in launcher.cfg.
extern std::atomic<int> beta_mode;
// Set once an updater thread has been started; never cleared.
extern std::atomic<int> updater_started;
// Cleared just before each updater thread starts, set by the worker when its run is over.
extern std::atomic<int> updater_finished;
// This launcher's version, written to launcher.cfg and passed to the client image.
extern const char launcher_version_string[];
// The game's web server: one host name, or mirrors separated by commas tried in order.
// DUSKMERE_UPDATE_HOST unless the program was built with a list of its own.
extern const char *update_hosts;

// launcher.cfg: the launcher_version text found in the file (heap copy), or null.
extern char *stored_launcher_version;

// The boot sequence: image names in the order they are tried, texts of boot_manifest, the
// local manifest they were read from (rebuilt for every candidate list).
extern pointer_list boot_candidates;
extern std::unique_ptr<tavu_file_manifest> boot_manifest;
// The call that replaces this process with an image (qorl_boot_exec); it returns only when
// the start failed. Tests put a recorder here.
extern void (*boot_exec_function)(const char *path, char *const argv[]);

// The updater driver, on the updater thread.
// Receives the overall download percentage (0-100), with the context given to
// run_executable_updater. Null (the default) sends it nowhere. The launcher window sets it
// before starting the updater thread; the receiver must only store the value and hand it
// over to the GUI thread.
extern void (*updater_progress_receiver)(void *context, double percent);
// Second of the last "% complete." line.
extern time_t last_percent_print_time;
// The last tenth of a percent handed to the receiver: the bar is redrawn only when the shown
// tenth changes, so a big download does not flood the GUI thread with one event per block.
extern int32_t last_reported_tenths;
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
