// SHA-256 of bytes that arrive in pieces, through OpenSSL's incremental digest.
#include "util/sha256_stream.h"

#include <openssl/evp.h>

#include <cstdio>

sha256_stream::sha256_stream() : context(EVP_MD_CTX_new()), running(0) {}

sha256_stream::~sha256_stream() {
    EVP_MD_CTX_free(context);
}

int sha256_stream::begin() {
    // When EVP_MD_CTX_new failed, context is null and begin reports failure instead of handing
    // null to OpenSSL.
    running = context != nullptr && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1;
    return running;
}

int sha256_stream::add(const void *bytes, size_t count) {
    // Once a step fails, running stays 0, so later pieces are ignored and finish_hex reports the
    // failure.
    if (running && count > 0)
        running = EVP_DigestUpdate(context, bytes, count) == 1;
    return running;
}

int sha256_stream::finish_hex(char hex[65]) {
    hex[0] = '\0';
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // The length must be 32, SHA-256's digest size, to give exactly the 64 digits the buffer
    // holds.
    const int ok = running && EVP_DigestFinal_ex(context, digest, &length) == 1 && length == 32;
    running = 0;
    if (!ok)
        return 0;
    // Each byte writes two digits and a NUL at hex + 2i, so the last byte's NUL lands at hex[64]
    // and ends the text.
    for (unsigned int i = 0; i < length; ++i)
        snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    return 1;
}
