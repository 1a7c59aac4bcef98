// Installed-file checks: damage of the listed size is found, unchanged files cost a stat, and
// the record of what was verified is refused when it is not the launcher's own.
#include "updater/installed_files.h"

#include "tests/support/files.h"
#include "tests/support/local_manifest.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string names_of(const tavu_file_manifest &m) {
    std::string out;
    for (const manifest_entry *e = m.head; e != nullptr; e = e->next)
        out += std::string(out.empty() ? "" : " ") + e->name;
    return out;
}

void collect(void *context, const char *line) {
    static_cast<std::vector<std::string> *>(context)->push_back(line);
}

// A folder with two listed images and their manifest and verified records.
struct installed_fixture {
    scratch_dir dir{"installed_files"};
    std::string folder = dir.path();
    std::string one = "image one\n", two = "image two\n";
    tavu_file_manifest manifest;
    verified_files verified;
    std::vector<std::string> lines;

    installed_fixture() {
        EXPECT_TRUE(write_file(dir / "korvix_v1.01", one));
        EXPECT_TRUE(write_file(dir / "korvix_v1.02", two));
        EXPECT_TRUE(
            write_file(dir / "m.lst", std::string(manifest_header) +
                                          manifest_record(sha256_hex(one), 10, "korvix_v1.01") +
                                          manifest_record(sha256_hex(two), 10, "korvix_v1.02")));
        EXPECT_EQ(manifest.load_file((dir / "m.lst").c_str()), 2);
    }
    int32_t check() {
        return check_installed_files(&manifest, folder.c_str(), &verified, collect, &lines);
    }
};

// Keeps a file's size, inode and modification time while its bytes change (its change time
// moves on: no program can set that back).
void damage_in_place(const std::string &path, const std::string &bytes) {
    struct stat before;
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    const int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
    close(fd);
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(InstalledFiles, FirstCheckHashesAndRecordsEveryListedFile) {
    installed_fixture f;
    EXPECT_EQ(f.check(), 0);
    EXPECT_EQ(names_of(f.manifest), "korvix_v1.01 korvix_v1.02");
    ASSERT_NE(f.verified.find("korvix_v1.01"), nullptr);
    EXPECT_EQ(f.verified.find("korvix_v1.01")->hash, sha256_hex(f.one));
    EXPECT_TRUE(f.lines.empty());
    EXPECT_TRUE(f.verified.dirty);
}

TEST(InstalledFiles, ChangesAfterVerification) {
    struct row {
        const char *what;
        void (*change)(const std::string &path);
        const char *kept; // the manifest's names after the second check
        bool said;
    };
    const row rows[] = {
        {"damaged with its size kept",
         [](const std::string &p) { ASSERT_TRUE(write_file(p, "image tw0\n")); }, "korvix_v1.01",
         true},
        {"edited in place with its time set back",
         [](const std::string &p) { damage_in_place(p, "image tw0\n"); }, "korvix_v1.01", true},
        {"touched, bytes unchanged",
         [](const std::string &p) {
             const timespec later[2] = {{0, UTIME_OMIT}, {2000000000, 5}};
             ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), later, 0), 0);
         },
         "korvix_v1.01 korvix_v1.02", false},
        {"replaced by a copy with the same bytes (another inode)",
         [](const std::string &p) {
             ASSERT_TRUE(write_file(p + ".new", "image two\n"));
             ASSERT_EQ(rename((p + ".new").c_str(), p.c_str()), 0);
         },
         "korvix_v1.01 korvix_v1.02", false},
        {"replaced by a link to a good copy",
         [](const std::string &p) {
             ASSERT_TRUE(write_file(p + ".elsewhere", "image two\n"));
             ASSERT_EQ(unlink(p.c_str()), 0);
             ASSERT_EQ(symlink((p + ".elsewhere").c_str(), p.c_str()), 0);
         },
         "korvix_v1.01", true},
        {"replaced by a pipe",
         [](const std::string &p) {
             ASSERT_EQ(unlink(p.c_str()), 0);
             ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
         },
         "korvix_v1.01", true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        installed_fixture f;
        ASSERT_EQ(f.check(), 0);
        r.change(f.dir / "korvix_v1.02");
        EXPECT_EQ(f.check(), r.said ? 1 : 0);
        EXPECT_EQ(names_of(f.manifest), r.kept);
        if (r.said) {
            ASSERT_EQ(f.lines.size(), 1u);
            EXPECT_EQ(f.lines[0], "Installed file 'korvix_v1.02' does not match the list: it is "
                                  "treated as missing.");
        } else {
            EXPECT_TRUE(f.lines.empty());
            // Re-hashed once: the record now holds the new status, so the next check is a stat.
            EXPECT_TRUE(verified_as(f.verified, f.folder.c_str(), "korvix_v1.02",
                                    sha256_hex(f.two).c_str()));
        }
    }
}

