// Verified TLS client: one verifying context for the process and a session per host.
#include "net/tls_client.h"

#include "client/debug_log.h"

#include <openssl/err.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

// Guards the context pointer while a session takes its reference to it.
std::mutex context_mutex;
SSL_CTX *verifying_context = nullptr;

// Room for a few full records per read: fewer, larger reads from the descriptor.
constexpr size_t read_buffer_bytes = 64 * 1024;

struct verify_mapping {
    long verify_result;
    int refusal;
};

// Verification results and the refusal each one means to a player; anything not listed
// is a bad certificate.
constexpr verify_mapping verify_mappings[] = {
    {X509_V_OK, tls_refusal_none},
    {X509_V_ERR_CERT_HAS_EXPIRED, tls_refusal_expired},
    {X509_V_ERR_CERT_NOT_YET_VALID, tls_refusal_not_yet_valid},
    {X509_V_ERR_HOSTNAME_MISMATCH, tls_refusal_wrong_name},
    {X509_V_ERR_IP_ADDRESS_MISMATCH, tls_refusal_wrong_name},
    {X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, tls_refusal_self_signed},
    // A root the server sent along, but not one we trust.
    {X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, tls_refusal_untrusted_issuer},
    {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT, tls_refusal_untrusted_issuer},
    {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, tls_refusal_untrusted_issuer},
    {X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE, tls_refusal_untrusted_issuer},
    {X509_V_ERR_CERT_UNTRUSTED, tls_refusal_untrusted_issuer},
    {X509_V_ERR_CERT_CHAIN_TOO_LONG, tls_refusal_chain_too_long},
};

constexpr const char *refusal_texts[] = {
    "",                                // none
    "handshake failed",                // handshake_failed
    "no answer within the time limit", // timed_out
    "certificate expired",             // expired
    "certificate not yet valid",       // not_yet_valid
    "certificate is for another name", // wrong_name
    "untrusted issuer",                // untrusted_issuer
    "self-signed certificate",         // self_signed
    "certificate chain too long",      // chain_too_long
    "bad certificate",                 // bad_certificate
};
constexpr int refusal_count = int(sizeof refusal_texts / sizeof refusal_texts[0]);
static_assert(refusal_count == tls_refusal_bad_certificate + 1, "a text for every refusal");

void report_tls(const char *text, uint32_t category) {
    report_message(text, category, module_ssl);
}

void report_openssl_failure(const char *what) {
    char error[256];
    ERR_error_string_n(ERR_get_error(), error, sizeof error);
    char message[512];
    snprintf(message, sizeof message, "%s %s", what, error);
    report_tls(message, msg_resource);
}

SSL_CTX *build_context() {
    SSL_CTX *context = SSL_CTX_new(TLS_client_method());
    if (context == nullptr)
        return nullptr;
    const bool ok = SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) == 1 &&
                    SSL_CTX_set_default_verify_paths(context) == 1;
    if (!ok) {
        SSL_CTX_free(context);
        return nullptr;
    }
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_verify_depth(context, tls_verify_depth);
    SSL_CTX_set_max_cert_list(context, tls_max_chain_bytes);
    // No renegotiation, no compression: nothing a download needs and each an old attack.
    SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    // The socket's writes may finish in part and be retried from a moved buffer.
    SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_read_ahead(context, 1);
    SSL_CTX_set_default_read_buffer_len(context, read_buffer_bytes);
    return context;
}

bool is_address_literal(const char *host) {
    unsigned char address[sizeof(struct in6_addr)];
    return inet_pton(AF_INET, host, address) == 1 || inet_pton(AF_INET6, host, address) == 1;
}

} // namespace

int qorl_tls_usable_host(const char *host) {
    if (host == nullptr)
        return 0;
    size_t length = strlen(host);
    if (length == 0 || length >= size_t(tls_host_capacity))
        return 0;
    if (is_address_literal(host))
        return 1;
    for (size_t i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(host[i]);
        if (!isalnum(c) && c != '-' && c != '.' && c != '_')
            return 0;
    }
    return 1;
}

int qorl_tls_client_startup() {
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    SSL_CTX *context = build_context();
    if (context == nullptr) {
        report_openssl_failure("Error in qorl_tls_client_startup(), unable to set up the verifying "
                               "context:");
        return 0;
    }
    SSL_CTX *previous;
    {
        std::lock_guard<std::mutex> lock(context_mutex);
        previous = verifying_context;
        verifying_context = context;
    }
    // Sessions made from the previous context hold their own reference to it.
    SSL_CTX_free(previous);
    return 1;
}

SSL *qorl_tls_client_session(const char *host) {
    if (!qorl_tls_usable_host(host)) {
        report_tls("Error in qorl_tls_client_session(), no usable host name to verify.",
                   msg_runtime);
        return nullptr;
    }
    const bool address = is_address_literal(host);
    SSL *session = nullptr;
    {
        std::lock_guard<std::mutex> lock(context_mutex);
        if (verifying_context == nullptr)
            verifying_context = build_context();
        if (verifying_context != nullptr)
            session = SSL_new(verifying_context);
    }
    if (session == nullptr) {
        report_openssl_failure("Error in qorl_tls_client_session(), unable to make a session:");
        return nullptr;
    }
    X509_VERIFY_PARAM *param = SSL_get0_param(session);
    // A wildcard stands for a whole label, and only a certificate's DNS names count.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS |
                                               X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    int ok;
    if (address) {
        // An address is checked as an address; SNI carries names only.
        ok = X509_VERIFY_PARAM_set1_ip_asc(param, host);
    } else {
        ok = SSL_set1_host(session, host) == 1 && SSL_set_tlsext_host_name(session, host) == 1;
    }
    if (!ok) {
        report_openssl_failure("Error in qorl_tls_client_session(), unable to set the host:");
        SSL_free(session);
        return nullptr;
    }
    return session;
}

int qorl_tls_refusal_for_verify_result(long verify_result) {
    for (const verify_mapping &m : verify_mappings) {
        if (m.verify_result == verify_result)
            return m.refusal;
    }
    return tls_refusal_bad_certificate;
}

int qorl_tls_refusal_of(const SSL *session) {
    if (session == nullptr)
        return tls_refusal_handshake_failed;
    int refusal = qorl_tls_refusal_for_verify_result(SSL_get_verify_result(session));
    return refusal == tls_refusal_none ? tls_refusal_handshake_failed : refusal;
}

const char *qorl_tls_refusal_text(int refusal) {
    if (refusal < 0 || refusal >= refusal_count)
        return refusal_texts[tls_refusal_handshake_failed];
    return refusal_texts[refusal];
}
