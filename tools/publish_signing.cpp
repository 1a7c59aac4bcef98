// duskmere-publish's signing: key files through OpenSSL's PEM, signatures through EVP.
#include "tools/publish_signing.h"
#include "tools/published_file.h"

#include "client/durable_file.h"
#include "client/fixed_text.h"
#include "updater/inline_signature.h"
#include "updater/update_signature.h"
#include "util/base64.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <string>
#include <vector>
#include <zlib.h>

namespace {

// Encodes count bytes as base64 into a cleared fixed_text and returns its text; count is narrowed
// to int32_t on the way in.
std::string base64_of(const unsigned char *bytes, size_t count) {
    fixed_text text;
    text.clear();
    base64_encode(text, bytes, int32_t(count));
    return text.text;
}

// Extracts the raw public key bytes, which must fill exactly update_key_bytes; any other length or
// a failed call reports "not an Ed25519 key" and leaves *public_key untouched.
int public_key_of(EVP_PKEY *key, std::string *public_key, std::string *error) {
    unsigned char raw[update_key_bytes];
    size_t length = sizeof raw;
    if (EVP_PKEY_get_raw_public_key(key, raw, &length) != 1 || length != sizeof raw) {
        *error = "not an Ed25519 key";
        return 0;
    }
    *public_key = base64_of(raw, length);
    return 1;
}

// Reads a PEM private key with no passphrase callback; on success the caller owns the returned key
// and must EVP_PKEY_free it.
EVP_PKEY *read_private_key(const std::string &path, std::string *error) {
    FILE *file = fopen(path.c_str(), "rb");
    if (file == nullptr) {
        *error = "cannot read '" + path + "': " + strerror(errno);
        return nullptr;
    }
    EVP_PKEY *key = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
    fclose(file);
    // One branch covers both a parse failure and a key of another type, since EVP_PKEY_free does
    // nothing with a null pointer.
    if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_ED25519) {
        EVP_PKEY_free(key);
        *error = "'" + path + "' holds no Ed25519 private key";
        return nullptr;
    }
    return key;
}

// Appends the file's bytes to *bytes in 64 KiB blocks; on a read error it returns false, and
// whatever was read so far stays in *bytes.
bool read_whole(const std::string &path, std::vector<unsigned char> *bytes) {
    FILE *file = fopen(path.c_str(), "rb");
    if (file == nullptr)
        return false;
    unsigned char block[65536];
    size_t n;
    while ((n = fread(block, 1, sizeof block, file)) > 0)
        bytes->insert(bytes->end(), block, block + n);
    // fread returns 0 both at end of file and on error, so ferror tells which one ended the loop.
    const bool ok = ferror(file) == 0;
    fclose(file);
    return ok;
}

// The Ed25519 signature of data by the private key in key_path; 0 with the reason in *error.
int sign_bytes(const std::string &key_path, const std::string &data,
               unsigned char signature[update_signature_bytes], std::string *error) {
    EVP_PKEY *key = read_private_key(key_path, error);
    if (key == nullptr)
        return 0;
    // length goes in as the buffer size and comes back as the signature size, which must be
    // exactly update_signature_bytes.
    size_t length = update_signature_bytes;
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    // Ed25519 takes no digest, so the digest argument is null and the message is signed in a
    // single EVP_DigestSign call; the && chain stops at the first failure, and both frees below
    // run either way.
    const bool signed_ok =
        context != nullptr && EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key) == 1 &&
        EVP_DigestSign(context, signature, &length,
                       reinterpret_cast<const unsigned char *>(data.data()), data.size()) == 1 &&
        length == size_t(update_signature_bytes);
    EVP_MD_CTX_free(context);
    EVP_PKEY_free(key);
    if (!signed_ok)
        *error = "OpenSSL could not sign with '" + key_path + "'";
    return signed_ok;
}

// Puts a short text file in place through a side file, so the server never serves half of it.
int write_line_file(const std::string &path, const std::string &line, std::string *error) {
    // Each step runs only if the one before it succeeded; any failure gives the same message, with
    // no errno detail.
    durable_file out;
    const bool ok =
        begin_published_file(&out, path) && out.write(line.data(), line.size()) && out.commit();
    if (!ok)
        *error = "cannot write '" + path + "'";
    return ok;
}

} // namespace

