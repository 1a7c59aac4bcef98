// What the boot sequence sees of the launcher window: its clock, its options flag, its lines.
#pragma once

#include <cstdint>

struct launcher_config;

// The launcher window implements this and the boot sequence drives the window through it
// alone, so the window may call the boot step without the two including each other.
class boot_window {
  public:
    launcher_config &config; // the launcher's, which the boot step and the updater run use
    int options_shown = 0;   // the options display is on; the boot waits while it is
    int32_t elapsed_ms = 0;  // 20 per tick

    // One tick of the window's animations, step_ms after the last: the boot step calls it
    // first on every tick, so the window side keeps its drawing to itself.
    virtual void animate(int32_t step_ms) = 0;
    // Sets both status lines from the options display, the mode and the updater's progress.
    virtual void update_status_texts() = 0;
    // Worker thread: hands percent (0..100) over to the GUI thread.
    virtual void report_progress(double percent) = 0;
    // The game cannot be started: shows upper and lower in the two status lines, then
    // closes the window after a few seconds or at once on a key.
    virtual void close_after_failure(const char *upper, const char *lower) = 0;

  protected:
    explicit boot_window(launcher_config &launcher) : config(launcher) {}
    ~boot_window() = default;
};
