// SHA-256 of bytes that arrive in pieces, so a download is hashed as it is written.
#pragma once

#include <cstddef>

typedef struct evp_md_ctx_st EVP_MD_CTX;

// Use: begin, add each piece, finish_hex. One object can hash several texts in a row.
class sha256_stream {
  public:
    sha256_stream();
    ~sha256_stream();
    sha256_stream(const sha256_stream &) = delete;
    sha256_stream &operator=(const sha256_stream &) = delete;

    // Starts a new digest. 1 on success, 0 when OpenSSL could not set one up.
    int begin();
    // Adds bytes. 1 on success, 0 when no digest is running or OpenSSL failed.
    int add(const void *bytes, size_t count);
    // Ends the digest and writes its 64 lowercase hex digits and a NUL into hex.
    // 1 on success, 0 (hex then empty) when no digest was running or a step failed.
    int finish_hex(char hex[65]);

  private:
    EVP_MD_CTX *context;
    int running; // begin succeeded and every add since did too
};
