// Storage of the launcher's process-wide values.
#include "launcher/launcher_state.h"

#include "client/directories.h"
#include "updater/file_manifest.h"

// Static storage is zeroed, so the paths start empty.
fixed_text manifest_path;
fixed_text executables_dir;
fixed_text boot_name_path;
fixed_text lock_path;
fixed_text temp_download_path;

int32_t screen_width = 0;
int32_t screen_height = 0;
qorl_bitmap *splash_bitmap = nullptr;

int constructed = 0;

std::atomic<int> lock_fd{-1};
std::atomic<int> verbose_printing{0};
std::atomic<int> beta_mode{0};
std::atomic<int> updater_started{0};
std::atomic<int> updater_finished{0};

const char launcher_version_string[] = "1.095-gtk-rc4";
const char *update_hosts = DUSKMERE_UPDATE_HOST;

char *stored_launcher_version = nullptr;

pointer_list boot_candidates;
std::unique_ptr<tavu_file_manifest> boot_manifest;
// Defaults to qorl_boot_exec; anything assigned here is called with the same path and argument
// vector.
void (*boot_exec_function)(const char *path, char *const argv[]) = qorl_boot_exec;

namespace {
// A const object at namespace scope, defined after boot_candidates in this file, so its
// constructor runs init() on an already constructed list before main starts.
struct boot_candidates_setup {
    boot_candidates_setup() { boot_candidates.init(); }
} const setup_at_load;
} // namespace

void (*updater_progress_receiver)(void *context, double percent) = nullptr;
time_t last_percent_print_time = 0;
// -1 lies below any tenth of a 0-100 percentage (0 to 1000), so the first value reported always
// differs from it.
int32_t last_reported_tenths = -1;
const char *update_public_keys = "";
// For example, a run fetching 16 MiB gets 300 s plus 16777216 / 16384 = 1024 s, 1324 s in all.
int32_t update_run_base_ms = 300000;
int32_t update_run_floor_rate = 16384;
