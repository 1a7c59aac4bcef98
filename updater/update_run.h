// One update run: what the driver decides once (hosts, deadline, keys, paths, verbosity, where
// lines go) and hands to the list fetch, the signature check, the plan, the engine and every
// file or patch fetch.
#pragma once

#include "http/http_run.h"
#include "updater/update_signature.h"

#include <cstdint>

// Where a run's files are, on the server and on the disk. Not owned: they outlive the run.
struct update_run_paths {
    const char *remote_directory;      // the server's folder of the list and the files
    const char *remote_manifest_name;  // the server's list, in remote_directory
    const char *local_manifest_path;   // the list of installed files
    const char *destination_directory; // where the files are installed
    const char *temp_file;             // where downloads land first
};

// Use: construct with the host list and the paths; set the keys, the deadline (net), the
// message sink (net) and verbose; pass it down. One thread only.
class update_run {
  public:
    update_run(const char *hosts, const update_run_paths &run_paths);
    update_run(const update_run &) = delete;
    update_run &operator=(const update_run &) = delete;

    // The built-in key list (parse_update_keys): null or empty leaves lists unsigned. 1 when
    // the keys are usable (or none are given), 0 when the text holds no usable key.
    int set_keys(const char *text);
    // 1 when the server's list is used only once one of the keys signed it.
    int signed_lists() const { return key_count > 0 ? 1 : 0; }
    // Says line through the run's sink.
    void say(const char *line) const { net.say(line); }

    http_run net; // the hosts, the host that served, the deadline and the sink
    update_run_paths paths;
    update_key keys[max_update_keys];
    int32_t key_count;
    int verbose; // non-zero: the optional lines as well
};
