// Test helper: a network and mount namespace of the test's own, with loopback up, host files
// of its choosing, packet filters, and listeners on any loopback address.
#pragma once

#include "net/address_lookup.h"
#include "tests/support/files.h"

#include <string>
#include <vector>

// Moves the calling thread (and whatever it starts from then on: threads, processes) into a
// new network and mount namespace; the destructor undoes the file replacements and goes
// back. Nothing done inside is seen by the rest of the machine.
class private_network {
  public:
    private_network();
    ~private_network();
    private_network(const private_network &) = delete;
    private_network &operator=(const private_network &) = delete;

    bool ok() const { return error_.empty(); }
    const std::string &error() const { return error_; }
    // Shows text in place of the file at path (/etc/hosts, /etc/resolv.conf, ...).
    bool replace_file(const std::string &path, const std::string &text);
    // Runs a command such as ip or iptables inside; true when it exits with 0 (else the
    // output goes to error()).
    bool run(const std::vector<std::string> &argv);

  private:
    scratch_dir dir_;
    std::vector<std::string> replaced_;
    int old_network_ = -1;
    int old_mounts_ = -1;
    std::string error_;
};

// A listening socket on a loopback address ("127.0.0.2", "::1") and port (0: the system
// picks); -1 on failure. *bound_port receives the port when not null.
int listen_on(const char *address, int port, int *bound_port = nullptr);
// Accepts one connection on listener, waiting at most timeout_ms; the descriptor or -1.
int accept_within(int listener, int timeout_ms);
// An address list made of literals, in the order given.
qorl_address_list literal_list(const std::vector<std::string> &addresses);
// The text of entry's address ("::1").
std::string address_text(const qorl_address &entry);
// A UDP socket on address, port 53, that takes the resolver's queries and never answers;
// -1 on failure.
int silent_resolver(const char *address);
