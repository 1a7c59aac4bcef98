// duskmere-publish: turns a folder of client images into the files the game's web server serves.
#include "client/directories.h"
#include "client/fixed_text.h"
#include "client/launcher_files.h"
#include "tools/delta_make.h"
#include "tools/publish_signing.h"
#include "tools/published_file.h"
#include "updater/delta_patch.h"
#include "updater/file_manifest.h"
#include "updater/file_updater.h"
#include "updater/update_signature.h"
#include "util/sha256_stream.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

// The folder below the web root, without its leading "/".
const char *const remote_directory = remote_update_directory + 1;
const char *const manifest_name = remote_manifest_name;
// Beside the list: the serial a signed list carried before an unsigned one replaced it.
const char *const kept_serial_suffix = ".serial";

struct image {
    std::string name;
    std::string hash;
    long long size;
};

// The image's line in the published list, in the syntax the launcher reads (no padding).
std::string published_manifest_line(const image &i) {
    const int32_t length =
        format_manifest_line(nullptr, 0, i.hash.c_str(), i.size, i.name.c_str(), 0);
    if (length < 0)
        return std::string();
    std::string line(size_t(length) + 1, '\0');
    format_manifest_line(&line[0], line.size(), i.hash.c_str(), i.size, i.name.c_str(), 0);
    line.resize(size_t(length));
    return line;
}

void usage(FILE *to) {
    fprintf(to,
            "Usage: duskmere-publish [--key KEYFILE [--serial N] [--expires-days D]]\n"
            "                        [--previous OLD_WEB_ROOT|OLD_IMAGES] IMAGES_FOLDER WEB_ROOT\n"
            "       duskmere-publish keygen KEYFILE\n"
            "       duskmere-publish pubkey KEYFILE\n"
            "Copies every file of IMAGES_FOLDER to WEB_ROOT/%s/ and writes\n"
            "WEB_ROOT/%s/%s listing them, newest name first.\n"
            "With --key the list also carries '# serial N' (one above the serial already\n"
            "published there, or N, which must be above it), with --expires-days\n"
            "'# expires' D days from now, and carries its signature in its gzip header\n"
            "(for launchers built before that, also in %s%s next to it).\n"
            "Without --key over a signed list, the stale signature is removed and the\n"
            "serial kept in %s%s for the next signed publication.\n"
            "With --previous, each image also gets a patch from every earlier image of its\n"
            "name family (the name without its digits) that OLD_WEB_ROOT's list names (or\n"
            "that the folder OLD_IMAGES holds), under %s/patches/, listed as '# patch'\n"
            "lines; a patch not below 60%% of the image is left out.\n"
            "keygen writes a new private key (mode 0600, never over an existing file) and\n"
            "prints its public key; pubkey prints the public key of an existing one. The\n"
            "launcher takes public keys through DUSKMERE_UPDATE_PUBLIC_KEYS.\n",
            remote_directory, remote_directory, manifest_name, manifest_name,
            remote_signature_suffix, manifest_name, kept_serial_suffix, remote_directory);
}

// What the options ask for; key empty: an unsigned list, as always.
struct signing_choice {
    std::string key;
    std::string previous; // earlier web root or images folder; empty: no patches
    uint64_t serial = 0;  // 0: one above the published serial
    long expires_days = 0;
};

// Handles "keygen KEYFILE" and "pubkey KEYFILE". Returns the exit status.
int key_command(const std::string &command, const std::string &path) {
    // The folders a new key goes into are made when missing, open to this user alone.
    fixed_text missing;
    missing.clear();
    if (command == "keygen" && !qorl_recursive_mkdir(path.c_str(), 0700, &missing)) {
        fprintf(stderr, "duskmere-publish: cannot make the folder '%s': %s\n", missing.text,
                strerror(errno));
        return 1;
    }
    std::string public_key, error;
    const int ok = command == "keygen" ? generate_signing_key(path, &public_key, &error)
                                       : signing_public_key(path, &public_key, &error);
    if (!ok) {
        fprintf(stderr, "duskmere-publish: %s\n", error.c_str());
        return 1;
    }
    printf("%s\n", public_key.c_str());
    return 0;
}