TEST(InstalledFiles, DamagedFileKeepsItsRealHashForAPatch) {
    installed_fixture f;
    ASSERT_EQ(f.check(), 0);
    // A restored copy of the older version under the newer name.
    ASSERT_TRUE(write_file(f.dir / "korvix_v1.02", f.one));
    EXPECT_EQ(f.check(), 1);
    EXPECT_TRUE(
        verified_as(f.verified, f.folder.c_str(), "korvix_v1.02", sha256_hex(f.one).c_str()));
    EXPECT_FALSE(
        verified_as(f.verified, f.folder.c_str(), "korvix_v1.02", sha256_hex(f.two).c_str()));
}

TEST(InstalledFiles, UnchangedStatusCostsNoHash) {
    installed_fixture f;
    ASSERT_EQ(f.check(), 0);
    // A file hashed is recorded anew; files whose status did not change are not hashed.
    f.verified.dirty = 0;
    EXPECT_EQ(f.check(), 0);
    EXPECT_FALSE(f.verified.dirty);
    EXPECT_EQ(names_of(f.manifest), "korvix_v1.01 korvix_v1.02");
}

// An older launcher's record has no change time: it is read, its files are hashed once more
// (one edited in place with its time set back is caught), and it is saved in the full form.
TEST(InstalledFiles, OlderRecordsAreReadAndHashedOnceMore) {
    installed_fixture f;
    const std::string path = f.dir / "verified_files.lst", side = path + ".tmp";
    std::string older;
    for (const char *name : {"korvix_v1.01", "korvix_v1.02"}) {
        struct stat status;
        ASSERT_EQ(stat((f.dir / name).c_str(), &status), 0);
        char line[200];
        snprintf(line, sizeof line, "%lld %lld.%09ld %llu ", static_cast<long long>(status.st_size),
                 static_cast<long long>(status.st_mtim.tv_sec), status.st_mtim.tv_nsec,
                 static_cast<unsigned long long>(status.st_ino));
        older += line + sha256_hex(read_file(f.dir / name)) + " " + name + "\n";
    }
    ASSERT_TRUE(write_file(path, older));
    damage_in_place(f.dir / "korvix_v1.02", "image tw0\n");
    ASSERT_EQ(f.verified.load(path.c_str()), 1);
    EXPECT_EQ(f.verified.count(), 2);
    EXPECT_EQ(f.check(), 1);
    EXPECT_EQ(names_of(f.manifest), "korvix_v1.01");
    ASSERT_EQ(f.verified.save(path.c_str(), side.c_str()), 1);
    const std::string saved = read_file(path);
    struct stat status;
    ASSERT_EQ(stat((f.dir / "korvix_v1.01").c_str(), &status), 0);
    char changed[64];
    snprintf(changed, sizeof changed, " %lld.%09ld ", static_cast<long long>(status.st_ctim.tv_sec),
             status.st_ctim.tv_nsec);
    EXPECT_TRUE(saved.find(changed + sha256_hex(f.one) + " korvix_v1.01\n") != std::string::npos)
        << saved;
    verified_files again;
    ASSERT_EQ(again.load(path.c_str()), 1);
    EXPECT_TRUE(verified_as(again, f.folder.c_str(), "korvix_v1.01", sha256_hex(f.one).c_str()));
}

