// End-to-end test support: image making and publishing, screenshots.
#include "tests/e2e/e2e_support.h"

#include "tests/support/nginx.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

// Builds the scratch worlds that end-to-end tests publish into, install into and run the launcher
// in, plus the checks made on them afterwards. make_image gives each image a distinct content by
// appending a trailer with its name to the built demo client. e2e_world lays out the web root and
// the player's home: publish fills the web root through duskmere-publish, install fills the
// executables folder and its manifest, and run_launcher or start_launcher start the launcher with
// one shared environment. listed_files and listed_but_not_whole read the manifest back against the
// installed bytes, while count_of, noted_length and screen_row read logs, resume notes and
// screenshots.
client_image make_image(const std::string &name, size_t padding) {
    std::string content = read_file(DUSKMERE_BINARY_DIR "/demo-images/korvix_v1.01");
    content += "\nimage " + name + "\n";
    content.append(padding, '\0');
    return {name, content};
}

std::string manifest_line(const client_image &image) {
    return manifest_record(sha256_hex(image.content), long(image.content.size()), image.name);
}

e2e_world::e2e_world() : launcher(launcher_path()) {
    chmod(dir.path().c_str(), 0755); // nginx's worker reads below it
    std::string cmd = "mkdir -p '" + exe + "' '" + www + "'";
    if (system(cmd.c_str()) != 0) {
    }
}

bool e2e_world::publish(const std::vector<client_image> &images,
                        const std::vector<std::string> &options) {
    return run_publisher(images, options).exit_code == 0;
}

process_result e2e_world::run_publisher(const std::vector<client_image> &images,
                                        const std::vector<std::string> &options) {
    process_result r;
    // The folder is emptied on every call, so images staged for an earlier publish are not
    // published again with the next.
    const std::string folder = dir / "images";
    if (system(("rm -rf '" + folder + "' && mkdir -p '" + folder + "'").c_str()) != 0)
        return r;
    for (const client_image &i : images)
        if (!write_file(folder + "/" + i.name, i.content))
            return r;
    // Options go before the two folders, which follow in the order images folder, then web root.
    std::vector<std::string> argv{DUSKMERE_BINARY_DIR "/duskmere-publish"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(folder);
    argv.push_back(www);
    r = run_process(argv, {}, 20000);
    if (system(("chmod -R a+rX '" + www + "'").c_str()) != 0)
        r.exit_code = -1; // nginx's worker could not read what was published
    return r;
}

void e2e_world::install(const std::vector<client_image> &images) {
    // The manifest is rewritten whole, so images from an earlier install drop out of it even
    // though their files stay on disk.
    std::string lines = manifest_header;
    for (const client_image &i : images) {
        write_file(exe + "/" + i.name, i.content);
        // The launcher runs installed images as programs, so each gets owner execute permission.
        chmod((exe + "/" + i.name).c_str(), 0700);
        lines += manifest_line(i);
    }
    write_file(manifest, lines);
}

std::vector<std::string> e2e_world::launcher_env() const {
    return {"HOME=" + home, "DISPLAY=:77", "NO_AT_BRIDGE=1", "GDK_BACKEND=x11"};
}

process_result e2e_world::run_launcher(const std::vector<std::string> &args, int timeout_ms) {
    std::vector<std::string> argv{launcher};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, launcher_env(), timeout_ms);
}

std::unique_ptr<background_process> e2e_world::start_launcher(const std::vector<std::string> &args,
                                                              const std::string &output_path) {
    std::vector<std::string> argv{launcher};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<background_process>(argv, launcher_env(), output_path);
}

std::vector<listed_file> listed_files(const std::string &manifest_path) {
    std::vector<listed_file> files;
    std::istringstream lines(read_file(manifest_path));
    std::string line;
    while (std::getline(lines, line)) {
        // Blank lines and comment lines, including the header, yield no record.
        if (line.empty() || line[0] == '#')
            continue;
        listed_file f;
        std::istringstream fields(line);
        fields >> f.hash >> f.size >> f.name;
        files.push_back(f);
    }
    return files;
}

long file_size(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? long(st.st_size) : -1;
}

long noted_length(const std::string &note_path) {
    const std::string text = read_file(note_path);
    const size_t at = text.rfind("\nlength ");
    // The 8 skips "\nlength ", and rfind picks the last such line; for example "...\nlength
    // 4096\n" gives 4096.
    return at == std::string::npos ? -1 : atol(text.c_str() + at + 8);
}

size_t count_of(const std::string &text, const std::string &part) {
    size_t n = 0;
    // Each search resumes past the whole match, so "aa" counts twice in "aaaa", not three times.
    for (size_t at = text.find(part); at != std::string::npos;
         at = text.find(part, at + part.size()))
        ++n;
    return n;
}

std::string e2e_world::listed_but_not_whole() const {
    std::string problems;
    for (const listed_file &f : listed_files(manifest)) {
        const std::string path = exe + "/" + f.name;
        // At most one reason is reported per file, checked in the order missing, size, content;
        // the hash is only computed once the size matches.
        if (!file_exists(path))
            problems += f.name + ": listed but missing\n";
        else if (file_size(path) != f.size)
            problems += f.name + ": " + std::to_string(file_size(path)) + " bytes, listed " +
                        std::to_string(f.size) + "\n";
        else if (sha256_hex(read_file(path)) != f.hash)
            problems += f.name + ": content is not the listed one\n";
    }
    return problems;
}

std::string debug_log() {
    return read_file(debug_log_path);
}

std::vector<unsigned char> screen_row(int y, const std::string &scratch_file) {
    std::vector<unsigned char> row;
    process_result r =
        run_process({"/usr/bin/import", "-window", "root", "-depth", "8", "ppm:" + scratch_file},
                    {"DISPLAY=:77"}, 20000);
    if (r.exit_code != 0)
        return row;
    const std::string ppm = read_file(scratch_file);
    int width = 0, height = 0, maximum = 0, header = 0;
    // %n stores how many bytes the header used, and only a binary P6 with 255 as its maximum is
    // read.
    if (sscanf(ppm.c_str(), "P6 %d %d %d%n", &width, &height, &maximum, &header) != 3 ||
        maximum != 255 || y < 0 || y >= height)
        return row;
    // One whitespace byte follows the header, then rows of width*3 bytes; for width 640 and y 2
    // the row starts at header + 1 + 3840.
    const size_t start = size_t(header) + 1 + size_t(y) * size_t(width) * 3;
    // A file too short to hold the whole row yields an empty result rather than a partial row.
    if (ppm.size() < start + size_t(width) * 3)
        return row;
    row.assign(ppm.begin() + long(start), ppm.begin() + long(start + size_t(width) * 3));
    return row;
}
