// The program entry: keeps every argument convertible, then hands over to the toolkit.
#include "launcher/app.h"

#include "launcher/command_line.h"
#include "launcher/launcher_state.h"
#include "launcher/updater_driver.h"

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
    return wxEntry(argc, argv);
}
