// Test support: the local manifest's text as the updater writes it, for building and
// checking manifests byte for byte.
#pragma once

#include <cstdio>
#include <string>

// The comment block (and blank line) that opens every local manifest.
inline constexpr char manifest_header[] =
    "# This is an automatically generated file - do not modify\n"
    "# It contains a list of the files currently managed by the\n"
    "# updater.  Changing or deleting it may cause your next\n"
    "# update to download far more things than it needs.\n"
    "\n";

// One record: the hash, the size ten wide, the name, a line feed.
inline std::string manifest_record(const std::string &hash, long size, const std::string &name) {
    char number[24];
    snprintf(number, sizeof number, "%10ld", size);
    return hash + " " + number + " " + name + "\n";
}
