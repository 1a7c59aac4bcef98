// GTK's option parser run on the arguments in a short-lived child process, before the toolkit
// starts.
#include "launcher/toolkit_options.h"

#include <cerrno>
#include <algorithm>
#include <cstdint>
#include <string>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The few GLib and GTK calls needed, taken from the libraries the toolkit already loaded (the
// build has their libraries, not their headers).
using option_context_new_fn = void *(*)(const char *);
using context_flag_fn = void (*)(void *, int);
using set_main_group_fn = void (*)(void *, void *);
using context_parse_fn = int (*)(void *, int *, char ***, void **);
using get_option_group_fn = void *(*)(int);
using set_parse_hooks_fn = void (*)(void *, void *, void *);

template <typename F> F find(const char *name) {
    return reinterpret_cast<F>(dlsym(RTLD_DEFAULT, name));
}

// In the child: the toolkit's own parse (unknown options ignored, no help option) without
// its hooks, which would start the toolkit. Writes the index of every argument it leaves.
// A parse that fails leaves every argument, as it does at the toolkit's start.
[[noreturn]] void report_remaining(int argc, char **argv, int out) {
    auto context_new = find<option_context_new_fn>("g_option_context_new");
    auto ignore_unknown = find<context_flag_fn>("g_option_context_set_ignore_unknown_options");
    auto help_enabled = find<context_flag_fn>("g_option_context_set_help_enabled");
    auto set_main_group = find<set_main_group_fn>("g_option_context_set_main_group");
    auto parse = find<context_parse_fn>("g_option_context_parse");
    auto gtk_group = find<get_option_group_fn>("gtk_get_option_group");
    auto set_hooks = find<set_parse_hooks_fn>("g_option_group_set_parse_hooks");
    if (!context_new || !ignore_unknown || !help_enabled || !set_main_group || !parse ||
        !gtk_group || !set_hooks)
        _exit(1);
    std::vector<char *> copy(argv, argv + argc);
    copy.push_back(nullptr);
    void *context = context_new(nullptr);
    ignore_unknown(context, 1);
    help_enabled(context, 0);
    void *group = gtk_group(0);
    set_hooks(group, nullptr, nullptr);
    set_main_group(context, group);
    int count = argc;
    char **parsed = copy.data();
    void *error = nullptr;
    if (!parse(context, &count, &parsed, &error))
        _exit(1);
    std::vector<int32_t> indexes;
    for (int i = 0, next = 0; i < count; ++i) {
        while (next < argc && argv[next] != parsed[i]) // the parse keeps the order
            ++next;
        if (next == argc)
            _exit(1);
        indexes.push_back(next++);
    }
    const char *bytes = reinterpret_cast<const char *>(indexes.data());
    size_t left = indexes.size() * sizeof(int32_t);
    while (left > 0) {
        ssize_t n = write(out, bytes, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            _exit(1);
        bytes += n;
        left -= size_t(n);
    }
    _exit(0);
}

// The indexes the child reported, when it ended well and they make sense.
bool read_remaining(int in, pid_t child, int argc, std::vector<int32_t> &indexes) {
    std::string bytes;
    char buffer[4096];
    for (;;) {
        ssize_t n = read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        bytes.append(buffer, size_t(n));
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || bytes.size() % sizeof(int32_t) != 0)
        return false;
    indexes.resize(bytes.size() / sizeof(int32_t));
    std::copy(bytes.begin(), bytes.end(), reinterpret_cast<char *>(indexes.data()));
    int32_t previous = -1;
    for (int32_t index : indexes) {
        if (index <= previous || index >= argc)
            return false;
        previous = index;
    }
    return indexes.empty() || indexes[0] == 0;
}

} // namespace

std::vector<const char *> launcher_arguments(int argc, char **argv) {
    std::vector<const char *> all(argv, argv + argc);
    // A child process, because the parse also stores the options' values in the toolkit, which
    // must see them only at its own start, in its own order.
    int fds[2];
    if (argc < 2 || pipe2(fds, O_CLOEXEC) != 0)
        return all;
    pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        report_remaining(argc, argv, fds[1]);
    }
    close(fds[1]);
    std::vector<int32_t> indexes;
    bool reported = child > 0 && read_remaining(fds[0], child, argc, indexes);
    close(fds[0]);
    if (!reported)
        return all;
    std::vector<const char *> own;
    for (int32_t index : indexes)
        own.push_back(argv[index]);
    return own;
}
