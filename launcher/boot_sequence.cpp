// The boot sequence: the updater worker, the per-tick boot step and crash detection.
#include "launcher/boot_sequence.h"

#include "http/http_downloader.h"

#include "client/config_dir.h"
#include "client/debug_log.h"
#include "client/directories.h"
#include "client/fixed_text.h"
#include "client/launcher_files.h"
#include "client/string_heap.h"
#include "http/http_downloader.h"
#include "launcher/boot_window.h"
#include "launcher/command_line.h"
#include "launcher/config_file.h"
#include "launcher/launcher_config.h"
#include "launcher/updater_driver.h"
#include "updater/file_manifest.h"
#include "updater/file_updater.h"
#include "updater/installed_files.h"
#include "util/stream_io.h"
#include "util/threads.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

constexpr int32_t tick_ms = 20;
constexpr int32_t lock_wait_ms = 3000;
constexpr int32_t earliest_boot_ms = 1000;

// Greatest name first out of the heap.
int descending_names(const char *a, const char *b) {
    return strcmp(b, a);
}

void log_level0(const char *text) {
    if (log_level > 0)
        log_printf("%s", text);
}

void log_line(void *, const char *text) {
    if (log_level > 0)
        log_printf("%s\n", text);
}

// The first line of the crash-detection file, or an empty text.
void read_previous_boot_name(const launcher_config &config, char (&name)[1024]) {
    name[0] = '\0';
    FILE *file = fopen_no_follow(config.boot_name_path.text, "rb");
    if (file == nullptr)
        return;
    if (fget_line(file, name, sizeof name) == 0)
        name[0] = '\0';
    fclose(file);
}

// Tries every candidate in order; returns only when none could be started.
void try_candidates(const launcher_config &config, const char *previous_name) {
    const pointer_list &boot_candidates = config.boot_candidates;
    for (int32_t i = 0; i < boot_candidates.count; i++) {
        const char *name = static_cast<const char *>(boot_candidates.items[i]);
        if (strcmp(name, previous_name) == 0) {
            if (log_level > 0)
                log_printf("Previous boot of image '%s' failed.\n", name);
            if (boot_candidates.count == 1) {
                log_level0("No other images, retrying.\n");
            } else {
                log_level0("Skipping, will try older images.\n");
                continue;
            }
        }
        fixed_text path;
        path.clear();
        path.append(config.executables_dir.text);
        path.append("/");
        path.append(name);
        if (!path.has_room()) { // cut, it would start another file
            if (log_level > 0)
                log_printf("Image path too long, skipping '%s'.\n", name);
            continue;
        }
        write_crash_detect_file(config, name);
        if (log_level > 2)
            log_printf("Trying executable '%s'.\n", path.text);
        char *const argv[] = {const_cast<char *>(name), const_cast<char *>("-l"),
                              const_cast<char *>(launcher_version_string), nullptr};
        config.boot_exec_function(path.text, argv);
        if (log_level > 0) {
            log_printf("Boot exec for filename '%s' failed.\n", path.text);
            log_printf("Trying next in line.\n");
        }
    }
}

// The updater's progress hook: the window hands the value over to the GUI thread.
void forward_progress(void *window, double percent) {
    static_cast<boot_window *>(window)->report_progress(percent);
}

} // namespace

int skip_update_if_lock_unopenable(launcher_config &config, int lock_result) {
    if (lock_result != lock_file_unopenable)
        return 0;
    // Said once, however often the lock is tried again.
    if (config.lock_unopenable_said.exchange(1) == 0) {
        tell(stdout,
             "Unable to open the updater lock file '%s' - skipping the update, starting the "
             "installed game.\n",
             config.lock_path.text);
    }
    config.updater_finished = 1;
    return 1;
}

bool take_lock_and_start_updater(boot_window *window) {
    launcher_config &config = window->config;
    config.lock_fd = lock_file_acquire(config.lock_path.text);
    if (config.lock_fd < 0) {
        skip_update_if_lock_unopenable(config, config.lock_fd);
        return false;
    }
    if (log_level > 1)
        log_printf("OnTimer(), late start of updater thread.\n");
    start_updater_thread(window);
    return true;
}

void start_updater_thread(boot_window *window) {
    launcher_config &config = window->config;
    config.updater_progress_receiver = forward_progress;
    config.updater_finished = 0;
    if (!qorl_thread_create("executable updater", updater_thread_main, window)) {
        tell(stderr, "Launcher failed to spawn download thread, aborting.\n");
        exit(1);
    }
    config.updater_started = 1;
    window->update_status_texts();
}

int32_t updater_thread_main(void *window) {
    launcher_config &config = static_cast<boot_window *>(window)->config;
    // The lock this run was started with. The GUI thread may store a new descriptor once
    // updater_finished is set, so the shared one is not the one to release.
    int run_lock_fd = config.lock_fd;
    run_executable_updater(config, window, remote_update_directory, remote_manifest_name,
                           config.manifest_path.text, config.executables_dir.text,
                           config.temp_download_path.text);
    // Released before the run is marked finished: lockf locks belong to the process, so
    // a release after B had taken the lock again for a new run would drop that run's lock.
    lock_file_release(run_lock_fd);
    config.updater_finished = 1;
    return 0;
}

