// Making a binary patch: a zstd frame of the new image with the old one as its dictionary.
#include "tools/delta_make.h"

#include "tools/published_file.h"

#include "updater/delta_patch.h"
#include "util/file_mapping.h"

#include <zstd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Level 9 with long-distance matching finds the unchanged runs of a large image at a few
// seconds per hundred megabytes; higher levels win little on top of the dictionary.
constexpr int patch_level = 9;

// A file mapped read-only for as long as the object lives.
struct mapped_file {
    file_mapping mapping;
    bool open(const std::string &path, std::string *error) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat status;
        if (fd < 0 || fstat(fd, &status) != 0) {
            *error = "cannot read '" + path + "': " + strerror(errno);
            if (fd >= 0)
                close(fd);
            return false;
        }
        const int mapped = mapping.map_read(fd, size_t(status.st_size), false);
        close(fd);
        if (!mapped) {
            *error = "cannot map '" + path + "'";
            return false;
        }
        return true;
    }
};

struct cctx_free {
    void operator()(ZSTD_CCtx *context) const { ZSTD_freeCCtx(context); }
};

// Turns a zstd result code into true, or false with *error set to zstd's name for the error. Every
// zstd call below goes through it, so the first failure stops the chain and keeps its message.
bool zstd_ok(size_t result, std::string *error) {
    if (!ZSTD_isError(result))
        return true;
    *error = std::string("zstd: ") + ZSTD_getErrorName(result);
    return false;
}

} // namespace

bool make_delta_patch_bytes(const void *old_bytes, size_t old_size, const void *new_bytes,
                            size_t new_size, const std::string &patch_path, std::string *error,
                            int window_log) {
    // The unique_ptr frees the context on every return path, including each early failure below.
    std::unique_ptr<ZSTD_CCtx, cctx_free> context(ZSTD_createCCtx());
    if (!context) {
        *error = "zstd: no memory";
        return false;
    }
    // A window_log of 0 means the window is derived from both sizes by delta_window_log.
    if (window_log == 0)
        window_log = delta_window_log(int64_t(old_size), int64_t(new_size));
    ZSTD_CCtx *c = context.get();
    // All parameters are set before any compression. refPrefix only references old_bytes, so those
    // bytes must stay valid until the loop below ends. The pledged size goes into the frame
    // header, and input of another length fails the frame.
    if (!zstd_ok(ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, patch_level), error) ||
        !zstd_ok(ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, window_log), error) ||
        !zstd_ok(ZSTD_CCtx_setParameter(c, ZSTD_c_enableLongDistanceMatching, 1), error) ||
        !zstd_ok(ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1), error) ||
        !zstd_ok(ZSTD_CCtx_setPledgedSrcSize(c, new_size), error) ||
        !zstd_ok(ZSTD_CCtx_refPrefix(c, old_bytes, old_size), error))
        return false;
    // Output goes to the side file, patch_path.publishing, and reaches patch_path only through
    // commit.
    durable_file out;
    if (!begin_published_file(&out, patch_path)) {
        *error = "cannot write '" + patch_path + ".publishing': " + strerror(errno);
        return false;
    }
    std::vector<unsigned char> block(ZSTD_CStreamOutSize());
    ZSTD_inBuffer input{new_bytes, new_size, 0};
    bool ok = true;
    // left starts at 1 so the loop is entered. With ZSTD_e_end, each call returns how many bytes
    // are still to be flushed, and 0 means the frame is complete. Each pass writes whatever part
    // of the block was filled.
    for (size_t left = 1; ok && left != 0;) {
        ZSTD_outBuffer output{block.data(), block.size(), 0};
        left = ZSTD_compressStream2(c, &output, &input, ZSTD_e_end);
        ok = zstd_ok(left, error) && out.write(block.data(), output.pos) == 1;
    }
    ok = ok && out.commit() == 1;
    // A zstd failure has already filled *error, so only a write or commit failure arrives here
    // with it still empty.
    if (!ok && error->empty())
        *error = "cannot write '" + patch_path + "'";
    return ok;
}

bool make_delta_patch(const std::string &old_path, const std::string &new_path,
                      const std::string &patch_path, std::string *error) {
    // Both mappings live until the return, so the prefix stays valid throughout compression. The
    // first open that fails stops the chain and leaves its message.
    mapped_file old_file, new_file;
    return old_file.open(old_path, error) && new_file.open(new_path, error) &&
           make_delta_patch_bytes(old_file.mapping.bytes, old_file.mapping.size,
                                  new_file.mapping.bytes, new_file.mapping.size, patch_path, error);
}
