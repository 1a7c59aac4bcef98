// Binary patches between client images: the list's "# patch" lines, and applying one.
#pragma once

#include "client/fixed_text.h"
#include "client/pointer_list.h"

#include <cstdint>

// One "# patch <new hash> <old hash> <patch size> <file name>" line: the patch turns the
// file whose SHA-256 is old_hash into the listed one whose SHA-256 is new_hash.
struct delta_patch {
    char new_hash[65];
    char old_hash[65];
    int64_t size; // bytes of the patch file, 1 to 2^31-1
    char *name;   // owned by the list, or by the caller until added
};

// Reads line as a patch line. Returns 1 with *patch filled (name newly owned by the caller),
// 0 for every other line, a malformed patch line among them: lowercase hex hashes of 64
// digits, a decimal size without sign or leading zero, one space between fields, a name
// without control characters up to the end of the line.
int parse_patch_line(const char *line, delta_patch *patch);
// Writes the patch line parse_patch_line reads (without a line feed) into *line.
// Returns 1, or 0 when it did not fit (the line is then cut).
int format_patch_line(const char *new_hash, const char *old_hash, int64_t size, const char *name,
                      fixed_text *line);

// The patch's path below the server's update folder: "patches/<new hash>-<old hash>.zst".
void patch_remote_name(const delta_patch &patch, fixed_text *name);

// The patches a list announced, looked up by file and hashes. Owns what it holds.
class delta_patch_list {
  public:
    // Patch lines beyond this many are ignored: they only offer a shortcut.
    static constexpr int32_t most_patches = 100000;

    delta_patch_list();
    ~delta_patch_list();
    delta_patch_list(const delta_patch_list &) = delete;
    delta_patch_list &operator=(const delta_patch_list &) = delete;

    // Reads one comment line of the list and keeps it when it is a patch line.
    // Returns 1 when it was kept, 0 otherwise.
    int read_line(const char *line);
    // The patch from old_hash to new_hash for the file called name, or null.
    const delta_patch *find(const char *name, const char *new_hash, const char *old_hash) const;
    // The index-th patch in list order (0 to count() - 1), or null.
    const delta_patch *at(int32_t index) const;
    // Moves every patch of other here (what was here is dropped).
    void take(delta_patch_list *other);
    void clear();
    int32_t count() const { return patches.count; }

  private:
    pointer_list patches; // delta_patch pointers, in list order
};

// The largest window (log2 bytes) a patch may ask for: enough for the larger of the old
// file and the new one, twice over, so matches reach across the whole old file. The
// publisher makes its patches with exactly this window.
int delta_window_log(int64_t old_size, int64_t new_size);

// Applies the zstd patch at patch_path to the old file's bytes (the prefix every match
// may reach into) and writes the result to out_path, opened without following a link.
// Writing stops at new_size: a patch that inflates past it, ends early, holds more than
// one frame or asks for a larger window than delta_window_log allows fails. The result's
// SHA-256 is computed as it is written into hash_hex. Returns 1 when exactly new_size bytes
// were written, 0 with why filled otherwise (out_path may then hold a part).
int apply_delta_patch(const unsigned char *old_bytes, int64_t old_size, const char *patch_path,
                      const char *out_path, int64_t new_size, char hash_hex[65], fixed_text *why);

// As apply_delta_patch, with the old file's bytes mapped read-only from old_fd (a plain
// file the caller opened and still owns); the old file is never written.
int apply_delta_patch_from(int old_fd, const char *patch_path, const char *out_path,
                           int64_t new_size, char hash_hex[65], fixed_text *why);
