// Body chains: the pass-on links, the callback end, the SHA-256 stage and the file.
#include "http/http_body_sink.h"

#include "client/debug_log.h"
#include "client/durable_file.h"
#include "client/no_follow.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

namespace {

// A kept part is read back in blocks of the downloader's receive size.
constexpr int32_t replay_block = 65536;

// The file's lines keep the wording they had when the downloader wrote the file itself:
// logs are searched for them.
void report(const char *text) {
    report_message(text, msg_runtime, module_downloader);
}

} // namespace

int http_body_sink::begin(int64_t offset) {
    return next != nullptr ? next->begin(offset) : 1;
}

int http_body_sink::kept(const unsigned char *bytes, int32_t count) {
    return next != nullptr ? next->kept(bytes, count) : 1;
}

int http_body_sink::write(const unsigned char *bytes, int32_t count) {
    return next != nullptr ? next->write(bytes, count) : 1;
}

int http_body_sink::end(http_body_verdict verdict) {
    return next != nullptr ? next->end(verdict) : 1;
}

int http_body_sink::wants_kept() const {
    return next != nullptr ? next->wants_kept() : 0;
}

http_callback_sink::http_callback_sink(http_body_callback body_callback, void *callback_context)
    : callback(body_callback), context(callback_context) {}

int http_callback_sink::write(const unsigned char *bytes, int32_t count) {
    return callback(context, bytes, count);
}

int http_sha256_stage::begin(int64_t offset) {
    return digest.begin() ? http_body_sink::begin(offset) : 0;
}

int http_sha256_stage::kept(const unsigned char *bytes, int32_t count) {
    return digest.add(bytes, size_t(count)) ? http_body_sink::kept(bytes, count) : 0;
}

int http_sha256_stage::write(const unsigned char *bytes, int32_t count) {
    return digest.add(bytes, size_t(count)) ? http_body_sink::write(bytes, count) : 0;
}

int http_sha256_stage::finish_hex(char hex[65]) {
    return digest.finish_hex(hex);
}

http_file_sink::http_file_sink(const char *file_path) : file(nullptr), kept_size(0) {
    path.assign(file_path != nullptr ? file_path : "");
}

// A path too long to hold stays marked so: cut, it would name another file.
int http_file_sink::path_fits(const char *function) const {
    if (path.has_room())
        return 1;
    report_path_too_long(function, path.text, nullptr);
    return 0;
}

http_file_sink::~http_file_sink() {
    close();
}

int http_file_sink::close() {
    if (file == nullptr)
        return 1;
    const int closed = fclose(file);
    file = nullptr;
    return closed == 0 ? 1 : 0;
}

int http_file_sink::sync() {
    // Unbuffered, so every byte written is in the file already.
    return file != nullptr && fdatasync(fileno(file)) == 0 ? 1 : 0;
}

int http_file_sink::create() {
    close();
    kept_size = 0;
    if (!path_fits("http_file_sink::create"))
        return 0;
    file = fopen_no_follow(path.text, "wb");
    if (file == nullptr)
        return 0;
    // Unbuffered: each run of body bytes goes from the receive buffer to one write.
    setvbuf(file, nullptr, _IONBF, 0);
    return 1;
}

int http_file_sink::resume(int64_t size) {
    close();
    kept_size = 0;
    if (!path_fits("http_file_sink::resume"))
        return 0;
    const int fd = open_regular_for_writing(path.text, O_RDWR, 0666);
    struct stat status;
    if (fd < 0 || fstat(fd, &status) != 0 || status.st_size < size ||
        ftruncate(fd, off_t(size)) != 0 || lseek(fd, off_t(size), SEEK_SET) != off_t(size) ||
        (file = fdopen(fd, "r+b")) == nullptr) {
        if (fd >= 0)
            ::close(fd);
        return 0;
    }
    setvbuf(file, nullptr, _IONBF, 0);
    kept_size = size;
    return 1;
}

int http_file_sink::replay(http_body_sink *first) {
    if (file == nullptr)
        return 0;
    std::unique_ptr<unsigned char[]> block(new unsigned char[replay_block]);
    const int fd = fileno(file);
    for (int64_t done = 0; done < kept_size;) {
        const int64_t want = kept_size - done < replay_block ? kept_size - done : replay_block;
        // pread leaves the file's position where the body continues.
        const ssize_t n = pread(fd, block.get(), size_t(want), off_t(done));
        if (n <= 0 || !first->kept(block.get(), int32_t(n)))
            return 0;
        done += n;
    }
    return 1;
}

int http_file_sink::kept(const unsigned char *, int32_t) {
    return 1;
}

int http_file_sink::write(const unsigned char *bytes, int32_t count) {
    if (file != nullptr && fwrite(bytes, 1, size_t(count), file) == size_t(count))
        return 1;
    report("Warning in qorl_http_downloader::callback_content_data_received(), unable to write "
           "all data to disk.  Bailing.");
    return 0;
}

int http_file_sink::end(http_body_verdict verdict) {
    if (close() || verdict != http_body_complete)
        return 1;
    report("Warning in http_file_sink::end(), unable to close the "
           "output file.");
    return 0;
}
