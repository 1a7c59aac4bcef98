// The launcher configuration's defaults and what it owns.
#include "launcher/launcher_config.h"

#include "client/directories.h"
#include "client/owned_text.h"
#include "updater/file_manifest.h"

#include <initializer_list>

const char launcher_version_string[] = "1.095-gtk-rc4";

launcher_config::launcher_config() : boot_exec_function(qorl_boot_exec) {
    // The paths start empty: start-up fills them from the configuration directory.
    for (fixed_text *path :
         {&manifest_path, &executables_dir, &boot_name_path, &lock_path, &temp_download_path})
        path->clear();
    boot_candidates.init();
}

launcher_config::~launcher_config() {
    boot_candidates.release();
    free_string(&stored_launcher_version);
}
