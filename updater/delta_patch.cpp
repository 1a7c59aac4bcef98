// Binary patches between client images: zstd frames whose dictionary is the installed file.
#include "updater/delta_patch.h"

#include "client/debug_log.h"
#include "client/no_follow.h"
#include "client/owned_text.h"
#include "util/digits.h"
#include "util/file_mapping.h"
#include "util/sha256_stream.h"

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr char patch_prefix[] = "# patch ";
constexpr size_t hash_digits = 64;
constexpr int64_t largest_patch = 0x7fffffff;

// Copies 64 lowercase hex digits followed by a space from *p into hash.
int read_hash(const char **p, char hash[65]) {
    for (size_t i = 0; i < hash_digits; ++i) {
        const char c = (*p)[i];
        if (!is_lower_hex_digit(c))
            return 0;
        hash[i] = c;
    }
    hash[hash_digits] = '\0';
    if ((*p)[hash_digits] != ' ')
        return 0;
    *p += hash_digits + 1;
    return 1;
}

int read_size(const char **p, int64_t *size) {
    const char *c = *p;
    if (*c < '1' || *c > '9')
        return 0;
    int64_t value = 0;
    for (; is_digit(*c); ++c) {
        value = value * 10 + (*c - '0');
        if (value > largest_patch)
            return 0;
    }
    if (*c != ' ')
        return 0;
    *size = value;
    *p = c + 1;
    return 1;
}

// Sets why and says it on the log as a failure of function, the entry point it ended.
void fail(fixed_text *why, const char *function, const char *reason) {
    why->assign(reason);
    fixed_text report;
    report.assign("Error in ");
    report.append(function);
    report.append("(), ");
    report.append(reason);
    report.append(".");
    report_message(report.text, msg_data_content, module_updater);
}

struct zstd_dctx_free {
    void operator()(ZSTD_DCtx *context) const { ZSTD_freeDCtx(context); }
};
struct file_close {
    void operator()(FILE *file) const { fclose(file); }
};

} // namespace

int parse_patch_line(const char *line, delta_patch *patch) {
    if (line == nullptr || strncmp(line, patch_prefix, sizeof patch_prefix - 1) != 0)
        return 0;
    const char *p = line + sizeof patch_prefix - 1;
    delta_patch read{};
    if (!read_hash(&p, read.new_hash) || !read_hash(&p, read.old_hash) ||
        !read_size(&p, &read.size) || *p == '\0')
        return 0;
    for (const char *c = p; *c != '\0'; ++c)
        if (static_cast<unsigned char>(*c) < 32 || *c == 127)
            return 0;
    read.name = dup_string(p);
    if (read.name == nullptr)
        return 0;
    *patch = read;
    return 1;
}

int format_patch_line(const char *new_hash, const char *old_hash, int64_t size, const char *name,
                      fixed_text *line) {
    char size_text[32];
    snprintf(size_text, sizeof size_text, " %lld ", static_cast<long long>(size));
    line->assign(patch_prefix);
    line->append(new_hash);
    line->append(" ");
    line->append(old_hash);
    line->append(size_text);
    line->append(name);
    return line->has_room() ? 1 : 0;
}

void patch_remote_name(const delta_patch &patch, fixed_text *name) {
    name->assign("patches/");
    name->append(patch.new_hash);
    name->append("-");
    name->append(patch.old_hash);
    name->append(".zst");
}

delta_patch_list::delta_patch_list() {
    patches.init();
}

delta_patch_list::~delta_patch_list() {
    clear();
}

void delta_patch_list::clear() {
    for (int32_t i = 0; i < patches.count; ++i) {
        auto *patch = static_cast<delta_patch *>(patches.items[i]);
        free_string(&patch->name);
        free(patch);
    }
    patches.release();
    patches.init();
}

int delta_patch_list::read_line(const char *line) {
    if (patches.count >= most_patches)
        return 0;
    delta_patch read;
    if (!parse_patch_line(line, &read))
        return 0;
    auto *kept = static_cast<delta_patch *>(malloc(sizeof(delta_patch)));
    if (kept == nullptr || !patches.push(kept)) {
        free(kept);
        free_string(&read.name);
        return 0;
    }
    *kept = read;
    return 1;
}

const delta_patch *delta_patch_list::find(const char *name, const char *new_hash,
                                          const char *old_hash) const {
    if (name == nullptr || new_hash == nullptr || old_hash == nullptr)
        return nullptr;
    for (int32_t i = 0; i < patches.count; ++i) {
        const auto *patch = static_cast<const delta_patch *>(patches.items[i]);
        if (strcmp(patch->new_hash, new_hash) == 0 && strcmp(patch->old_hash, old_hash) == 0 &&
            strcmp(patch->name, name) == 0)
            return patch;
    }
    return nullptr;
}

