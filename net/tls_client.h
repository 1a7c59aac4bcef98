// Verified TLS client: the verifying context, per-host sessions and why a peer was refused.
#pragma once

#include <openssl/ssl.h>

// Why a verified handshake was refused. 0 means it was not (it succeeded, or never began).
enum : int {
    tls_refusal_none = 0,
    tls_refusal_handshake_failed = 1, // "handshake failed": protocol version, no common
                                      // cipher, not a TLS peer, closed, oversized message
    tls_refusal_timed_out = 2,        // "no answer within the time limit"
    tls_refusal_expired = 3,          // "certificate expired"
    tls_refusal_not_yet_valid = 4,    // "certificate not yet valid"
    tls_refusal_wrong_name = 5,       // "certificate is for another name"
    tls_refusal_untrusted_issuer = 6, // "untrusted issuer"
    tls_refusal_self_signed = 7,      // "self-signed certificate"
    tls_refusal_chain_too_long = 8,   // "certificate chain too long"
    tls_refusal_bad_certificate = 9,  // "bad certificate": any other verification failure
};

// Longest host name a verified session takes (a DNS name is at most 253 characters).
constexpr int tls_host_capacity = 256;

// Most CA certificates between the server's certificate and a trusted root.
constexpr int tls_verify_depth = 8;
// Largest certificate chain accepted from a server, in bytes.
constexpr long tls_max_chain_bytes = 100 * 1024;

// (Re)builds the process-wide verifying client context: TLS 1.2 or later only, the peer's
// chain checked against OpenSSL's default trust paths (which honour SSL_CERT_FILE and
// SSL_CERT_DIR as they are at this call), at most tls_verify_depth CA certificates and
// tls_max_chain_bytes of chain, large reads. Returns 1; 0 after reporting the first
// OpenSSL error (the previous context, if any, stays). Sessions made earlier keep the
// context they came from. Any thread; the first verified session builds it if nobody did.
int qorl_tls_client_startup();

// 1 when host can be verified: not null, shorter than tls_host_capacity, made of letters,
// digits, '-', '.' and '_' (a name), or an IPv4 / IPv6 address literal without brackets.
int qorl_tls_usable_host(const char *host);

// A new client session from the verifying context for host: a DNS name (sent as SNI and
// matched against the certificate's DNS names, a wildcard standing for one whole
// left-most label; the subject's common name is never used) or an IPv4 / IPv6 address
// literal (matched against the certificate's IP addresses; no SNI). The caller attaches a
// descriptor, runs SSL_connect and frees the session. Returns null, after reporting, when
// qorl_tls_usable_host refuses host or OpenSSL fails.
SSL *qorl_tls_client_session(const char *host);

// The refusal (tls_refusal_*) for a session whose handshake failed: the certificate's
// verification result when verification failed, else tls_refusal_handshake_failed.
int qorl_tls_refusal_of(const SSL *session);
// The refusal for an X509_V_* verification result; 0 for X509_V_OK.
int qorl_tls_refusal_for_verify_result(long verify_result);
// The short text of a refusal for a console line ("certificate expired"); "" for 0 and
// "handshake failed" for a value it does not know.
const char *qorl_tls_refusal_text(int refusal);
