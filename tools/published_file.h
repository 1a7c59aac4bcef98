// Files the publisher puts on the web server: each goes through a side file, so the server
// never serves half of one and a power loss never leaves half of one listed.
#pragma once

#include "client/durable_file.h"

#include <string>
#include <sys/stat.h>

// Starts path's replacement in "<path>.publishing", readable by all whatever the umask.
// Returns true with out ready for writing, false with nothing open.
inline bool begin_published_file(durable_file *out, const std::string &path) {
    const std::string side = path + ".publishing";
    if (!out->begin(path.c_str(), side.c_str(), 0644))
        return false;
    if (fchmod(out->descriptor(), 0644) != 0) {
        out->abandon();
        return false;
    }
    return true;
}
