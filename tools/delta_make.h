// Making a binary patch from one client image to the next, for the publisher and the tests.
#pragma once

#include <cstdint>
#include <string>

// Compresses new_path with zstd, the bytes of old_path serving as the prefix every match may
// reach into (window delta_window_log, long-distance matching on), into patch_path (written
// through a side file renamed into place). Returns true, or false with *error filled.
bool make_delta_patch(const std::string &old_path, const std::string &new_path,
                      const std::string &patch_path, std::string *error);

// As make_delta_patch from bytes in memory; window_log 0 takes delta_window_log.
bool make_delta_patch_bytes(const void *old_bytes, size_t old_size, const void *new_bytes,
                            size_t new_size, const std::string &patch_path, std::string *error,
                            int window_log = 0);