// Why the launcher would not take this name, or null when it would.
const char *refusal(const std::string &name, long long size) {
    if (name[0] == ' ' || name[0] == '\t')
        return "a leading blank is dropped by the manifest's line syntax";
    if (name == manifest_name)
        return "the manifest is published under that name";
    if (name == std::string(manifest_name) + remote_signature_suffix)
        return "the manifest's signature is published under that name";
    if (name == std::string(manifest_name) + kept_serial_suffix)
        return "the manifest's kept serial is published under that name";
    // The same check the launcher makes, with a hash as long as the ones written here.
    const std::string hash(64, '0');
    fixed_text normal;
    if (const char *why = update_name_refusal(name.c_str(), hash.c_str(), int32_t(size), &normal))
        return why;
    if (normal.text != name)
        return "unsafe file name";
    return nullptr;
}

// Lowercase hexadecimal SHA-256 of the file's content; empty on a read failure.
std::string sha256_of(const std::string &path) {
    FILE *file = fopen(path.c_str(), "rb");
    if (file == nullptr)
        return "";
    sha256_stream hash;
    bool ok = hash.begin();
    std::vector<unsigned char> block(1 << 16);
    size_t n;
    while (ok && (n = fread(block.data(), 1, block.size(), file)) > 0)
        ok = hash.add(block.data(), n);
    ok = ferror(file) == 0 && ok;
    fclose(file);
    char hex[65];
    return ok && hash.finish_hex(hex) ? hex : "";
}

