// The boot step in-process, its clock driven by hand and the image start recorded instead of run.
#include "client/directories.h"
#include "launcher/boot_sequence.h"

#include "http/http_downloader.h"
#include "tests/launcher/window_env.h"
#include "tests/support/files.h"
#include "tests/support/lock_prober.h"
#include "updater/file_manifest.h"
#include "util/monotonic_clock.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

struct exec_call {
    std::string path;
    std::vector<std::string> argv;
    std::string crash_file; // bootname.txt as it was when the start was tried
};
std::vector<exec_call> exec_calls;

// Stands in for the image start: records it and fails, as a missing image would.
void record_exec(const char *path, char *const argv[]) {
    exec_call call;
    call.path = path;
    for (int i = 0; argv[i] != nullptr; i++)
        call.argv.push_back(argv[i]);
    call.crash_file = read_file(test_config().boot_name_path.text);
    exec_calls.push_back(call);
}

class boot_step_test : public ::testing::Test {
  protected:
    void SetUp() override {
        reset_launcher_state();
        exec_calls.clear();
        test_config().boot_exec_function = record_exec;
        unlink(test_config().boot_name_path.text);
        unlink(test_config().manifest_path.text);
        frame = open_launcher_window();
    }
    void TearDown() override {
        dispose_window(frame);
        test_config().boot_exec_function = qorl_boot_exec;
        reset_launcher_state();
    }
    // Installs images of these names and lists them in the local manifest.
    void install(const std::vector<std::string> &names) {
        tavu_file_manifest manifest;
        for (const std::string &name : names) {
            ASSERT_TRUE(write_file(std::string(test_config().executables_dir.text) + "/" + name,
                                   "#!/bin/sh\nexit 0\n"));
            manifest_entry record{const_cast<char *>(name.c_str()),
                                  const_cast<char *>("0123456789abcdef"), 18, nullptr};
            ASSERT_TRUE(manifest.update_entry(&record));
        }
        ASSERT_TRUE(manifest.save_file(test_config().manifest_path.text));
    }
    // The state in which only the clock and the options display hold the boot.
    void updater_done() {
        test_config().lock_fd = lock_file_acquire(test_config().lock_path.text);
        ASSERT_GE(test_config().lock_fd, 0);
        test_config().updater_finished = 1;
    }
    // Ticks as the clock would give them; the clock stops once a failure is shown.
    void ticks(int count) {
        for (int i = 0; i < count && !window_closed(frame) && !frame->mw.failure_shown; i++) {
            before_last_tick = monotonic_ms();
            boot_step(&frame->mw);
        }
    }
    std::string info() { return frame->mw.info_text->GetLabel().ToStdString(); }
    std::string status() { return frame->mw.status_text->GetLabel().ToStdString(); }

    launcher_frame *frame = nullptr;
    // When the last tick began: a failure it showed was shown no earlier.
    int64_t before_last_tick = 0;
};

TEST_F(boot_step_test, boot_comes_on_the_fifty_first_tick_and_records_the_name_first) {
    install({"korvix_105"});
    updater_done();
    ticks(50);
    EXPECT_TRUE(exec_calls.empty()) << "booted after " << frame->mw.elapsed_ms << " ms";
    ticks(1);
    ASSERT_EQ(exec_calls.size(), 1u);
    EXPECT_EQ(exec_calls[0].path, std::string(test_config().executables_dir.text) + "/korvix_105");
    EXPECT_EQ(exec_calls[0].argv, (std::vector<std::string>{"korvix_105", "-l", "1.095-gtk-rc4"}));
    EXPECT_EQ(exec_calls[0].crash_file, "korvix_105\n");
    // The start failed: the window shows the failure on its way out, and no tick runs again.
    EXPECT_TRUE(frame->mw.failure_shown);
    EXPECT_FALSE(frame->mw.timer.IsRunning());
    const std::string log = new_log_text();
    EXPECT_NE(log.find("Boot exec for filename '" +
                       std::string(test_config().executables_dir.text) +
                       "/korvix_105' failed.\nTrying next in line.\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Sorry, no valid executables found - cannot start game.\n"),
              std::string::npos);
}

