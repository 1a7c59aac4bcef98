// The launcher's splash window: picture, two status lines, progress bar, its clock and keys.
#pragma once

#include "graphics/widgets.h"
#include "launcher/boot_window.h"

#include <cstdint>
#include <memory>

#include <wx/stattext.h>
#include <wx/timer.h>

struct launcher_config;

// The window content. Everything here runs on the GUI thread except report_progress.
class launcher_mw : public qorl_embedded_window, public boot_window {
  public:
    // Builds the status lines and the progress bar, sets `constructed` and starts the 20 ms
    // clock (timer id 1), then takes the keyboard focus. name: the window name (the title).
    // config: the launcher's, for the boot step and the status lines.
    launcher_mw(launcher_config &config, wxWindow *parent, wxWindowID id, const wxString &name,
                const wxPoint &position, const wxSize &size, long style);
    ~launcher_mw() override;

    // A full repaint without erasing; resized is ignored.
    void redraw(bool resized) override;
    // Paints the splash picture (black where there is none).
    void draw_contents(qorl_bitmap *buffer) override;

    // Advances the animated widgets (run_animations).
    void animate(int32_t step_ms) override;
    // Sets both lines from options_shown, beta_mode, the progress and updater_started.
    void update_status_texts() override;
    // Worker thread: stores percent (0..100) in the bar and queues a timer event with id 2
    // on this window; nothing else is touched off the GUI thread.
    void report_progress(double percent) override;
    // The B key: flips beta_mode (saving launcher.cfg), refreshes the lines and, when the last
    // updater run has finished, takes the lock again and starts a new run.
    void toggle_beta_mode();

    // Timer id 1: the boot step, once construction has finished.
    void OnTimer(wxTimerEvent &event);
    // Timer id 2, queued by report_progress: repaint the bar if needed, refresh the lines.
    void on_progress_event(wxTimerEvent &event);
    // Escape flips the options display, B toggles beta mode, Q exits with status 0. While a
    // failure is shown, Q still exits and any other key closes the window.
    void on_key_down(wxKeyEvent &event);

    // The game cannot be started: stops the clock, shows upper and lower in the two status
    // lines and closes the window after farewell_ms, or at once on a key.
    void close_after_failure(const char *upper, const char *lower) override;
    // Timer id 3: the farewell is over.
    void on_farewell_over(wxTimerEvent &event);
    static constexpr int farewell_ms = 5000;

    // config, options_shown and elapsed_ms (20 per tick) come from boot_window.
    int constructed = 0;                        // construction has finished
    std::unique_ptr<qorl_bitmap> splash_bitmap; // the picture; none: a black window
    int32_t screen_width = 0;                   // of the display that shows the window
    int32_t screen_height = 0;
    wxTimer timer;                   // the 20 ms clock
    wxStaticText *status_text;       // lower line, (10, 260) 460 x 20
    wxStaticText *info_text;         // upper line, (10, 240) 460 x 20
    qorl_progress_bar *progress_bar; // (10, 280) 460 x 10, a child window
    wxTimer farewell_timer;          // one shot, runs while a failure is shown
    int failure_shown;               // the status lines hold a failure; the window closes soon

  private:
    wxDECLARE_EVENT_TABLE();
};

// The top-level window; its content is a member, so it goes when the frame goes.
class launcher_frame : public qorl_frame {
  public:
    // A 480 x 300 tool window (position as given, normally the default) titled title.
    launcher_frame(launcher_config &config, const wxString &title, const wxPoint &position,
                   const wxSize &size);
    ~launcher_frame() override;

    // Every key comes here before the focused child sees it. A click gives the keyboard
    // focus to the child under the pointer (the progress bar takes it), so keys that would
    // not reach mw are handed to it here: Escape, B and Q work whatever was clicked.
    void on_char_hook(wxKeyEvent &event);

    launcher_mw mw;
};

// Destroys the launcher window (its frame); the toolkit's main loop ends once it is gone.
// The clock is stopped first so no further boot step runs in between.
void close_launcher_window(launcher_mw *window);