TEST(InstalledFiles, MissingFilesAreLeftToThePruneAndForgotten) {
    installed_fixture f;
    ASSERT_EQ(f.check(), 0);
    ASSERT_EQ(unlink((f.dir / "korvix_v1.01").c_str()), 0);
    EXPECT_EQ(f.check(), 0);
    EXPECT_TRUE(f.lines.empty());
    EXPECT_EQ(f.verified.find("korvix_v1.01"), nullptr);
}

TEST(InstalledFiles, SideFileRoundTripAndRefusals) {
    installed_fixture f;
    ASSERT_EQ(f.check(), 0);
    const std::string path = f.dir / "verified_files.lst", side = path + ".tmp";
    ASSERT_EQ(f.verified.save(path.c_str(), side.c_str()), 1);
    EXPECT_FALSE(f.verified.dirty);
    verified_files again;
    ASSERT_EQ(again.load(path.c_str()), 1);
    EXPECT_EQ(again.count(), 2);
    EXPECT_TRUE(verified_as(again, f.folder.c_str(), "korvix_v1.02", sha256_hex(f.two).c_str()));
    const std::string good = read_file(path);

    struct row {
        const char *what;
        void (*make)(const std::string &path, const std::string &good);
    };
    const row rows[] = {
        {"a link to a good copy",
         [](const std::string &p, const std::string &g) {
             ASSERT_TRUE(write_file(p + ".copy", g));
             ASSERT_EQ(symlink((p + ".copy").c_str(), p.c_str()), 0);
         }},
        {"a pipe",
         [](const std::string &p, const std::string &) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
        {"garbage",
         [](const std::string &p, const std::string &) { ASSERT_TRUE(write_file(p, "x y z\n")); }},
        {"a cut last line",
         [](const std::string &p, const std::string &g) {
             ASSERT_TRUE(write_file(p, g.substr(0, g.size() - 1)));
         }},
        {"a short hash",
         [](const std::string &p, const std::string &) {
             ASSERT_TRUE(write_file(p, "10 1.000000000 5 abcdef korvix\n"));
         }},
        {"a change time without its nanoseconds",
         [](const std::string &p, const std::string &) {
             ASSERT_TRUE(write_file(p, "10 1.000000000 5 7 " + std::string(64, 'a') + " korvix\n"));
         }},
        {"a change time of too many nanoseconds",
         [](const std::string &p, const std::string &) {
             ASSERT_TRUE(write_file(p, "10 1.000000000 5 7.1000000000 " + std::string(64, 'a') +
                                           " korvix\n"));
         }},
        {"a name twice",
         [](const std::string &p, const std::string &g) { ASSERT_TRUE(write_file(p, g + g)); }},
        {"huge",
         [](const std::string &p, const std::string &g) {
             std::string big;
             while (big.size() <= size_t(verified_files_max_bytes))
                 big += g;
             ASSERT_TRUE(write_file(p, big));
         }},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        unlink(path.c_str());
        r.make(path, good);
        verified_files refused;
        EXPECT_EQ(refused.load(path.c_str()), 0);
        EXPECT_EQ(refused.count(), 0);
        // Refused, it costs a hash of each file and nothing else.
        tavu_file_manifest manifest;
        ASSERT_EQ(manifest.load_file((f.dir / "m.lst").c_str()), 2);
        EXPECT_EQ(check_installed_files(&manifest, f.folder.c_str(), &refused, nullptr, nullptr),
                  0);
        EXPECT_EQ(refused.count(), 2);
    }
}

} // namespace