int generate_signing_key(const std::string &path, std::string *public_key, std::string *error) {
    EVP_PKEY *key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (key == nullptr) {
        *error = "OpenSSL could not make an Ed25519 key";
        return 0;
    }
    // O_EXCL makes creation fail when anything, including a symlink, already sits at path, and
    // mode 0600 keeps the private key readable by its owner only.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        *error = errno == EEXIST ? "'" + path + "' exists already; it is never overwritten"
                                 : "cannot create '" + path + "': " + strerror(errno);
        EVP_PKEY_free(key);
        return 0;
    }
    // Once fdopen succeeds, the FILE owns fd, so fclose closes it; only when fdopen fails is fd
    // closed directly.
    FILE *file = fdopen(fd, "wb");
    bool ok = file != nullptr &&
              PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    // The stdio buffer is flushed to fd before fsync, otherwise part of the key could still sit in
    // memory when the sync runs.
    ok = ok && fflush(file) == 0 && fsync(fd) == 0;
    if (file != nullptr)
        ok = fclose(file) == 0 && ok;
    else
        close(fd);
    // The public key is derived only after the file is safely written, and a failure here also
    // removes the file.
    ok = ok && public_key_of(key, public_key, error);
    EVP_PKEY_free(key);
    if (!ok) {
        // This call created the file with O_EXCL, so unlinking it removes only its own partial or
        // unusable key.
        unlink(path.c_str());
        // A reason already set by public_key_of is kept, which assumes *error is empty on entry.
        if (error->empty())
            *error = "cannot write '" + path + "'";
    }
    return ok;
}

int signing_public_key(const std::string &path, std::string *public_key, std::string *error) {
    EVP_PKEY *key = read_private_key(path, error);
    if (key == nullptr)
        return 0;
    const int ok = public_key_of(key, public_key, error);
    EVP_PKEY_free(key);
    return ok;
}

int sign_file(const std::string &key_path, const std::string &data_path,
              const std::string &signature_path, std::string *error) {
    std::vector<unsigned char> data;
    // The whole file is held in memory, then copied into a string for signing.
    if (!read_whole(data_path, &data)) {
        *error = "cannot read '" + data_path + "'";
        return 0;
    }
    return write_signature_file(key_path, std::string(data.begin(), data.end()), signature_path,
                                error);
}

int write_signature_file(const std::string &key_path, const std::string &data,
                         const std::string &signature_path, std::string *error) {
    unsigned char signature[update_signature_bytes];
    // The signature file is written only when signing succeeds, as one base64 line ending in a
    // newline.
    return sign_bytes(key_path, data, signature, error) &&
           write_line_file(signature_path, base64_of(signature, sizeof signature) + "\n", error);
}

int gzip_list(const std::string &text, const std::string &key_path, std::string *packed,
              std::string *error) {
    // Raw deflate data, then the trailer: the CRC-32 and the length of the text.
    z_stream stream;
    memset(&stream, 0, sizeof stream);
    // Window bits of -15 give raw deflate with no zlib wrapper, so the gzip header and trailer can
    // be built here by hand.
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        *error = "zlib could not start compressing";
        return 0;
    }
    // deflateBound guarantees that the single Z_FINISH call below has room to finish the stream.
    std::string body(deflateBound(&stream, uLong(text.size())) + 8, '\0');
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(text.data()));
    stream.avail_in = uInt(text.size());
    stream.next_out = reinterpret_cast<Bytef *>(&body[0]);
    stream.avail_out = uInt(body.size());
    const int result = deflate(&stream, Z_FINISH);
    // total_out is read before deflateEnd frees the stream's state.
    const size_t length = stream.total_out;
    deflateEnd(&stream);
    if (result != Z_STREAM_END) {
        *error = "zlib could not compress the list";
        return 0;
    }
    body.resize(length);
    const uLong crc =
        crc32(crc32(0, Z_NULL, 0), reinterpret_cast<const Bytef *>(text.data()), uInt(text.size()));
    const uint32_t size = uint32_t(text.size()); // modulo 2^32, as gzip keeps it
    // The CRC comes first, then the size, each little-endian; a size of 300 (0x12C) is stored as
    // 2C 01 00 00.
    for (uint32_t value : {uint32_t(crc), size})
        for (int shift = 0; shift < 32; shift += 8)
            body.push_back(char((value >> shift) & 0xff));
    unsigned char header[inline_signature_header_bytes];
    size_t header_length = 10;
    if (key_path.empty()) {
        // A fixed ten-byte gzip member header with no optional fields.
        const unsigned char plain[] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 2, 3};
        memcpy(header, plain, sizeof plain);
    } else {
        unsigned char signature[update_signature_bytes];
        // The signature covers body, that is the deflate data plus the trailer, but not the header
        // that carries it.
        if (!sign_bytes(key_path, body, signature, error))
            return 0;
        format_inline_signature_header(signature, header);
        header_length = sizeof header;
    }
    // *packed is overwritten with the header, then the body.
    packed->assign(reinterpret_cast<const char *>(header), header_length);
    packed->append(body);
    return 1;
}

