// A file's bytes mapped into memory for as long as the object lives.
#pragma once

#include <cstddef>

class file_mapping {
  public:
    file_mapping() = default;
    ~file_mapping() { unmap(); }
    file_mapping(const file_mapping &) = delete;
    file_mapping &operator=(const file_mapping &) = delete;

    // Maps the first size bytes of the open file fd read-only and private; populate reads
    // them in at once (for bytes that are all read soon). The descriptor stays the caller's
    // and may be closed at once. A size of 0 maps nothing and succeeds with bytes null.
    // Returns 1, or 0 with nothing mapped.
    int map_read(int fd, size_t size, bool populate);
    // Maps the first size bytes of fd (opened for reading and writing) shared, so that
    // what is written into bytes goes to the file. As map_read otherwise.
    int map_write(int fd, size_t size);
    // Removes the mapping (what was written through a shared one stays in the file).
    // Returns 1, or 0 when the system refused; harmless when nothing is mapped.
    int unmap();

    unsigned char *bytes = nullptr; // null while nothing is mapped
    size_t size = 0;

  private:
    int map(int fd, size_t length, int protection, int flags);
};
