// Test support: the lock-contending process, driven a byte at a time through two pipes.
#include "tests/support/lock_prober.h"

#include "client/directories.h"
#include "tests/support/files.h"

#include <csignal>
#include <cstdio>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

lock_prober::lock_prober(const std::string &path) {
    // ask carries command bytes from the parent to the child, and answer carries the child's
    // one-byte replies back.
    int ask[2], answer[2];
    if (pipe(ask) != 0)
        return;
    if (pipe(answer) != 0) {
        close(ask[0]);
        close(ask[1]);
        return;
    }
    // Flushes stdio buffers so the child does not write the same buffered output a second time.
    fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        // Each byte read is one attempt; 'h' keeps what it got. End of input ends it.
        close(ask[1]);
        close(answer[0]);
        char c;
        while (read(ask[0], &c, 1) == 1) {
            // A successful 'h' keeps fd open for the child's lifetime. Any other byte releases the
            // lock at once.
            int fd = lock_file_acquire(path.c_str());
            char reply = fd >= 0 ? 'y' : 'n';
            if (fd >= 0 && c != 'h')
                lock_file_release(fd);
            if (write(answer[1], &reply, 1) != 1)
                _exit(1);
        }
        _exit(0);
    }
    // The parent closes the ends it does not use, so that closing ask_ later gives the child end
    // of input.
    close(ask[0]);
    close(answer[1]);
    ask_ = ask[1];
    answer_ = answer[0];
}

lock_prober::~lock_prober() {
    if (ask_ >= 0)
        close(ask_);
    if (answer_ >= 0)
        close(answer_);
    if (pid_ > 0) {
        // SIGKILL cannot be caught, so the process dies with any lock it holds; waitpid then reaps
        // it.
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

char lock_prober::try_lock() {
    return request('t');
}

char lock_prober::hold() {
    return request('h');
}

char lock_prober::request(char what) {
    if (ask_ < 0 || write(ask_, &what, 1) != 1)
        return '?';
    pollfd p{answer_, POLLIN, 0};
    char reply = '?';
    // If no reply arrives within 2000 ms, reply stays '?'.
    if (poll(&p, 1, 2000) == 1 && read(answer_, &reply, 1) != 1)
        reply = '?';
    return reply;
}

bool lock_prober::end() {
    if (ask_ >= 0)
        close(ask_);
    ask_ = -1;
    int status;
    // Closing ask_ ends the child's read loop. The exit is polled every 20 ms for up to 5000 ms,
    // and pid_ is kept on timeout so the destructor still kills the process.
    bool ended = wait_until([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, 5000);
    if (ended)
        pid_ = -1;
    return ended;
}