int32_t build_boot_candidates(launcher_config &config) {
    pointer_list &boot_candidates = config.boot_candidates;
    std::unique_ptr<tavu_file_manifest> &boot_manifest = config.boot_manifest;
    const fixed_text &executables_dir = config.executables_dir;
    boot_candidates.release();
    boot_candidates.init();
    boot_manifest = std::make_unique<tavu_file_manifest>();
    if (boot_manifest->load_file(config.manifest_path.text) <= 0)
        return 0;
    // The names the updater would refuse from the server are not started from the disk
    // either: "sub/../../x" would leave the executables folder.
    drop_refused_names(boot_manifest.get(), log_line, nullptr);
    if (boot_manifest->prune_missing_files(executables_dir.text) <= 0)
        return 0;
    // With keys built in, an image whose bytes are not the listed ones is never started.
    if (config.update_public_keys != nullptr && config.update_public_keys[0] != '\0') {
        fixed_text verified_path;
        verified_path.assign(executables_dir.text);
        verified_path.append("/");
        verified_path.append(verified_files_name);
        verified_files verified;
        if (verified_path.has_room())
            verified.load(verified_path.text);
        check_installed_files(boot_manifest.get(), executables_dir.text, &verified, log_line,
                              nullptr);
    }
    string_heap heap;
    heap.init(descending_names);
    const int beta_allowed = config.beta_mode != 0;
    for (manifest_entry *entry = boot_manifest->head; entry != nullptr; entry = entry->next) {
        if (entry->name == nullptr)
            continue;
        if (!beta_allowed && strstr(entry->name, "beta") != nullptr)
            continue;
        heap.push(entry->name);
    }
    while (const char *name = heap.pop())
        boot_candidates.push(const_cast<char *>(name));
    heap.release();
    return boot_candidates.count;
}

int write_crash_detect_file(const launcher_config &config, const char *name) {
    FILE *file = fopen_no_follow(config.boot_name_path.text, "wb");
    if (file == nullptr) {
        if (log_level > 0)
            log_printf("write_crash_detect_file(), unable to open file '%s' for writing.\n",
                       config.boot_name_path.text);
        return 0;
    }
    int written = fprintf(file, "%s\n", name) >= 0;
    if (fclose(file) != 0)
        written = 0;
    return written;
}

namespace {

// Why the update server could not be reached, in a few words for the window's second line.
struct unreachable_text {
    download_outcome code;
    const char *words;
};
constexpr unreachable_text unreachable_texts[] = {
    {download_unresolved, "Its name has no address."},
    {download_lookup_silent, "The name look-up did not answer."},
    {download_not_connected, "No connection could be made."},
    {download_tls_refused, "Its certificate was refused."},
    {download_proxy_refused, "The proxy did not let the launcher through."},
};

const char *unreachable_reason(int code) {
    for (const unreachable_text &text : unreachable_texts)
        if (text.code == code)
            return text.words;
    return "No connection could be made.";
}

} // namespace

void boot_step(boot_window *window) {
    launcher_config &config = window->config;
    window->elapsed_ms += tick_ms;
    window->animate(tick_ms);

    // Only a lock that another launcher holds is waited for; the last try decides, so a
    // lock that could not be opened once and is held elsewhere later is waited for too.
    if (config.lock_fd == -1) {
        if (take_lock_and_start_updater(window))
            return;
        if (window->elapsed_ms <= lock_wait_ms)
            return;
        log_level0("\n");
        log_level0("Sorry, it looks like there's another version of the launcher downloading\n");
        log_level0("updates right now.  Please try again when it's finished.\n");
        log_level0("\n");
        window->close_after_failure("Another launcher is updating right now.",
                                    "Please try again when it has finished.");
        return;
    }
    if (window->elapsed_ms <= earliest_boot_ms || !config.updater_finished || window->options_shown)
        return;

    const pointer_list &boot_candidates = config.boot_candidates;
    build_boot_candidates(config);
    char previous_name[1024];
    read_previous_boot_name(config, previous_name);
    if (boot_candidates.count == 0) {
        log_level0("\n");
        log_level0("Sorry, no executables found - cannot start game.\n");
        log_level0("This launcher will attempt to download one if you restart it.\n");
        log_level0("If this message continues to occur, please notify the game admin.\n");
        log_level0("\n");
    }
    if (log_level > 2)
        log_printf("Loaded %d entries from current manifest file '%s'.\n",
                   int(boot_candidates.count), config.manifest_path.text);
    if (log_level > 1)
        for (int32_t i = 0; i < boot_candidates.count; i++)
            log_printf("Got executable filename '%s'.\n",
                       static_cast<const char *>(boot_candidates.items[i]));

    try_candidates(config, previous_name);

    log_level0("Sorry, no valid executables found - cannot start game.\n");
    log_level0("If this message continues to occur, please notify the game admin.\n");
    if (boot_candidates.count == 0 && config.update_unreachable != 0)
        window->close_after_failure("Cannot reach the update server",
                                    unreachable_reason(config.update_unreachable));
    else if (boot_candidates.count == 0)
        window->close_after_failure("No game client found, cannot start the game.",
                                    "Restart the launcher to download one.");
    else
        window->close_after_failure("No game client would start, cannot start the game.",
                                    "If this keeps happening, tell the game admin.");
}