// A local manifest's names pass the rule the server's names pass: a file reached through
// "..", a second spelling or one of the launcher's own files is never started, even when
// something is there to start, and the log says which entry was dropped.
TEST_F(boot_step_test, names_the_updater_would_refuse_are_never_started) {
    struct row {
        std::string name;
        const char *why;
    };
    const row rows[] = {
        {"sub/../../victim", "unsafe file name"},
        {"../victim", "unsafe file name"},
        {"sub//victim", "unsafe file name"},
        {"./korvix_105", "unsafe file name"},
        {"lock.tmp", "unsafe file name"},
        {"odd\x01name", "control characters in the file name"},
    };
    install({"korvix_105"});
    const std::string exe = test_config().executables_dir.text;
    ASSERT_TRUE(qorl_recursive_mkdir((exe + "/sub/").c_str(), 0700, nullptr));
    ASSERT_TRUE(write_file(config_directory() + "/victim", "#!/bin/sh\nexit 0\n"));
    ASSERT_TRUE(write_file(exe + "/sub/victim", "#!/bin/sh\nexit 0\n"));
    ASSERT_TRUE(write_file(exe + "/odd\x01name", "#!/bin/sh\nexit 0\n"));
    std::string lines = read_file(test_config().manifest_path.text);
    for (const row &r : rows)
        lines += "0123456789abcdef 18 " + r.name + "\n";
    ASSERT_TRUE(write_file(test_config().manifest_path.text, lines));
    updater_done();
    ticks(51);
    ASSERT_EQ(exec_calls.size(), 1u);
    EXPECT_EQ(exec_calls[0].path, exe + "/korvix_105");
    const std::string log = new_log_text();
    for (const row &r : rows) {
        const std::string shown = r.name == "odd\x01name" ? "odd?name" : r.name;
        EXPECT_NE(log.find("Dropping '" + shown + "' from the local manifest - " + r.why + ".\n"),
                  std::string::npos)
            << log;
    }
}

TEST_F(boot_step_test, options_display_and_a_running_update_hold_the_boot) {
    install({"korvix_105"});
    updater_done();
    test_config().updater_finished = 0;
    ticks(100);
    EXPECT_TRUE(exec_calls.empty()) << "booted while the updater was still running";
    test_config().updater_finished = 1;
    frame->mw.options_shown = 1;
    ticks(200);
    EXPECT_TRUE(exec_calls.empty()) << "booted while the options were shown";
    frame->mw.options_shown = 0;
    ticks(1);
    EXPECT_EQ(exec_calls.size(), 1u);
}

TEST_F(boot_step_test, every_candidate_is_tried_in_turn_after_a_failed_start) {
    install({"korvix_099", "korvix_110", "korvix_105"});
    updater_done();
    ticks(51);
    ASSERT_EQ(exec_calls.size(), 3u);
    EXPECT_EQ(exec_calls[0].argv[0], "korvix_110");
    EXPECT_EQ(exec_calls[1].argv[0], "korvix_105");
    EXPECT_EQ(exec_calls[1].crash_file, "korvix_105\n");
    EXPECT_EQ(exec_calls[2].argv[0], "korvix_099");
    // A second list is built afresh, not appended to the first.
    EXPECT_EQ(build_boot_candidates(test_config()), 3);
    EXPECT_EQ(build_boot_candidates(test_config()), 3);
}

TEST_F(boot_step_test, no_images_gives_the_message_and_closes_the_window) {
    updater_done();
    ticks(51);
    EXPECT_TRUE(exec_calls.empty());
    EXPECT_TRUE(frame->mw.failure_shown);
    EXPECT_NE(new_log_text().find("\nSorry, no executables found - cannot start game.\n"
                                  "This launcher will attempt to download one if you restart "
                                  "it.\n"
                                  "If this message continues to occur, please notify the game "
                                  "admin.\n\n"),
              std::string::npos);
}

TEST_F(boot_step_test, lock_held_elsewhere_gives_up_after_three_seconds_of_ticks) {
    install({"korvix_105"});
    lock_prober other(test_config().lock_path.text);
    ASSERT_EQ(other.hold(), 'y');
    ticks(150);
    EXPECT_FALSE(frame->mw.failure_shown) << "gave up at " << frame->mw.elapsed_ms << " ms";
    EXPECT_EQ(test_config().updater_started.load(), 0);
    ticks(1);
    EXPECT_TRUE(frame->mw.failure_shown);
    EXPECT_TRUE(exec_calls.empty());
    EXPECT_NE(new_log_text().find(
                  "\nSorry, it looks like there's another version of the launcher downloading\n"
                  "updates right now.  Please try again when it's finished.\n\n"),
              std::string::npos);
}

