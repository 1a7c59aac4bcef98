// A file's bytes mapped into memory for as long as the object lives.
#include "util/file_mapping.h"

#include <sys/mman.h>

// Any earlier mapping is released first, so the object holds at most one mapping and a failed map
// leaves nothing mapped.
int file_mapping::map(int fd, size_t length, int protection, int flags) {
    unmap();
    // mmap refuses a length of zero, so an empty file counts as success with bytes left null.
    if (length == 0)
        return 1;
    void *at = mmap(nullptr, length, protection, flags, fd, 0);
    if (at == MAP_FAILED)
        return 0;
    bytes = static_cast<unsigned char *>(at);
    size = length;
    return 1;
}

int file_mapping::map_read(int fd, size_t length, bool populate) {
    return map(fd, length, PROT_READ, MAP_PRIVATE | (populate ? MAP_POPULATE : 0));
}

int file_mapping::map_write(int fd, size_t length) {
    return map(fd, length, PROT_READ | PROT_WRITE, MAP_SHARED);
}

int file_mapping::unmap() {
    if (bytes == nullptr)
        return 1;
    // bytes and size are cleared even when munmap fails, so a later unmap, such as the
    // destructor's, does nothing.
    const int ok = munmap(bytes, size) == 0;
    bytes = nullptr;
    size = 0;
    return ok;
}
