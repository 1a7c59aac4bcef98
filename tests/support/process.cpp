// Test support: fork/exec with output capture and bounded waits.
#include "tests/support/process.h"

#include "tests/support/files.h"
#include "util/monotonic_clock.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

// Keeps each inherited entry unless an extra entry names the same variable, either as "NAME=value"
// (a replacement) or as a bare "NAME" (a removal). Example: extra {"HOME=/x", "LANG"} drops the
// inherited HOME and LANG and appends only HOME=/x. Extras follow the inherited entries in their
// given order.
std::vector<std::string> merged_environment(const std::vector<std::string> &extra) {
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const std::string &x : extra)
            if (x.substr(0, x.find('=')) == name || x == name)
                replaced = true;
        if (!replaced)
            env.push_back(entry);
    }
    for (const std::string &x : extra)
        if (x.find('=') != std::string::npos) // "NAME" alone removes the variable
            env.push_back(x);
    return env;
}

// In the child: no leak checks (toolkit libraries leak by design), then exec.
[[noreturn]] void exec_child(const std::vector<std::string> &argv,
                             const std::vector<std::string> &extra_env) {
    std::vector<std::string> env = merged_environment(extra_env);
    std::vector<char *> envp;
    for (std::string &e : env) {
        // Only an ASAN_OPTIONS that is already present gets detect_leaks=0; none is added when it
        // is absent. The change comes before data() is taken, because envp points into env until
        // execve.
        if (e.rfind("ASAN_OPTIONS=", 0) == 0)
            e += ":detect_leaks=0";
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    // execve does no PATH search, so argv[0] must be a path. Exit code 127 tells the parent that
    // exec itself failed.
    execve(args[0], args.data(), envp.data());
    _exit(127);
}

void decode_status(int status, int *exit_code, int *sig) {
    // A null pointer skips that output. exit_code is -1 unless the process exited normally, and
    // sig is 0 unless a signal ended it.
    if (exit_code)
        *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (sig)
        *sig = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

} // namespace

process_result run_process(const std::vector<std::string> &argv,
                           const std::vector<std::string> &extra_env, int timeout_ms) {
    process_result result;
    int pipefd[2];
    // O_CLOEXEC keeps this pipe out of other children; the descriptors dup2 makes for fds 1 and 2
    // lack the flag, so only those copies survive exec. When pipe fails, a default result with
    // exit_code -1 comes back and nothing runs.
    if (pipe2(pipefd, O_CLOEXEC) != 0)
        return result;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(pipefd[1], 1);
        dup2(pipefd[1], 2);
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        exec_child(argv, extra_env);
    }
    // The parent closes its write end so that read sees EOF once the child, and anything it
    // started that holds the pipe, has closed it.
    close(pipefd[1]);
    const int64_t deadline = monotonic_ms() + timeout_ms;
    char buffer[4096];
    for (;;) {
        const int64_t left = deadline - monotonic_ms();
        if (left <= 0) {
            result.timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
        pollfd p{pipefd[0], POLLIN, 0};
        // The poll timeout is the time left, so a silent child is noticed at the deadline. A zero
        // result loops back to the deadline check, which kills the child.
        int r = poll(&p, 1, int(left));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            continue;
        ssize_t n = read(pipefd[0], buffer, sizeof buffer);
        // Zero is EOF and a negative value is a read error; either one ends the capture.
        if (n <= 0)
            break;
        result.output.append(buffer, size_t(n));
    }
    close(pipefd[0]);
    int status = 0;
    // After EOF the process may still run briefly (or hold no pipe): bound that wait too.
    for (;;) {
        pid_t w = waitpid(pid, &status, WNOHANG);
        if (w == pid)
            break;
        // The reap may take at most 5 s past the deadline. When the capture already timed out, the
        // kill happens at once. Otherwise it checks every 10 ms.
        if (monotonic_ms() > deadline + 5000 || result.timed_out) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            result.timed_out = true;
            break;
        }
        sleep_milliseconds(10);
    }
    decode_status(status, &result.exit_code, &result.signal);
    return result;
}

background_process::background_process(const std::vector<std::string> &argv,
                                       const std::vector<std::string> &extra_env,
                                       const std::string &output_path) {
    // The child opens output_path for appending, so a reused path collects earlier output; if the
    // file cannot be opened, the child keeps the parent's stdout and stderr. stdin is always
    // /dev/null.
    pid_ = fork();
    if (pid_ == 0) {
        int out = open(output_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (out >= 0) {
            dup2(out, 1);
            dup2(out, 2);
        }
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        exec_child(argv, extra_env);
    }
}

background_process::~background_process() {
    kill_now();
}

void background_process::kill_now(int sig) {
    // pid_ -1 means there is nothing left to reap. The blocking waitpid leaves no zombie, and the
    // destructor always ends here with signal 9.
    if (pid_ > 0) {
        kill(pid_, sig);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
}

// Checks with WNOHANG every 10 ms. On success it clears pid_, so kill_now and the destructor never
// signal a pid that may since be reused. Returns false at once when the process was already
// reaped.
bool background_process::wait(int timeout_ms, int *exit_code, int *sig) {
    if (pid_ <= 0)
        return false;
    const int64_t deadline = monotonic_ms() + timeout_ms;
    for (;;) {
        int status = 0;
        pid_t w = waitpid(pid_, &status, WNOHANG);
        if (w == pid_) {
            decode_status(status, exit_code, sig);
            pid_ = -1;
            return true;
        }
        if (monotonic_ms() >= deadline)
            return false;
        sleep_milliseconds(10);
    }
}

std::string launcher_path() {
    return DUSKMERE_LAUNCHER;
}

int run_in_child(const std::function<int()> &body, int timeout_ms) {
    // Flushing before fork keeps buffered output from being written twice, once by each process.
    // The child flushes again because _exit skips stdio's flush.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        int code = body();
        fflush(nullptr);
        _exit(code);
    }
    int status = 0;
    // A child still running at timeout_ms is killed, reaped and reported as -1; a child ended by a
    // signal also gives -1.
    bool ended = wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeout_ms);
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
