// The launcher's configuration and run state, built once at start-up from the build, the
// configuration file and the command line, and passed to whatever needs a part of it.
#pragma once

#include "client/fixed_text.h"
#include "client/pointer_list.h"

#include <atomic>
#include <cstdint>
#include <memory>

class tavu_file_manifest;

// This launcher's version, written to launcher.cfg and passed to the client image.
extern const char launcher_version_string[];

struct launcher_config {
    launcher_config();
    ~launcher_config();
    launcher_config(const launcher_config &) = delete;
    launcher_config &operator=(const launcher_config &) = delete;

    // Paths built once during start-up, read-only afterwards (names: client/launcher_files.h).
    fixed_text manifest_path;      // config dir + "/executables/update_manifest.lst"
    fixed_text executables_dir;    // config dir + "/executables"
    fixed_text boot_name_path;     // config dir + "/bootname.txt"
    fixed_text lock_path;          // config dir + "/executables/lock.tmp"
    fixed_text temp_download_path; // config dir + "/executables/download.tmp"

    // From the build. The game's web server: one host name, or mirrors separated by commas
    // tried in order.
    const char *update_hosts = "";
    // The public keys the server's list must be signed with: base64 texts of Ed25519 keys
    // separated by commas. Empty: lists are used unsigned, as they always were.
    const char *update_public_keys = "";
    // The whole update run's deadline: update_run_base_ms (5 minutes) plus the time the bytes
    // it fetches take at update_run_floor_rate bytes per second (16 KiB/s): the list and its
    // signature as they arrive, the listed sizes of the chosen files and of their patches.
    // Past it the run stops with a line saying so. A test build may set its own.
    int32_t update_run_base_ms = 300000;
    int32_t update_run_floor_rate = 16384;

    // Shared by the GUI thread and the updater thread, hence atomic.
    std::atomic<int> verbose_printing{0}; // "-v": the updater driver prints more
    // Beta-test mode; 0 is off, any other value on. Kept in launcher.cfg.
    std::atomic<int> beta_mode{0};
    std::atomic<int> lock_fd{-1}; // held updater lock, or -1 (-2: unopenable)
    // Set once an updater thread has been started; never cleared.
    std::atomic<int> updater_started{0};
    // Cleared just before each updater thread starts, set by the worker when its run is over.
    std::atomic<int> updater_finished{0};
    // Set by the updater thread when its run reached no host at all: the download_outcome
    // that says why (no address, no answer to the look-up, no connection, a refused
    // certificate or proxy); 0 when a host was reached or no run has ended.
    std::atomic<int> update_unreachable{0};
    // Set once the unopenable lock has been said: it is said once, however often it is tried.
    std::atomic<int> lock_unopenable_said{0};

    // launcher.cfg: the launcher_version text found in the file (heap copy), or null.
    char *stored_launcher_version = nullptr;

    // The boot sequence: image names in the order they are tried, texts of boot_manifest, the
    // local manifest they were read from (rebuilt for every candidate list).
    pointer_list boot_candidates;
    std::unique_ptr<tavu_file_manifest> boot_manifest;
    // The call that replaces this process with an image (qorl_boot_exec); it returns only
    // when the start failed. Tests put a recorder here.
    void (*boot_exec_function)(const char *path, char *const argv[]);

    // Receives the updater's overall percentage (0-100), with the context given to
    // run_executable_updater. Null sends it nowhere. The boot sequence sets it before
    // starting the updater thread; the receiver must only store the value and hand it over
    // to the GUI thread.
    void (*updater_progress_receiver)(void *context, double percent) = nullptr;
};