// Each way the boot gives up: a short form of the logged reason in the two status lines, then
// the window closes by itself after five seconds, or at once on any key but Q.
TEST_F(boot_step_test, a_failure_stays_in_the_window_for_five_seconds_or_until_a_key) {
    struct failure {
        const char *name;
        std::vector<std::string> images; // installed, all failing to start
        bool lock_held_elsewhere;
        const char *info, *status;
        int unreachable = 0; // how the update run failed to reach any host (0: it did)
    };
    const failure failures[] = {
        {"another launcher holds the lock",
         {"korvix_105"},
         true,
         "Another launcher is updating right now.",
         "Please try again when it has finished."},
        {"no images",
         {},
         false,
         "No game client found, cannot start the game.",
         "Restart the launcher to download one."},
        {"no images, and no server reached",
         {},
         false,
         "Cannot reach the update server",
         "The proxy did not let the launcher through.",
         download_proxy_refused},
        {"no images, the server's name not looked up in time",
         {},
         false,
         "Cannot reach the update server",
         "The name look-up did not answer.",
         download_lookup_silent},
        {"images, and no server reached",
         {"korvix_105", "korvix_099"},
         false,
         "No game client would start, cannot start the game.",
         "If this keeps happening, tell the game admin.",
         download_not_connected},
        {"no image would start",
         {"korvix_105", "korvix_099"},
         false,
         "No game client would start, cannot start the game.",
         "If this keeps happening, tell the game admin."},
    };
    for (const failure &f : failures) {
        for (bool key : {false, true}) {
            SCOPED_TRACE(std::string(f.name) + (key ? ", a key" : ", no key"));
            TearDown();
            SetUp();
            install(f.images);
            std::unique_ptr<lock_prober> other;
            if (f.lock_held_elsewhere) {
                other = std::make_unique<lock_prober>(test_config().lock_path.text);
                ASSERT_EQ(other->hold(), 'y');
            } else {
                updater_done();
            }
            test_config().update_unreachable = f.unreachable;
            frame->Show();
            ticks(200);
            ASSERT_TRUE(frame->mw.failure_shown);
            const auto shown = before_last_tick;
            EXPECT_EQ(info(), f.info);
            EXPECT_EQ(status(), f.status);
            // Nothing the launcher does meanwhile writes over them.
            frame->mw.update_status_texts();
            EXPECT_EQ(status(), f.status);

            if (key) {
                wxKeyEvent event(wxEVT_KEY_DOWN);
                event.m_keyCode = 'X';
                event.SetEventObject(&frame->mw);
                frame->mw.GetEventHandler()->ProcessEvent(event);
                EXPECT_TRUE(window_closed(frame));
                continue;
            }
            // On a busy machine the test goes on late; the five seconds still count from the
            // moment the failure was shown, and lateness can only make the close seem later.
            sleep_milliseconds(800);
            EXPECT_TRUE(pump_events_until([&] { return window_closed(frame); }, 20000));
            const int64_t shown_ms = monotonic_ms() - shown;
            EXPECT_GE(shown_ms, 4900) << "closed before five seconds";
        }
    }
}

// The lock comes free: the run starts late, and its end gives the lock back.
TEST_F(boot_step_test, lock_freed_later_starts_the_update_on_the_next_tick) {
    {
        lock_prober other(test_config().lock_path.text);
        ASSERT_EQ(other.hold(), 'y');
        ticks(10);
        EXPECT_EQ(test_config().lock_fd.load(), -1);
    }
    ticks(1);
    EXPECT_GE(test_config().lock_fd.load(), 0);
    EXPECT_EQ(test_config().updater_started.load(), 1);
    EXPECT_NE(new_log_text().find("OnTimer(), late start of updater thread.\n"), std::string::npos);
    ASSERT_TRUE(wait_until([] { return test_config().updater_finished.load() != 0; }, 15000));
    // A run counts as finished only once its lock is given back: B may take it again then.
    EXPECT_TRUE(lock_is_free(test_config().lock_path.text))
        << "the finished run kept the updater lock";
}

} // namespace
