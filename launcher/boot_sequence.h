// The boot sequence: the updater worker, the per-tick boot step and crash detection; no
// toolkit, the window is reached only through boot_window.
#pragma once

#include <cstdint>

class boot_window;
struct launcher_config;

// Its values (boot_candidates, boot_manifest, boot_exec_function, the updater flags) live in
// the launcher configuration; the window functions reach it through window->config.

// Handles a lock_file_acquire result (also stored in config.lock_fd): a lock file that
// cannot be opened is said on the console and in the log, and the run goes on to boot the
// installed images without an update. Returns 1 for that case, 0 otherwise.
int skip_update_if_lock_unopenable(launcher_config &config, int lock_result);

// Takes the updater lock late (the boot step's wait, the B key); true when it was free and
// a run has been started.
bool take_lock_and_start_updater(boot_window *window);

// Clears updater_finished and starts the detached worker "executable updater" on window;
// then sets updater_started and refreshes the window's status lines. A thread that cannot be
// started ends the process with status 1.
void start_updater_thread(boot_window *window);

// The worker: one update run for window (a boot_window), then updater_finished is set and the
// lock the run was started with is released. Returns 0.
int32_t updater_thread_main(void *window);

// Fills config.boot_candidates from the local manifest: present files only, names with
// "beta" only in beta mode, greatest name first. Returns the number of candidates.
int32_t build_boot_candidates(launcher_config &config);

// Records name, and a line feed, in the crash-detection file (config.boot_name_path).
// Returns 1, or 0 when the file could not be written (logged; the boot attempt goes on).
int write_crash_detect_file(const launcher_config &config, const char *name);

// One 20 ms tick: animations, the wait for the updater lock and, once more than 1000 ms have
// passed, the updater has finished and the options are not shown, the boot itself. Closes the
// window when the lock stays taken for 3000 ms or no image could be started.
void boot_step(boot_window *window);
