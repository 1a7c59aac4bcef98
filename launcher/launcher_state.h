// Process-wide values of the launcher, all in one place: fixed paths, display size, the
// updater lock and the flags the GUI thread and the updater thread share.
#pragma once

#include "client/fixed_text.h"

#include <atomic>
#include <cstdint>

struct qorl_bitmap;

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
