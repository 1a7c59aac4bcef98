// The program entry: keeps every argument convertible, takes the build's values, runs the
// start-up that needs no display (up to the command line), then hands over to the toolkit.
#include "launcher/app.h"

#include "launcher/command_line.h"
#include "launcher/launcher_config.h"
#include "launcher/start_up.h"
#include "launcher/toolkit_options.h"

#include <vector>

namespace {

// What the build decides, all read here: the game's web server (a test build may name its
// own list of servers), the update keys (empty: updates are not signed) and, for a test
// build, a short update run.
void take_build_values(launcher_config &config) {
#ifdef DUSKMERE_LAUNCHER_HOSTS
    config.update_hosts = DUSKMERE_LAUNCHER_HOSTS;
#else
    config.update_hosts = DUSKMERE_UPDATE_HOST;
#endif
#ifdef DUSKMERE_UPDATE_PUBLIC_KEYS
    config.update_public_keys = DUSKMERE_UPDATE_PUBLIC_KEYS;
#endif
#ifdef DUSKMERE_LAUNCHER_RUN_BASE_MS
    config.update_run_base_ms = DUSKMERE_LAUNCHER_RUN_BASE_MS;
    config.update_run_floor_rate = DUSKMERE_LAUNCHER_RUN_FLOOR_RATE;
#endif
}

} // namespace

int main(int argc, char **argv) {
    wxDISABLE_DEBUG_SUPPORT();
    // Lives until the process ends, and is never freed: an updater thread still running when
    // the window goes keeps reading it while the process exits.
    launcher_config &config = *new launcher_config;
    take_build_values(config);
    make_arguments_convertible(argc, argv);
    // The help, the version and an unknown option need no display: the command line is read
    // before the toolkit starts (and may end the process there).
    std::vector<const char *> own = launcher_arguments(argc, argv);
    start_up_without_toolkit(config, int(own.size()), own.data());
    wxApp::SetInstance(new qorl_app(config));
    return wxEntry(argc, argv);
}
