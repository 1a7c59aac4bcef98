// File mappings: what each kind shows of the file and leaves in it, and the empty file.
#include "util/file_mapping.h"

#include "tests/support/files.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

TEST(FileMapping, ReadMappingsAreTheFilesBytesAndPrivateAndWriteMappingsReachTheFile) {
    struct row {
        const char *what;
        bool write, populate;
        const char *after; // the file once "XY" was written over the mapping's start
    } rows[] = {
        {"read", false, false, "abcdef"},
        {"read, populated", false, true, "abcdef"},
        {"write", true, false, "XYcdef"},
    };
    for (const row &r : rows) {
        scratch_dir dir("mapping");
        const std::string path = dir / "file";
        ASSERT_TRUE(write_file(path, "abcdef"));
        const int fd = open(path.c_str(), r.write ? O_RDWR : O_RDONLY);
        ASSERT_GE(fd, 0);
        file_mapping mapping;
        ASSERT_EQ(r.write ? mapping.map_write(fd, 6) : mapping.map_read(fd, 6, r.populate), 1)
            << r.what;
        close(fd); // the mapping outlives the descriptor
        ASSERT_NE(mapping.bytes, nullptr) << r.what;
        EXPECT_EQ(std::string(reinterpret_cast<char *>(mapping.bytes), mapping.size), "abcdef")
            << r.what;
        if (r.write)
            memcpy(mapping.bytes, "XY", 2);
        EXPECT_EQ(mapping.unmap(), 1) << r.what;
        EXPECT_EQ(mapping.bytes, nullptr) << r.what;
        EXPECT_EQ(mapping.unmap(), 1) << r.what; // twice is harmless
        EXPECT_EQ(read_file(path), r.after) << r.what;
    }
}

TEST(FileMapping, EmptyFilesAndBadDescriptors) {
    scratch_dir dir("mapping-edges");
    ASSERT_TRUE(write_file(dir / "empty", ""));
    const int fd = open((dir / "empty").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    file_mapping mapping;
    EXPECT_EQ(mapping.map_read(fd, 0, true), 1); // nothing to map is no failure
    EXPECT_EQ(mapping.bytes, nullptr);
    EXPECT_EQ(mapping.map_write(fd, 4), 0); // opened read-only
    EXPECT_EQ(mapping.bytes, nullptr);
    close(fd);
    EXPECT_EQ(mapping.map_read(-1, 4, false), 0);
    EXPECT_EQ(mapping.bytes, nullptr);
    EXPECT_EQ(mapping.size, 0u);
}

} // namespace
