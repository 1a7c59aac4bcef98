// The launcher's splash window: picture, two status lines, progress bar, its clock and keys.
#include "launcher/launcher_window.h"

#include "client/debug_log.h"
#include "client/directories.h"
#include "client/fixed_text.h"
#include "launcher/boot_sequence.h"
#include "launcher/config_file.h"
#include "launcher/launcher_config.h"

#include <cstdio>
#include <cstdlib>

namespace {

// Each id must match both the event table and the timer or event built with it; id 2 belongs to no
// running timer, because only report_progress makes events with it.
constexpr int clock_timer_id = 1;
constexpr int progress_event_id = 2;
constexpr int farewell_timer_id = 3;
// 20 ms gives 50 boot steps per second.
constexpr int clock_interval_ms = 20;

// Key-down events report letters by their uppercase code, so 'b' and 'B' both arrive as 66.
enum : int { key_escape = 27, key_b = 66, key_q = 81 };

} // namespace

// clang-format off
wxBEGIN_EVENT_TABLE(launcher_mw, qorl_embedded_window)
    EVT_TIMER(clock_timer_id, launcher_mw::OnTimer)
    EVT_TIMER(progress_event_id, launcher_mw::on_progress_event)
    EVT_TIMER(farewell_timer_id, launcher_mw::on_farewell_over)
    EVT_KEY_DOWN(launcher_mw::on_key_down)
wxEND_EVENT_TABLE()
// clang-format on

launcher_mw::launcher_mw(launcher_config &config, wxWindow *parent, wxWindowID id,
                         const wxString &name, const wxPoint &position, const wxSize &size,
                         long style)
    : qorl_embedded_window(parent, id, name, position, size, style), boot_window(config),
      timer(this, clock_timer_id), farewell_timer(this, farewell_timer_id), failure_shown(0) {
    // wxST_NO_AUTORESIZE keeps both lines at their fixed 460 x 20 size when later labels are
    // longer or shorter.
    status_text = new wxStaticText(this, wxID_ANY, name, wxDefaultPosition, wxDefaultSize,
                                   wxST_NO_AUTORESIZE);
    info_text = new wxStaticText(this, wxID_ANY, name, wxDefaultPosition, wxDefaultSize,
                                 wxST_NO_AUTORESIZE);
    SetBackgroundColour(*wxBLACK);

    progress_bar = new qorl_progress_bar(this, wxID_ANY, "Downloader progress bar");
    progress_bar->set_empty_colour(32, 32, 32);
    progress_bar->set_filled_colour(128, 128, 128);
    progress_bar->set_position_and_size(10, 280, 460, 10);
    progress_bar->Show();

    status_text->SetSize(10, 260, 460, 20);
    info_text->SetSize(10, 240, 460, 20);

    // This is the member, not the global of the same name; it is set before the clock starts, so
    // OnTimer's guard passes from the first tick.
    constructed = 1;
    timer.Start(clock_interval_ms, wxTIMER_CONTINUOUS);
    // With the focus here, keys reach on_key_down directly and on_char_hook just passes them on.
    SetFocus();
}

launcher_mw::~launcher_mw() {
    // Stopping both timers first means no tick is delivered to a window that is partly destroyed.
    timer.Stop();
    farewell_timer.Stop();
}

void launcher_mw::redraw(bool) {
    Refresh(false);
}

void launcher_mw::draw_contents(qorl_bitmap *buffer) {
    // A 480 x 300 picture covers a 480 x 300 buffer and skips the clear; a 400 x 300 one leaves 80
    // columns that are first painted black.
    const bool covered = splash_bitmap != nullptr &&
                         splash_bitmap->GetWidth() >= buffer->GetWidth() &&
                         splash_bitmap->GetHeight() >= buffer->GetHeight();
    if (!covered) // nothing may stay stale where the picture does not reach
        buffer->Clear(pixel_colour{0, 0, 0});
    if (splash_bitmap != nullptr)
        buffer->DrawBitmap(*splash_bitmap, 0, 0);
}

void launcher_mw::animate(int32_t step_ms) {
    run_animations(step_ms);
}

void launcher_mw::update_status_texts() {
    // Without this return, the next progress event or key would overwrite the failure lines.
    if (failure_shown)
        return; // the failure stays readable until the window goes
    info_text->SetForegroundColour(*wxWHITE);
    status_text->SetForegroundColour(*wxWHITE);
    const bool beta = config.beta_mode != 0;
    if (options_shown) {
        fixed_text version;
        version.clear();
        version.append("Launcher Version: ");
        version.append(launcher_version_string);
        if (beta)
            version.append(" - beta test mode enabled");
        info_text->SetLabel(version.text);
        status_text->SetLabel(beta ? "Press 'escape' to continue, 'b' to leave BETA TEST mode."
                                   : "Press 'escape' to continue, 'b' to enter BETA TEST mode.");
        return;
    }
    info_text->SetLabel(beta ? "(beta test mode - press 'escape' for options)"
                             : "(press 'escape' for options)");
    const double percent = progress_bar->get_percent();
    // A stored 42.46 is shown as "Downloading - 42.5%"; at 0, the line says "Checking for
    // updates..." once an updater has started, and is empty before that.
    if (percent > 0) {
        char line[256];
        snprintf(line, sizeof line, "Downloading - %.1f%%", percent);
        status_text->SetLabel(line);
    } else if (config.updater_started) {
        status_text->SetLabel("Checking for updates...");
    } else {
        status_text->SetLabel("");
    }
}