const delta_patch *delta_patch_list::at(int32_t index) const {
    if (index < 0 || index >= patches.count)
        return nullptr;
    return static_cast<const delta_patch *>(patches.items[index]);
}

void delta_patch_list::take(delta_patch_list *other) {
    clear();
    for (int32_t i = 0; i < other->patches.count; ++i)
        if (!patches.push(other->patches.items[i])) {
            auto *patch = static_cast<delta_patch *>(other->patches.items[i]);
            free_string(&patch->name);
            free(patch);
        }
    other->patches.release();
    other->patches.init();
}

int delta_window_log(int64_t old_size, int64_t new_size) {
    const int64_t largest = old_size > new_size ? old_size : new_size;
    int log = 0;
    while (log < 62 && (int64_t(1) << log) <= largest)
        ++log;
    log += 1;
    if (log < ZSTD_WINDOWLOG_MIN)
        log = ZSTD_WINDOWLOG_MIN;
    // 31 is the largest window any build of the library decodes.
    return log > 31 ? 31 : log;
}

namespace {

// The result file, mapped for writing at its listed size: the decoder writes straight into it,
// so no window buffer of the image's size is held besides. Blocks are reserved first, so a
// full disk fails here rather than while writing through the mapping.
struct mapped_result {
    int fd = -1;
    file_mapping mapping;
    unsigned char *bytes = nullptr;
    size_t size = 0;
    const char *open(const char *path, int64_t listed) {
        fd = open_regular_for_writing(path, O_RDWR | O_CREAT | O_TRUNC, 0600);
        if (fd < 0)
            return "the result cannot be written";
        size = size_t(listed);
        if (size == 0)
            return nullptr;
        if (posix_fallocate(fd, 0, off_t(size)) != 0)
            return "no room for the result";
        if (!mapping.map_write(fd, size))
            return "the result cannot be written";
        bytes = mapping.bytes;
        return nullptr;
    }
    // Unmaps and cuts the file to what was written, so no byte of it was not decoded. A
    // result that is kept is also put on the disk before it counts: the file had its full
    // size from the start, so after a power loss a copy whose bytes never got there would
    // read as zeros yet have the listed size, and the next run would take it as installed.
    int close_at(size_t written, bool keep) {
        int ok = mapping.unmap();
        bytes = nullptr;
        if (fd >= 0) {
            ok = ftruncate(fd, off_t(written)) == 0 && ok;
            if (keep && written > 0)
                ok = fdatasync(fd) == 0 && ok;
            ok = ::close(fd) == 0 && ok;
        }
        fd = -1;
        return ok;
    }
    ~mapped_result() { close_at(0, false); }
};

// Hashes the result on a second thread while the decoder goes on, so applying a patch
// costs little more than the decoding. The hasher reads only bytes below the mark the
// decoder has passed; the decoder never changes them again. Without a thread it hashes
// each piece as it is marked.
class result_hasher {
  public:
    explicit result_hasher(const unsigned char *result) : bytes(result) {}
    ~result_hasher() { abandon(); }

    int begin() {
        if (!hash.begin())
            return 0;
        try {
            worker = std::thread([this] { run(); });
        } catch (...) {
            // no thread to be had: hash on the caller's thread
        }
        return 1;
    }
    // The result is complete up to decoded.
    void mark(size_t decoded) {
        if (!worker.joinable()) {
            hashed_ok = hashed_ok && hash.add(bytes + hashed, decoded - hashed);
            hashed = decoded;
            return;
        }
        {
            std::lock_guard<std::mutex> hold(lock);
            marked = decoded;
        }
        moved.notify_one();
    }
    // Waits for the hash of everything marked. 1 with its hex digits in hex, 0 otherwise.
    int finish(char hex[65]) {
        stop(false);
        return hashed_ok && hash.finish_hex(hex);
    }
    // Ends the thread at once, leaving the rest unhashed.
    void abandon() { stop(true); }

  private:
    void run() {
        for (;;) {
            size_t upto;
            {
                std::unique_lock<std::mutex> hold(lock);
                moved.wait(hold, [this] { return marked > hashed || over; });
                upto = marked;
                if (abandoned || upto == hashed)
                    return; // over, and all is hashed or the hash is not wanted
            }
            hashed_ok = hashed_ok && hash.add(bytes + hashed, upto - hashed);
            hashed = upto;
        }
    }
    // Ends the thread once it has hashed everything marked, or at once when abandon is set.
    void stop(bool abandon) {
        if (!worker.joinable())
            return;
        {
            std::lock_guard<std::mutex> hold(lock);
            over = true;
            abandoned = abandon;
        }
        moved.notify_one();
        worker.join();
    }

