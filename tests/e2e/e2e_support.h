// End-to-end test support: published images, a player's home, screenshots.
#pragma once

#include "tests/support/files.h"
#include "tests/support/local_manifest.h"
#include "tests/support/nginx.h"
#include "tests/support/process.h"

#include <memory>
#include <string>
#include <vector>

// Where the server keeps the images and their list, as the launcher asks for them.
inline const std::string remote = "/downloads/korvix_v3/";
inline const std::string list_path = remote + "manifest_linux32_executables.txt.gz";

// The line the stand-in client prints when the launcher started the image name.
inline std::string started_line(const std::string &name) {
    return "Duskmere client korvix_v1.01 started as '" + name + "' with: -l 1.095-gtk-rc4\n";
}

// nginx settings that serve the client images (not their list) at kib_per_second.
inline std::string slow_images(int kib_per_second) {
    return "location " + remote + "korvix_ { limit_rate " + std::to_string(kib_per_second) + "k; }";
}

inline bool contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// One client image: its name and its bytes.
struct client_image {
    std::string name;
    std::string content;
};

// A stand-in client program (it prints its name and arguments) with a trailer that makes
// each image's content its own; padding adds that many extra bytes.
client_image make_image(const std::string &name, size_t padding = 0);
// The local manifest's line for an installed image.
std::string manifest_line(const client_image &image);

// A scratch world: web root, the player's home and the launcher's executables folder.
struct e2e_world {
    scratch_dir dir{"e2e"};
    std::string www = dir / "www";
    std::string home = dir / "home";
    std::string config = home + "/.Duskmere";
    std::string exe = config + "/executables";
    std::string manifest = exe + "/update_manifest.lst";
    std::string remote = www + "/downloads/korvix_v3";
    std::string launcher; // the program run_launcher starts: launcher_path() by default

    e2e_world();
    // Runs duskmere-publish (with options before the folders) on these images; true when
    // it succeeded.
    bool publish(const std::vector<client_image> &images,
                 const std::vector<std::string> &options = {});
    // The same run, with its exit status and what it printed.
    process_result run_publisher(const std::vector<client_image> &images,
                                 const std::vector<std::string> &options = {});
    // Puts images into the executables folder with their manifest lines (in this order).
    void install(const std::vector<client_image> &images);
    // The launcher with this home on the sandbox's display, until the client ends it.
    process_result run_launcher(const std::vector<std::string> &args = {}, int timeout_ms = 60000);
    // The launcher started in the background, its output appended to output_path; the
    // handle kills it (SIGKILL) when dropped.
    std::unique_ptr<background_process> start_launcher(const std::vector<std::string> &args,
                                                       const std::string &output_path);
    std::vector<std::string> launcher_env() const;
    // Every line of the local manifest whose file is not installed as listed (missing, of
    // another size or another SHA-256), one "name: why" line each; empty when all are whole.
    std::string listed_but_not_whole() const;
};

// One record of a local manifest, as listed.
struct listed_file {
    std::string hash;
    long size = -1;
    std::string name;
};
// The records of a manifest file in file order; comments and blank lines are skipped.
std::vector<listed_file> listed_files(const std::string &manifest_path);
// Size of the file at path, or -1 when it cannot be read.
long file_size(const std::string &path);
// The length of the part a resume note at path vouches for, or -1 when it names none.
long noted_length(const std::string &note_path);
// How many times part occurs in text (not overlapping).
size_t count_of(const std::string &text, const std::string &part);

// The launcher's debug log: fixed and shared by every user of the machine (so anyone may
// make it a link first); one per sandbox, appended by every launcher.
inline constexpr char debug_log_path[] = "/tmp/duskmere_korvix_launcher.txt";
std::string debug_log();
// One row of the screen as RGB triples, taken with ImageMagick's import; empty on failure.
std::vector<unsigned char> screen_row(int y, const std::string &scratch_file);
