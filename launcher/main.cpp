// The program entry: keeps every argument convertible, runs the start-up that needs no
// display (up to the command line), then hands over to the toolkit.
#include "launcher/app.h"

#include "launcher/command_line.h"
#include "launcher/launcher_state.h"
#include "launcher/start_up.h"
#include "launcher/toolkit_options.h"
#include "launcher/updater_driver.h"

#include <vector>

// The build's update keys (empty: updates are not signed).
#ifndef DUSKMERE_UPDATE_PUBLIC_KEYS
#define DUSKMERE_UPDATE_PUBLIC_KEYS ""
#endif

wxIMPLEMENT_APP_NO_MAIN(qorl_app);

int main(int argc, char **argv) {
    wxDISABLE_DEBUG_SUPPORT();
#ifdef DUSKMERE_LAUNCHER_HOSTS
    update_hosts = DUSKMERE_LAUNCHER_HOSTS; // a test build's own list of servers
#endif
    make_arguments_convertible(argc, argv);
    update_public_keys = DUSKMERE_UPDATE_PUBLIC_KEYS;
#ifdef DUSKMERE_LAUNCHER_RUN_BASE_MS
    update_run_base_ms = DUSKMERE_LAUNCHER_RUN_BASE_MS; // a test build's short update run
    update_run_floor_rate = DUSKMERE_LAUNCHER_RUN_FLOOR_RATE;
#endif
    // The help, the version and an unknown option need no display: the command line is read
    // before the toolkit starts (and may end the process there).
    std::vector<const char *> own = launcher_arguments(argc, argv);
    start_up_without_toolkit(int(own.size()), own.data());
    return wxEntry(argc, argv);
}
