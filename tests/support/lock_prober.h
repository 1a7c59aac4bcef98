// Test support: a second process that contends for a lock file on command.
#pragma once

#include <string>
#include <sys/types.h>

// Each call is one attempt by the other process, answered 'y' (it got the lock) or 'n',
// or '?' when no answer came within two seconds (the lock call blocked).
class lock_prober {
  public:
    explicit lock_prober(const std::string &path);
    ~lock_prober(); // kills the process, so a held lock goes with it
    lock_prober(const lock_prober &) = delete;
    lock_prober &operator=(const lock_prober &) = delete;

    // Takes the lock and gives it back at once.
    char try_lock();
    // Takes the lock and keeps it while the process lives.
    char hold();
    // Ends the process without releasing anything; true when it ended within 5 s.
    bool end();

  private:
    char request(char what);

    pid_t pid_ = -1;
    int ask_ = -1, answer_ = -1;
};