void launcher_mw::report_progress(double percent) {
    // Only the bar's stored value is touched on the worker thread; the repaint waits for
    // on_progress_event on the GUI thread.
    progress_bar->store_percent(percent);
    // Built from the clock only because the toolkit wants a timer behind every timer event;
    // the id and the event object are this event's own.
    wxTimerEvent event(timer);
    event.SetId(progress_event_id);
    event.SetEventObject(this);
    // Each report queues its own event, and each event repaints only when the shown value changed.
    GetEventHandler()->AddPendingEvent(event); // the toolkit's thread-safe queue
}

void launcher_mw::on_progress_event(wxTimerEvent &) {
    progress_bar->redraw_if_changed();
    update_status_texts();
}

void launcher_mw::toggle_beta_mode() {
    // Any nonzero mode becomes 0, and 0 becomes 1; set_beta_mode also saves launcher.cfg.
    set_beta_mode(config, config.beta_mode == 0 ? 1 : 0);
    update_status_texts();
    // While updater_finished is clear, the new mode is only stored and shown, and no second run is
    // started.
    if (!config.updater_finished)
        return;                        // a run is going on: only the mode and the display change
    take_lock_and_start_updater(this); // when taken, the boot step's lock wait takes over
}

void launcher_mw::OnTimer(wxTimerEvent &) {
    if (!constructed) {
        if (log_level > 0)
            log_printf("launcher_mw::OnTimer() - constructor not finished?\n");
        return;
    }
    // Runs on every 20 ms tick until close_after_failure or close_launcher_window stops the clock.
    boot_step(this);
}

void launcher_mw::close_after_failure(const char *upper, const char *lower) {
    // The clock stops first, so no later boot step can replace the failure lines.
    timer.Stop();
    failure_shown = 1;
    info_text->SetForegroundColour(*wxWHITE);
    status_text->SetForegroundColour(*wxWHITE);
    info_text->SetLabel(upper);
    status_text->SetLabel(lower);
    farewell_timer.StartOnce(farewell_ms);
}

void launcher_mw::on_farewell_over(wxTimerEvent &) {
    close_launcher_window(this);
}

void launcher_mw::on_key_down(wxKeyEvent &event) {
    // Q is left out here, so it reaches the switch below and still exits with status 0.
    if (failure_shown && event.GetKeyCode() != key_q) {
        // Once close_launcher_window has run, the farewell timer is stopped, so a second key does
        // not destroy the frame again.
        if (farewell_timer.IsRunning()) // not closed already
            close_launcher_window(this);
        event.Skip();
        return;
    }
    switch (event.GetKeyCode()) {
    case key_escape:
        options_shown = !options_shown;
        update_status_texts();
        break;
    case key_b:
        toggle_beta_mode();
        break;
    case key_q:
        // Ends the process at once, without destroying the window or waiting for an updater
        // thread.
        exit(0);
    default:
        break;
    }
    event.Skip();
}

launcher_frame::launcher_frame(launcher_config &config, const wxString &title,
                               const wxPoint &position, const wxSize &size)
    : qorl_frame(nullptr, wxID_ANY, title, position, size,
                 wxCLIP_CHILDREN | wxWANTS_CHARS | wxFRAME_TOOL_WINDOW),
      mw(config, this, wxID_ANY, title, position, size, wxBORDER_NONE) {
    Bind(wxEVT_CHAR_HOOK, &launcher_frame::on_char_hook, this);
}

void launcher_frame::on_char_hook(wxKeyEvent &event) {
    // mw.on_key_down skips the event, so the focused child still sees the key after mw has handled
    // it.
    if (wxWindow::FindFocus() != &mw) {
        mw.on_key_down(event); // skips the event, so the focused child still sees the key
        return;
    }
    event.Skip(); // mw has the focus: its own key handler takes the key
}

launcher_frame::~launcher_frame() = default;

void close_launcher_window(launcher_mw *window) {
    // A frame's Destroy takes effect later in the toolkit's loop, so both timers are stopped first
    // to keep boot steps and the farewell from running in between.
    window->timer.Stop();
    window->farewell_timer.Stop();
    wxWindow *frame = window->GetParent();
    // A window without a parent is left in place.
    if (frame != nullptr)
        frame->Destroy();
}
