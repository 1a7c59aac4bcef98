// One update run: its hosts, deadline, keys, paths and lines, made once and passed down.
#include "updater/update_run.h"

update_run::update_run(const char *hosts, const update_run_paths &run_paths)
    : net(hosts), paths(run_paths), keys(), key_count(0), verbose(0) {}

int update_run::set_keys(const char *text) {
    key_count = 0;
    if (text == nullptr || text[0] == '\0')
        return 1;
    const int32_t count = parse_update_keys(text, keys, max_update_keys);
    if (count <= 0)
        return 0;
    key_count = count;
    return 1;
}
