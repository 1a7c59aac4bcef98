// Test support: scratch folders, file contents, descriptor counts.
#include "tests/support/files.h"

#include <openssl/evp.h>

#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

scratch_dir::scratch_dir(const std::string &name) {
    std::string base = std::string(DUSKMERE_BINARY_DIR) + "/scratch";
    // The result is ignored because the folder may already exist.
    mkdir(base.c_str(), 0755);
    // The pid suffix keeps concurrent test processes apart. rm -rf first clears leftovers from an
    // earlier process with the same pid.
    path_ = base + "/" + name + "-" + std::to_string(getpid());
    std::string cmd = "rm -rf '" + path_ + "' && mkdir -p '" + path_ + "'";
    // An empty path_ marks failure, and the destructor then removes nothing.
    if (system(cmd.c_str()) != 0)
        path_.clear();
}

scratch_dir::~scratch_dir() {
    if (!path_.empty()) {
        std::string cmd = "rm -rf '" + path_ + "'";
        if (system(cmd.c_str()) != 0) {
        }
    }
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    // A file that cannot be opened yields an empty string.
    s << in.rdbuf();
    return s.str();
}

std::string file_tail::fresh() {
    std::string all = file_exists(path_) ? read_file(path_) : "";
    // Only the bytes past seen_ are returned. With seen_ 10 and a 15-byte file, the last 5 come
    // back and seen_ becomes 15. A shorter file returns "" and lowers seen_ to its size.
    std::string fresh = all.size() > seen_ ? all.substr(seen_) : "";
    seen_ = all.size();
    return fresh;
}

bool write_file(const std::string &path, const std::string &content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    // Gives false when opening or writing put the stream in a failed state.
    return bool(out);
}

bool file_exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

int count_open_descriptors() {
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr)
        return -1;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            ++n;
    closedir(d);
    return n - 1; // the directory stream's own descriptor
}

std::string sha256_hex(const std::string &content) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // length receives the digest size, 32 for SHA-256, so the result is 64 hex characters.
    EVP_Digest(content.data(), content.size(), digest, &length, EVP_sha256(), nullptr);
    std::string hex;
    char pair[3];
    for (unsigned int i = 0; i < length; ++i) {
        snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    return hex;
}

read_only_mount::read_only_mount(const std::string &dir) : dir_(dir) {
    // Binds dir onto itself and then remounts that bind read-only, because a read-only flag is not
    // applied by the initial bind call.
    ok_ = mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) == 0;
    if (ok_ &&
        mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
        // Undoes the bind when the remount fails, so dir is not left covered.
        umount2(dir.c_str(), MNT_DETACH);
        ok_ = false;
    }
}

read_only_mount::~read_only_mount() {
    if (ok_)
        umount2(dir_.c_str(), MNT_DETACH);
}

loop_ext4::loop_ext4(const std::string &image, const std::string &root, const std::string &options)
    : image_(image), root_(root), options_(options) {
    // truncate makes the 32 MiB image file, and -F lets mkfs.ext4 work on a regular file without
    // asking.
    const std::string make = "truncate -s 32M '" + image + "' && mkfs.ext4 -q -F '" + image +
                             "' && mkdir -p '" + root + "'";
    mounted_ = system(make.c_str()) == 0 && mount_it();
    // An empty folder of the owner's alone, like the folders the launcher keeps.
    const std::string lost = root + "/lost+found";
    // mounted() is true only when the format, the mount, the chmod and the lost+found removal all
    // succeeded.
    mounted_ = mounted_ && chmod(root.c_str(), 0700) == 0 && rmdir(lost.c_str()) == 0;
}

loop_ext4::~loop_ext4() {
    if (mounted_)
        umount2(root_.c_str(), MNT_DETACH);
}

bool loop_ext4::mount_it() {
    // Extra options follow "loop"; for example "data=journal" gives -o loop,data=journal.
    const std::string options = options_.empty() ? "loop" : "loop," + options_;
    return system(("mount -o " + options + " '" + image_ + "' '" + root_ + "'").c_str()) == 0;
}

bool loop_ext4::power_loss() {
    const int fd = open(root_.c_str(), O_RDONLY | O_DIRECTORY);
    uint32_t flags = 2; // EXT4_GOING_FLAGS_NOLOGFLUSH
    // down is true only when the directory opened and the ioctl succeeded.
    const bool down = fd >= 0 && ioctl(fd, _IOR('X', 125, uint32_t), &flags) == 0;
    if (fd >= 0)
        close(fd);
    // When the unmount fails, mounted_ stays true and no remount is tried. When it succeeds,
    // mounted_ takes the result of mounting again.
    mounted_ = umount2(root_.c_str(), 0) != 0;
    mounted_ = mounted_ || mount_it();
    return down && mounted_;
}

bool loop_ext4::commit_journal() {
    // A file made now is in the journal's open transaction: its fsync commits all of it.
    const std::string path = root_ + "/journal-commit";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // The probe file is unlinked whether or not the fsync worked.
    const bool committed = fd >= 0 && fsync(fd) == 0;
    if (fd >= 0)
        close(fd);
    unlink(path.c_str());
    return committed;
}

working_directory::working_directory(const std::string &dir) {
    char *old = getcwd(nullptr, 0);
    // getcwd with a null buffer allocates the string, which is freed below. If it fails, "/" is
    // used instead.
    old_ = old ? old : "/";
    free(old);
    ok_ = chdir(dir.c_str()) == 0;
}

working_directory::~working_directory() {
    // The old directory is restored even when the constructor's chdir failed.
    if (chdir(old_.c_str()) != 0) {
    }
}
