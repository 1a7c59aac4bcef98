// Test support: scratch folders and whole-file reads and writes.
#pragma once

#include "util/threads.h"

#include <string>

// A new empty folder below the build tree's scratch area, removed with its handle.
class scratch_dir {
  public:
    explicit scratch_dir(const std::string &name);
    ~scratch_dir();
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &leaf) const { return path_ + "/" + leaf; }

  private:
    std::string path_;
};

std::string read_file(const std::string &path);
bool write_file(const std::string &path, const std::string &content);
bool file_exists(const std::string &path);
// Lowercase hexadecimal SHA-256 of content.
std::string sha256_hex(const std::string &content);
// Reads a file that keeps growing, such as a log, a piece at a time.
class file_tail {
  public:
    explicit file_tail(const std::string &path) : path_(path) {}
    // What was appended since the last call (the whole file the first time; "" while the
    // file does not exist).
    std::string fresh();

  private:
    std::string path_;
    size_t seen_ = 0;
};
// A read-only view of a directory, undone with the object (tests run as root, so
// permission bits alone stop nothing).
class read_only_mount {
  public:
    explicit read_only_mount(const std::string &dir);
    ~read_only_mount();
    read_only_mount(const read_only_mount &) = delete;
    read_only_mount &operator=(const read_only_mount &) = delete;
    bool ok() const { return ok_; }

  private:
    std::string dir_;
    bool ok_ = false;
};

// A small ext4 in the file image, mounted on a loop device at root (made if missing, mode
// 0700, nothing in it) for the life of the object, with options added to the mount's -o
// (the tests run as root in a mount namespace of their own). mounted() is false where that
// cannot be had.
class loop_ext4 {
  public:
    loop_ext4(const std::string &image, const std::string &root, const std::string &options = "");
    ~loop_ext4();
    loop_ext4(const loop_ext4 &) = delete;
    loop_ext4 &operator=(const loop_ext4 &) = delete;
    bool mounted() const { return mounted_; }
    // Cuts the power, as far as this file system knows: it stops at once without writing
    // what its journal has not committed, then is mounted again from what reached the disk.
    bool power_loss();
    // Commits the journal, as any program's fsync on this file system does: what it holds
    // of the files' sizes and names reaches the disk, whatever became of their bytes.
    bool commit_journal();

  private:
    bool mount_it();
    std::string image_, root_, options_;
    bool mounted_ = false;
};

// Changes the working directory for the life of the object.
class working_directory {
  public:
    explicit working_directory(const std::string &dir);
    ~working_directory();
    working_directory(const working_directory &) = delete;
    working_directory &operator=(const working_directory &) = delete;
    bool ok() const { return ok_; }

  private:
    std::string old_;
    bool ok_ = false;
};

// Number of open descriptors of this process.
int count_open_descriptors();
// Polls until pred() is true or timeout_ms pass; returns the final pred().
template <typename Pred> bool wait_until(Pred pred, int timeout_ms);

template <typename Pred> bool wait_until(Pred pred, int timeout_ms) {
    for (int waited = 0; waited < timeout_ms; waited += 20) {
        if (pred())
            return true;
        sleep_milliseconds(20);
    }
    return pred();
}
