// Brings up the toolkit and a scratch configuration directory for the in-process launcher tests.
#include "tests/launcher/window_env.h"

#include "client/config_dir.h"
#include "client/debug_log.h"
#include "client/directories.h"
#include "launcher/boot_sequence.h"
#include "launcher/config_file.h"
#include "tests/support/files.h"
#include "tests/support/lock_prober.h"
#include "tests/support/wx_test_env.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <unistd.h>

#include <wx/app.h>

// Sets up, once per test program, a debug log, a scratch HOME with the launcher's configuration
// directory, and a shared launcher_config whose paths point into that directory, then starts the
// toolkit. The helpers then let each test read only the log written since its last look, pump
// toolkit events, and open and dispose of launcher windows. reset_launcher_state returns the
// shared config to its start-up values between tests and waits for any updater run a test started,
// so a run's lock and flags never leak into the next test. Tests must call reset_launcher_state
// before opening a window and again after disposing of it, as window_test's fixture does.
const char window_test_log_path[] = "/tmp/launcher_window_test_log.txt";

namespace {

// Owns the scratch folder that HOME points at; it is released in TearDown after the toolkit stops.
std::unique_ptr<scratch_dir> home;
// The one configuration every window of the test program shares; tests change its fields directly.
launcher_config config;

class window_environment : public ::testing::Environment {
  public:
    void SetUp() override {
        qorl_client_set_debug_logfile_name(window_test_log_path);
        log_level = 3; // every entry the launcher can write
        home = std::make_unique<scratch_dir>("launcher-home");
        // HOME has to point at the scratch folder before the configuration directory is set up, so
        // that directory lands inside it.
        setenv("HOME", home->path().c_str(), 1);
        ASSERT_TRUE(qorl_client_set_up_config_directory("Duskmere"));
        std::string dir = config_directory();
        config.update_hosts = "updates.duskmere.example"; // the build's default
        config.manifest_path.assign((dir + "/executables/update_manifest.lst").c_str());
        config.executables_dir.assign((dir + "/executables").c_str());
        config.boot_name_path.assign((dir + "/bootname.txt").c_str());
        config.lock_path.assign((dir + "/executables/lock.tmp").c_str());
        // Makes the executables folder that the manifest, the images and the lock file live in,
        // before any test tries to take the lock.
        ASSERT_TRUE(qorl_recursive_mkdir(config.lock_path.text, 0700, nullptr));

        start_test_toolkit("launcher_window_test");
    }
    void TearDown() override {
        // The toolkit stops before the scratch folder goes, the reverse of the order SetUp used.
        stop_test_toolkit();
        home.reset();
    }
};

::testing::Environment *const environment =
    ::testing::AddGlobalTestEnvironment(new window_environment);

// Reads the log from where it last stopped, so each fresh() returns only new entries.
file_tail log_file(window_test_log_path);

} // namespace

std::string new_log_text() {
    return log_file.fresh();
}

bool pump_events_until(const std::function<bool()> &done, int timeout_ms) {
    return pump_test_toolkit_until(done, timeout_ms, true);
}

std::string config_directory() {
    return get_config_directory();
}

launcher_config &test_config() {
    return config;
}

void reset_launcher_state() {
    // A run that was started owns the lock and gives it back itself: wait up to 15 s for it to
    // finish, then up to 3 s for the lock to become free. Only a lock that a test took without a
    // run is released here.
    if (config.updater_started) {
        EXPECT_TRUE(wait_until([] { return config.updater_finished.load() != 0; }, 15000));
        EXPECT_TRUE(wait_until([] { return lock_is_free(config.lock_path.text); }, 3000));
    } else if (config.lock_fd >= 0) {
        lock_file_release(config.lock_fd);
    }
    config.lock_fd = -1;
    config.updater_started = 0;
    config.updater_finished = 0;
    // Beta mode goes back to off through set_beta_mode rather than a plain store, so whatever else
    // set_beta_mode updates stays in line with the flag.
    if (config.beta_mode != 0)
        set_beta_mode(config, 0);
    // Drops the log this test wrote, so the next test sees only its own entries.
    new_log_text();
}

launcher_frame *open_launcher_window() {
    launcher_frame *frame =
        new launcher_frame(config, "Duskmere Launcher", wxDefaultPosition, wxSize(480, 300));
    // With the frame's timer stopped, nothing happens on its own; each test drives the window
    // directly.
    frame->mw.timer.Stop();
    return frame;
}

bool window_closed(const launcher_frame *frame) {
    // Destroy on a top-level frame may only queue it for deletion, so the pending-delete list is
    // checked first. A frame that is neither pending nor among the top-level windows has already
    // been deleted.
    for (wxObject *pending : wxPendingDelete)
        if (pending == frame)
            return true;
    for (wxWindow *window : wxTopLevelWindows)
        if (window == frame)
            return false;
    return true;
}

void dispose_window(launcher_frame *frame) {
    if (!window_closed(frame))
        frame->Destroy();
    // Idle processing carries out the queued deletion before the next test opens a new window.
    wxTheApp->ProcessIdle();
}

bool lock_is_free(const char *path) {
    // Another process probes the lock; 'y' is its answer when it could take the lock.
    return lock_prober(path).try_lock() == 'y';
}
