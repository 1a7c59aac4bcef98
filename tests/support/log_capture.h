// Test support: routes the library's reports into a file that a test can read.
// The file is opened at once, so descriptor counts taken afterwards already include it.
#pragma once

#include "client/debug_log.h"
#include "tests/support/files.h"

#include <optional>
#include <string>
#include <unistd.h>

// The log goes to a file of the capture's own, or to path (emptied first) where another
// process must read it, e.g. the parent of a forked child. level: the log level while the
// capture lasts (keep_level leaves it as it is); the previous one comes back with the
// destructor. text() can be read at any time; the file stays open until the capture ends.
class log_capture {
  public:
    static constexpr int keep_level = -1;

    explicit log_capture(int level = 3) : log_capture(std::string(), level) {}
    explicit log_capture(const std::string &path, int level = keep_level) : path_(path) {
        if (path_.empty()) {
            dir_.emplace("log-capture");
            path_ = *dir_ / "log.txt";
        }
        if (qorl_client_debug_logfile_is_open())
            qorl_client_debug_logfile_close();
        unlink(path_.c_str());
        qorl_client_set_debug_logfile_name(path_.c_str());
        saved_level_ = log_level;
        log_level = 1; // the opening trace line stays out of the file
        qorl_client_try_open_debug_logfile();
        log_level = level == keep_level ? saved_level_ : level;
    }
    ~log_capture() {
        if (qorl_client_debug_logfile_is_open())
            qorl_client_debug_logfile_close();
        qorl_client_set_debug_logfile_name(nullptr);
        log_level = saved_level_;
    }
    log_capture(const log_capture &) = delete;
    log_capture &operator=(const log_capture &) = delete;

    std::string text() const { return read_file(path_); }
    // How many places needle starts at (overlapping ones too).
    int count(const std::string &needle) const {
        const std::string t = text();
        int n = 0;
        for (size_t at = t.find(needle); at != std::string::npos; at = t.find(needle, at + 1))
            ++n;
        return n;
    }
    bool contains(const std::string &needle) const {
        return text().find(needle) != std::string::npos;
    }

  private:
    std::optional<scratch_dir> dir_;
    std::string path_;
    int32_t saved_level_ = 1;
};