int published_serial(const std::string &path, uint64_t *serial, std::string *why) {
    *serial = 0;
    // Only a list that is not there has no serial yet; one that cannot be read may hold a
    // high one, and starting again at 1 would read as a rollback to every launcher.
    struct stat status;
    if (stat(path.c_str(), &status) != 0) {
        const int error = errno;
        *why = strerror(error);
        // A missing file succeeds with serial 0, although *why still holds the strerror text;
        // every other stat failure fails.
        return error == ENOENT;
    }
    // An empty file would read as zero lines and report serial 0, so it is rejected before it is
    // opened.
    if (status.st_size == 0) {
        *why = "it is empty";
        return 0;
    }
    gzFile in = gzopen(path.c_str(), "rb");
    if (in == nullptr) {
        *why = strerror(errno);
        return 0;
    }
    update_metadata metadata;
    clear_update_metadata(&metadata);
    char line[8192];
    bool line_start = true; // a longer line comes in pieces; only its first can be a comment
    while (gzgets(in, line, sizeof line) != nullptr) {
        const size_t length = strcspn(line, "\n");
        // Without a newline the buffer filled mid-line: with a 10000-character line, the first
        // piece holds 8191 characters, so the next piece is not taken as a comment even if it
        // starts with '#'.
        const bool whole = line[length] == '\n';
        line[length] = '\0';
        if (line_start && line[0] == '#')
            read_update_metadata_line(line, &metadata);
        line_start = whole;
    }
    // zlib passes bytes that are not gzip through as they are, and a cut or corrupt stream
    // ends the lines early: either way the serial read so far says nothing.
    int code = Z_OK;
    // Only the error code is used; the message text gzerror returns is ignored.
    gzerror(in, &code);
    const bool plain = gzdirect(in) != 0;
    gzclose(in);
    if (plain)
        *why = "it is not gzip data";
    else if (code == Z_ERRNO)
        *why = "it cannot be read";
    else if (code != Z_OK)
        *why = "its gzip data is cut short or corrupt";
    else if (metadata.malformed)
        *why = "its serial or expiry line does not parse";
    else
        *serial = metadata.serial;
    // This mirrors the chain above, so *serial is nonzero only when the whole stream was read
    // cleanly.
    return !plain && code == Z_OK && !metadata.malformed;
}

int kept_serial(const std::string &path, uint64_t *serial, std::string *why) {
    *serial = 0;
    // Read as the launcher reads its own files: no link followed, no wait on a pipe.
    char line[32] = "";
    // Room is left for the terminator written below; a file longer than the buffer is cut short
    // and then fails to parse.
    const int32_t read = read_small_file(path.c_str(), line, int32_t(sizeof line) - 1);
    if (read < 0) {
        const int error = errno;
        *why = error == EINVAL ? "it is not a plain file" : strerror(error);
        // As in published_serial, a missing file succeeds with serial 0.
        return error == ENOENT;
    }
    const size_t length = size_t(read);
    line[length] = '\0';
    // Drops the single trailing newline that keep_serial writes.
    if (length > 0 && line[length - 1] == '\n')
        line[length - 1] = '\0';
    if (!parse_update_serial(line, serial)) {
        *why = "it holds no serial";
        return 0;
    }
    return 1;
}

int keep_serial(const std::string &path, uint64_t serial, std::string *error) {
    // The decimal serial and a newline, the exact form kept_serial parses back.
    return write_line_file(path, std::to_string(serial) + "\n", error);
}