    const unsigned char *bytes;
    sha256_stream hash;
    std::thread worker;
    std::mutex lock;
    std::condition_variable moved;
    size_t marked = 0;      // under lock
    bool over = false;      // under lock
    bool abandoned = false; // under lock
    size_t hashed = 0;      // the hashing thread's own until it is joined
    bool hashed_ok = true;
};

} // namespace

int apply_delta_patch(const unsigned char *old_bytes, int64_t old_size, const char *patch_path,
                      const char *out_path, int64_t new_size, char hash_hex[65], fixed_text *why) {
    hash_hex[0] = '\0';
    why->clear();
    std::unique_ptr<ZSTD_DCtx, zstd_dctx_free> context(ZSTD_createDCtx());
    if (!context) {
        fail(why, "apply_delta_patch", "no memory for the decoder");
        return 0;
    }
    if (ZSTD_isError(ZSTD_DCtx_setParameter(context.get(), ZSTD_d_windowLogMax,
                                            delta_window_log(old_size, new_size))) ||
        ZSTD_isError(ZSTD_DCtx_setParameter(context.get(), ZSTD_d_stableOutBuffer, 1)) ||
        ZSTD_isError(ZSTD_DCtx_refPrefix(context.get(), old_bytes, size_t(old_size)))) {
        fail(why, "apply_delta_patch", "the decoder refused its settings");
        return 0;
    }
    std::unique_ptr<FILE, file_close> patch(fopen_no_follow(patch_path, "rb"));
    if (!patch) {
        fail(why, "apply_delta_patch", "the patch cannot be read");
        return 0;
    }
    mapped_result out;
    const char *failure = out.open(out_path, new_size);
    result_hasher hash(out.bytes);
    if (failure == nullptr && !hash.begin())
        failure = "the result cannot be hashed";
    const size_t in_size = ZSTD_DStreamInSize();
    std::unique_ptr<unsigned char[]> in_block(new unsigned char[in_size]);
    // The same output buffer on every call, as the stable-buffer mode asks: its end is the
    // listed size, so the decoder can never write past it.
    unsigned char none = 0;
    ZSTD_outBuffer output{out.bytes != nullptr ? out.bytes : &none, out.size, 0};
    size_t last = 1; // non-zero while the frame is unfinished
    size_t got = 0;
    while (failure == nullptr && (got = fread(in_block.get(), 1, in_size, patch.get())) > 0) {
        ZSTD_inBuffer input{in_block.get(), got, 0};
        while (failure == nullptr && input.pos < input.size) {
            if (last == 0) {
                failure = "the patch holds more than one frame";
                break;
            }
            const size_t before = output.pos;
            last = ZSTD_decompressStream(context.get(), &output, &input);
            if (ZSTD_isError(last)) {
                const ZSTD_ErrorCode code = ZSTD_getErrorCode(last);
                failure = code == ZSTD_error_frameParameter_windowTooLarge
                              ? "the patch asks for a larger window than allowed"
                          : code == ZSTD_error_dstSize_tooSmall
                              ? "the patch inflates past the listed size"
                              : "the patch is corrupt";
                break;
            }
            if (output.pos > before)
                hash.mark(output.pos);
        }
    }
    if (failure == nullptr && ferror(patch.get()))
        failure = "the patch cannot be read";
    if (failure == nullptr && last != 0)
        failure = output.pos == output.size && out.size > 0
                      ? "the patch inflates past the listed size"
                      : "the patch ends early";
    if (failure == nullptr && int64_t(output.pos) != new_size)
        failure = "the result is shorter than the listed size";
    if (failure == nullptr && !hash.finish(hash_hex))
        failure = "the result cannot be hashed";
    hash.abandon(); // its thread reads the mapping that close_at removes
    if (!out.close_at(output.pos, failure == nullptr) && failure == nullptr)
        failure = "the result cannot be written";
    if (failure != nullptr) {
        hash_hex[0] = '\0';
        fail(why, "apply_delta_patch", failure);
        return 0;
    }
    return 1;
}

int apply_delta_patch_from(int old_fd, const char *patch_path, const char *out_path,
                           int64_t new_size, char hash_hex[65], fixed_text *why) {
    struct stat status;
    if (fstat(old_fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        hash_hex[0] = '\0';
        fail(why, "apply_delta_patch_from", "the installed file cannot be read");
        return 0;
    }
    const size_t old_size = size_t(status.st_size);
    file_mapping old_bytes;
    if (!old_bytes.map_read(old_fd, old_size, true)) {
        hash_hex[0] = '\0';
        fail(why, "apply_delta_patch_from", "the installed file cannot be read");
        return 0;
    }
    return apply_delta_patch(old_bytes.bytes, int64_t(old_size), patch_path, out_path, new_size,
                             hash_hex, why);
}