bool make_folders(const std::string &path) {
    for (size_t at = 1; at <= path.size(); ++at) {
        if (at != path.size() && path[at] != '/')
            continue;
        const std::string part = path.substr(0, at);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

// Copies through a side file renamed into place, so the server never serves half a file.
bool copy_file(const std::string &from, const std::string &to) {
    FILE *in = fopen(from.c_str(), "rb");
    if (in == nullptr)
        return false;
    durable_file out;
    if (!begin_published_file(&out, to)) {
        fclose(in);
        return false;
    }
    std::vector<char> block(1 << 16);
    size_t n;
    bool ok = true;
    while (ok && (n = fread(block.data(), 1, block.size(), in)) > 0)
        ok = out.write(block.data(), n) == 1;
    ok = ok && ferror(in) == 0;
    fclose(in);
    return ok && out.commit() == 1;
}

// The web root holds this image already, byte for byte and readable by all: it is left as
// it is (its time and inode, so its ETag, stay, and resumes and sync tools keep their copy),
// and only synced, as a copy would be, before the list that names it goes.
bool still_published(const std::string &path, const image &i) {
    struct stat status;
    if (lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size != i.size ||
        (status.st_mode & 0444) != 0444 || sha256_of(path) != i.hash)
        return false;
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool synced = fsync(fd) == 0;
    close(fd);
    return synced;
}

// A patch is worth listing only when it is clearly smaller than the image itself.
constexpr long long patch_percent_limit = 60;

// Images whose names differ only in their digits are versions of one client: a player who
// has one of them may be patched to another.
std::string name_family(const std::string &name) {
    std::string family;
    for (char c : name)
        if (c < '0' || c > '9')
            family += c;
    return family;
}

// An image a player may still have installed, and where its bytes are.
struct earlier_image {
    image listed;
    std::string path;
    bool hashed = false; // listed.hash was taken from the bytes at path, not from a list
};

// The images the previous publication listed (a web root holding a list), or every file of a
// folder of earlier images. False with a message when neither can be read.
bool read_earlier(const std::string &previous, std::vector<earlier_image> *earlier) {
    const std::string folder = previous + "/" + remote_directory;
    gzFile list = gzopen((folder + "/" + manifest_name).c_str(), "rb");
    if (list != nullptr) {
        char line[6000];
        bool line_start = true; // a longer line comes in pieces; only its first is read
        while (gzgets(list, line, sizeof line) != nullptr) {
            const bool first_piece = line_start;
            line_start = strchr(line, '\n') != nullptr;
            char hash[65];
            long long size = 0;
            int name_at = 0;
            if (!first_piece || line[0] == '#' ||
                sscanf(line, "%64s %lld %n", hash, &size, &name_at) != 2)
                continue;
            std::string name = line + name_at;
            while (!name.empty() && (name.back() == '\n' || name.back() == '\r'))
                name.pop_back();
            earlier->push_back({{name, hash, size}, folder + "/" + name});
        }
        gzclose(list);
        return true;
    }
    DIR *dir = opendir(previous.c_str());
    if (dir == nullptr) {
        fprintf(stderr, "duskmere-publish: cannot read '%s': %s\n", previous.c_str(),
                strerror(errno));
        return false;
    }
    while (dirent *item = readdir(dir)) {
        const std::string path = previous + "/" + item->d_name;
        struct stat status;
        if (stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode))
            earlier->push_back({{item->d_name, sha256_of(path), status.st_size}, path, true});
    }
    closedir(dir);
    return true;
}

// Makes target/patches/<new>-<old>.zst from each earlier image of the same family to each
// image, and returns the "# patch" lines of those worth listing. False on a write failure.
bool make_patches(const std::vector<earlier_image> &earlier, const std::vector<image> &images,
                  const std::string &source, const std::string &target, std::string *lines) {
    if (!make_folders(target + "/patches"))
        return false;
    // What each earlier file holds now, hashed once when first needed: a publication cut
    // short may have left other bytes under a listed name, and a patch from those would
    // be listed for the old hash yet fail on every player's copy.
    std::vector<std::string> held(earlier.size());
    for (const image &i : images)
        for (size_t k = 0; k < earlier.size(); ++k) {
            const earlier_image &e = earlier[k];
            struct stat status;
            if (name_family(e.listed.name) != name_family(i.name) || e.listed.hash == i.hash ||
                e.listed.hash.empty() || i.hash.empty())
                continue;
            if (stat(e.path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
                printf("no patch for %s from %s: the earlier image is not there\n", i.name.c_str(),
                       e.listed.name.c_str());
                continue;
            }
            if (!e.hashed && held[k].empty())
                held[k] = sha256_of(e.path);
            if (!e.hashed && held[k] != e.listed.hash) {
                printf("no patch for %s from %s: the earlier image is not the one listed\n",
                       i.name.c_str(), e.listed.name.c_str());
                continue;
            }
            const std::string file = "patches/" + i.hash + "-" + e.listed.hash + ".zst";
            std::string error;
            if (!make_delta_patch(e.path, source + "/" + i.name, target + "/" + file, &error) ||
                stat((target + "/" + file).c_str(), &status) != 0) {
                fprintf(stderr, "duskmere-publish: cannot make %s: %s\n", file.c_str(),
                        error.c_str());
                return false;
            }
            const long long percent = i.size > 0 ? status.st_size * 100 / i.size : 100;
            if (status.st_size * 100 >= i.size * patch_percent_limit) {
                unlink((target + "/" + file).c_str());
                printf("no patch for %s from %s: %lld %% of the image\n", i.name.c_str(),
                       e.listed.name.c_str(), percent);
                continue;
            }
            fixed_text line;
            if (!format_patch_line(i.hash.c_str(), e.listed.hash.c_str(), status.st_size,
                                   i.name.c_str(), &line)) {
                unlink((target + "/" + file).c_str());
                printf("no patch for %s from %s: the name is too long to list\n", i.name.c_str(),
                       e.listed.name.c_str());
                continue;
            }
            *lines += std::string(line.text) + "\n";
            printf("patch for %s from %s: %lld bytes (%lld %% of the image, %lld bytes saved)\n",
                   i.name.c_str(), e.listed.name.c_str(), (long long)status.st_size, percent,
                   i.size - (long long)status.st_size);
        }
    return true;
}

// header: comment lines that go before the images (empty for an unsigned list).
// key: the private key that signs the list ("" for none). A signed list carries its own
// signature; the signature file beside it is for launchers built before, and is put in place
// (synced) before the list, which goes last by one rename: a failure before that leaves the
// published list as it was. False with the reason in *error.
bool write_manifest(const std::string &path, const std::string &header,
                    const std::vector<image> &images, const std::string &key, std::string *error) {
    std::string text = header;
    for (const image &i : images) {
        const std::string line = published_manifest_line(i);
        if (line.empty()) {
            *error = "cannot list '" + i.name + "'";
            return false;
        }
        text += line;
    }
    std::string packed;
    if (!gzip_list(text, key, &packed, error))
        return false;
    *error = "cannot write '" + path + "'";
    durable_file out;
    return begin_published_file(&out, path) && out.write(packed.data(), packed.size()) == 1 &&
           (key.empty() ||
            write_signature_file(key, packed, path + remote_signature_suffix, error)) &&
           out.commit() == 1;
}

// What the web root tells of the signed lists published there before.
struct earlier_signing {
    bool known = true;          // the list (and a kept serial) could be read
    std::string why;            // why not
    uint64_t serial = 0;        // the highest serial a launcher may have accepted from here
    bool signed_before = false; // a signature, a kept serial or a listed serial is there
};

earlier_signing read_earlier_signing(const std::string &manifest_path) {
    earlier_signing earlier;
    uint64_t listed = 0, kept = 0;
    std::string why;
    const std::string kept_path = manifest_path + kept_serial_suffix;
    if (!published_serial(manifest_path, &listed, &why)) {
        earlier.known = false;
        earlier.why = "cannot read the serial of '" + manifest_path + "': " + why;
    }
    if (!kept_serial(kept_path, &kept, &why)) {
        earlier.known = false;
        earlier.why += std::string(earlier.why.empty() ? "" : "; ") + "cannot read '" + kept_path +
                       "': " + why;
    }
    struct stat status;
    const bool signature = lstat((manifest_path + remote_signature_suffix).c_str(), &status) == 0;
    earlier.serial = std::max(listed, kept);
    earlier.signed_before = signature || listed != 0 || lstat(kept_path.c_str(), &status) == 0;
    // A signature beside a list without a serial: a signed list was replaced, and the
    // serial launchers took from it is gone with it.
    if (earlier.known && earlier.serial == 0 && signature) {
        earlier.known = false;
        earlier.why = "'" + manifest_path + "' carries no serial, yet a signature lies beside it";
    }
    return earlier;
}

// The signed list's serial: the one given, or one above the highest published here. 0 with
// a message on stderr that says how to go on when it cannot be decided or would not rise.
uint64_t next_serial(const signing_choice &choice, const earlier_signing &earlier) {
    if (choice.serial == 0 && !earlier.known) {
        fprintf(stderr,
                "duskmere-publish: %s; pass --serial N with N above the last serial published "
                "there\n",
                earlier.why.c_str());
        return 0;
    }
    if (choice.serial != 0) {
        if (choice.serial > earlier.serial)
            return choice.serial;
        const unsigned long long last = earlier.serial;
        fprintf(stderr,
                "duskmere-publish: serial %llu is not above serial %llu, published there "
                "already; pass --serial N with N above %llu\n",
                (unsigned long long)choice.serial, last, last);
        return 0;
    }
    if (earlier.serial == UINT64_MAX) {
        fprintf(stderr, "duskmere-publish: the published serial is the highest there is\n");
        return 0;
    }
    return earlier.serial + 1;
}

// The signed list's comment lines: the serial and the expiry.
std::string signed_header(const signing_choice &choice, uint64_t serial) {
    std::string header = "# serial " + std::to_string(serial) + "\n";
    if (choice.expires_days > 0) {
        char when[32];
        format_update_time(int64_t(time(nullptr)) + int64_t(choice.expires_days) * 86400, when,
                           sizeof when);
        header += std::string("# expires ") + when + "\n";
    }
    return header;
}

// An unsigned list over a signed one: launchers with keys refuse it either way, yet the next
// signed list must still rise above the serial they took. False with a message when that
// serial is unknown.
bool earlier_serial_known(const earlier_signing &earlier) {
    if (!earlier.known)
        fprintf(stderr,
                "duskmere-publish: %s, so the serial launchers took from this signed web root "
                "is unknown; publish with --key KEYFILE --serial N, N above the last serial "
                "published there\n",
                earlier.why.c_str());
    return earlier.known;
}

// Reads the options before the two folders. 1 with *first the index of IMAGES_FOLDER,
// 0 when an option is unknown or its value bad.
int read_options(int argc, char **argv, signing_choice *choice, int *first) {
    int i = 1;
    for (; i + 1 < argc && strncmp(argv[i], "--", 2) == 0; i += 2) {
        const std::string option = argv[i];
        const char *value = argv[i + 1];
        char *end = nullptr;
        if (option == "--key") {
            choice->key = value;
        } else if (option == "--previous") {
            choice->previous = value;
        } else if (option == "--serial") {
            if (!parse_update_serial(value, &choice->serial))
                return 0;
        } else if (option == "--expires-days") {
            errno = 0;
            choice->expires_days = strtol(value, &end, 10);
            if (errno != 0 || *end != '\0' || choice->expires_days < 1 ||
                choice->expires_days > 36500)
                return 0;
        } else {
            return 0;
        }
    }
    // --serial and --expires-days only mean something in a signed list.
    if (choice->key.empty() && (choice->serial != 0 || choice->expires_days != 0))
        return 0;
    *first = i;
    return argc - i == 2;
}

// One publication: what it reads before anything changes, and what it writes.
struct publication {
    std::string source;        // the images folder
    std::string target;        // WEB_ROOT/<update folder>
    std::string manifest_path; // the list in target
    std::string header;        // the list's comment lines: serial, expiry, patches
    std::vector<earlier_image> earlier;
    earlier_signing history;
    bool unsigned_over_signed = false;
    std::vector<image> images; // newest first once read
};

// Reads what must be known before anything is copied: the earlier images (the old web root
// may be this one) and, for a signed list, the key and the serial. False after a message.
bool settle_signing(const signing_choice &choice, publication *p) {
    if (!choice.previous.empty() && !read_earlier(choice.previous, &p->earlier))
        return false;
    p->history = read_earlier_signing(p->manifest_path);
    if (!choice.key.empty()) {
        std::string public_key, error;
        if (!signing_public_key(choice.key, &public_key, &error)) {
            fprintf(stderr, "duskmere-publish: %s\n", error.c_str());
            return false;
        }
        const uint64_t serial = next_serial(choice, p->history);
        if (serial == 0)
            return false;
        p->header = signed_header(choice, serial);
    }
    p->unsigned_over_signed = choice.key.empty() && p->history.signed_before;
    return !p->unsigned_over_signed || earlier_serial_known(p->history);
}

// Every file of source, each checked as the launcher would, newest name first. False after
// a message for each refused file, or when there are none.
bool read_images(const std::string &source, std::vector<image> *images) {
    DIR *folder = opendir(source.c_str());
    if (folder == nullptr) {
        fprintf(stderr, "duskmere-publish: cannot read folder '%s': %s\n", source.c_str(),
                strerror(errno));
        return false;
    }
    bool refused = false;
    while (dirent *item = readdir(folder)) {
        const std::string name = item->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat status;
        const std::string path = source + "/" + name;
        if (stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
            fprintf(stderr, "duskmere-publish: refusing '%s': not a plain file\n", name.c_str());
            refused = true;
            continue;
        }
        if (status.st_size > 0x7fffffffLL) {
            fprintf(stderr, "duskmere-publish: refusing '%s': larger than 2 GiB - 1 bytes\n",
                    name.c_str());
            refused = true;
            continue;
        }
        if (const char *why = refusal(name, status.st_size)) {
            fprintf(stderr, "duskmere-publish: refusing '%s': %s\n", name.c_str(), why);
            refused = true;
            continue;
        }
        images->push_back({name, "", static_cast<long long>(status.st_size)});
    }
    closedir(folder);
    if (refused)
        return false;
    if (images->empty()) {
        fprintf(stderr, "duskmere-publish: no images in '%s'\n", source.c_str());
        return false;
    }
    // Newest first: with version-numbered names the greatest name is the newest image.
    std::sort(images->begin(), images->end(),
              [](const image &a, const image &b) { return a.name > b.name; });
    return true;
}

// Hashes and copies the images, makes the patches, then writes the list (signed when asked)
// and settles the side files beside it. False after a message.
bool write_publication(const signing_choice &choice, publication *p) {
    if (!make_folders(p->target)) {
        fprintf(stderr, "duskmere-publish: cannot create '%s': %s\n", p->target.c_str(),
                strerror(errno));
        return false;
    }
    for (image &i : p->images)
        i.hash = sha256_of(p->source + "/" + i.name);
    // Patches first: an image published again under its old name replaces the earlier bytes.
    if (!choice.previous.empty() &&
        !make_patches(p->earlier, p->images, p->source, p->target, &p->header))
        return false;
    for (image &i : p->images) {
        const std::string published = p->target + "/" + i.name;
        if (!i.hash.empty() && still_published(published, i))
            continue;
        if (i.hash.empty() || !copy_file(p->source + "/" + i.name, published)) {
            fprintf(stderr, "duskmere-publish: cannot publish '%s'\n", i.name.c_str());
            return false;
        }
    }
    std::string error;
    // The serial is kept before the signed list goes, so no failure can lose it.
    if (p->unsigned_over_signed &&
        !keep_serial(p->manifest_path + kept_serial_suffix, p->history.serial, &error)) {
        fprintf(stderr, "duskmere-publish: %s\n", error.c_str());
        return false;
    }
    if (!write_manifest(p->manifest_path, p->header, p->images, choice.key, &error)) {
        fprintf(stderr, "duskmere-publish: %s\n", error.c_str());
        return false;
    }
    if (p->unsigned_over_signed) {
        // The replaced list's signature would only make launchers with keys report a forgery.
        const std::string stale = p->manifest_path + remote_signature_suffix;
        if (unlink(stale.c_str()) != 0 && errno != ENOENT) {
            fprintf(stderr, "duskmere-publish: cannot remove '%s': %s; remove it by hand\n",
                    stale.c_str(), strerror(errno));
            return false;
        }
    } else if (!choice.key.empty()) {
        // The signed list now carries a serial above the kept one.
        unlink((p->manifest_path + kept_serial_suffix).c_str());
    }
    return true;
}

// What was published, and the warning of an unsigned list over a signed one.
void report(const signing_choice &choice, const publication &p) {
    for (const image &i : p.images)
        printf("published %s (%lld bytes, sha256 %s)\n", i.name.c_str(), i.size, i.hash.c_str());
    printf("manifest %s/%s lists %zu images\n", p.target.c_str(), manifest_name, p.images.size());
    if (!choice.key.empty())
        printf("signed %s (and %s%s), the list carrying:\n%s", manifest_name, manifest_name,
               remote_signature_suffix, p.header.c_str());
    if (p.unsigned_over_signed)
        fprintf(stderr,
                "duskmere-publish: the list is not signed, but serial %llu was signed here "
                "before: launchers built with update keys refuse it; the next signed "
                "publication goes on above serial %llu\n",
                (unsigned long long)p.history.serial, (unsigned long long)p.history.serial);
}

} // namespace

int main(int argc, char **argv) {
    if (argc == 2 && (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0)) {
        usage(stdout);
        return 0;
    }
    if (argc == 3 && (strcmp(argv[1], "keygen") == 0 || strcmp(argv[1], "pubkey") == 0))
        return key_command(argv[1], argv[2]);
    signing_choice choice;
    int first = 0;
    if (!read_options(argc, argv, &choice, &first)) {
        usage(stderr);
        return 2;
    }
    publication p;
    p.source = argv[first];
    p.target = std::string(argv[first + 1]) + "/" + remote_directory;
    p.manifest_path = p.target + "/" + manifest_name;
    // A signed publication's key and serial are settled before anything is copied.
    if (!settle_signing(choice, &p) || !read_images(p.source, &p.images) ||
        !write_publication(choice, &p))
        return 1;
    report(choice, p);
    return 0;
}
