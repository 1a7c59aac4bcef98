// Start-up of the launcher with the toolkit: each OnInit stage in the order the launcher
// depends on.
#include "launcher/app.h"

#include "client/debug_log.h"
#include "client/directories.h"
#include "client/fixed_text.h"
#include "graphics/pixel_bitmap.h"
#include "launcher/boot_sequence.h"
#include "launcher/command_line.h"
#include "launcher/launcher_config.h"
#include "launcher/launcher_window.h"
#include "resources/splash_image.h"

#include <wx/display.h>
#include <wx/image.h>
#include <wx/mstream.h>

void convert_argument(const wxString &argument, fixed_text &destination) {
    wxScopedCharBuffer utf8 = argument.ToUTF8();
    convert_utf8_argument(utf8.data(), destination);
}

namespace {

void register_png_handler() {
    if (wxImage::FindHandler(wxBITMAP_TYPE_PNG) == nullptr)
        wxImage::AddHandler(new wxPNGHandler);
}

// The picture is compiled in; a picture that fails to decode leaves an empty bitmap and a
// black window.
void load_splash_image(launcher_mw &window) {
    wxMemoryInputStream stream(splash_png, splash_png_size);
    wxImage image(stream, wxBITMAP_TYPE_PNG);
    window.splash_bitmap = std::make_unique<qorl_bitmap>(image);
}

launcher_frame *create_launcher_window(launcher_config &config) {
    return new launcher_frame(config, "Duskmere Launcher", wxDefaultPosition, wxSize(480, 300));
}

// The display that shows the frame, or the first one when the toolkit cannot tell.
void measure_display(launcher_frame *frame) {
    int index = wxDisplay::GetFromWindow(frame);
    int32_t width = 0, height = 0;
    if (index == wxNOT_FOUND && wxDisplay::GetCount() > 0)
        index = 0;
    if (index != wxNOT_FOUND) {
        wxRect geometry = wxDisplay(unsigned(index)).GetGeometry();
        width = geometry.GetWidth();
        height = geometry.GetHeight();
    }
    set_screen_size(frame->mw, width, height);
}

void show_centred(launcher_frame *frame, wxApp *app) {
    const launcher_mw &mw = frame->mw;
    frame->Move((mw.screen_width - 480) / 2, (mw.screen_height - 300) / 2); // may be negative
    frame->Show(true);
    app->SetTopWindow(frame);
}

// The lock file's folders are made first; a lock held elsewhere is retried by the boot step.
void take_updater_lock(launcher_config &config) {
    qorl_recursive_mkdir(config.lock_path.text, 0700, nullptr);
    config.lock_fd = lock_file_acquire(config.lock_path.text);
    if (config.lock_fd < 0 && log_level > 1)
        log_printf("OnInit(), unable to get updater file lock.\n");
    skip_update_if_lock_unopenable(config, config.lock_fd);
}

void start_updater_if_locked(launcher_config &config, launcher_frame *frame) {
    if (config.lock_fd >= 0)
        start_updater_thread(&frame->mw);
}

} // namespace

void set_screen_size(launcher_mw &window, int32_t width, int32_t height) {
    if (width < 1) {
        if (log_level > 0)
            log_printf(
                "Error in OnInit(), got bogus screen/display xsize of %d.  Setting to 640.\n",
                int(width));
        width = 640;
    }
    if (height < 1) {
        if (log_level > 0)
            log_printf(
                "Error in OnInit(), got bogus screen/display ysize of %d.  Setting to 480.\n",
                int(height));
        height = 480;
    }
    if (log_level > 1)
        log_printf("OnInit(), got screen/display size of %d, %d.\n", int(width), int(height));
    window.screen_width = width;
    window.screen_height = height;
}

bool qorl_app::OnInit() {
    // Everything up to the command line ran before the toolkit (start_up_without_toolkit).
    register_png_handler();
    launcher_frame *frame = create_launcher_window(config);
    load_splash_image(frame->mw);
    measure_display(frame);
    show_centred(frame, this);
    take_updater_lock(config);
    start_updater_if_locked(config, frame);
    return true;
}

int qorl_app::OnExit() {
    if (log_level > 2)
        log_printf("--------------------------- LAUNCHER EXIT --------------------------\n");
    return 0;
}
