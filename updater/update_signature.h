// Trusted updates: built-in public keys, the manifest's signature, its serial and expiry.
#pragma once

#include "client/fixed_text.h"
#include "http/http_downloader.h"
#include "http/http_run.h"
#include "updater/inline_signature.h"

#include <cstddef>
#include <cstdint>
#include <vector>

constexpr int32_t update_key_bytes = 32;       // an Ed25519 public key
constexpr int32_t update_signature_bytes = 64; // an Ed25519 signature
constexpr int32_t max_update_keys = 8;
// The compressed manifest is held whole until its signature is checked; beyond this it
// is refused rather than held.
constexpr size_t max_signed_manifest_bytes = size_t(64) << 20;
// A signature file is one line of 88 characters; anything much longer is not one.
constexpr int32_t max_signature_file_bytes = 1024;
// Blanks an editor may leave after the signature's 88 characters.
constexpr int32_t max_signature_blanks = 64;
// Sent with the requests for the list and its signature: a cache in between may answer
// them only once the origin has confirmed its copy, so a new release is never hidden.
constexpr char update_list_request_headers[] = "Cache-Control: no-cache\r\n";
// The SHA-256 of the accepted compressed list, in lowercase hex, kept beside its serial.
constexpr int32_t update_list_hash_digits = 64;

struct update_key {
    unsigned char bytes[update_key_bytes];
};

// 1 when an Ed25519 point encoding is one anyone can sign for or that stands for a point
// another text stands for too: one of the 8 points of small order, y not below p, or x = 0
// with the sign bit set. Such a public key, or such an R in a signature, is refused.
int is_weak_update_point(const unsigned char encoding[update_key_bytes]);

// Parses the build's key list: base64 texts of 32 bytes separated by commas (blanks around
// each allowed). Returns the number of keys stored in keys (at most capacity), 0 for an
// empty or blank text, -1 when any part is not such a key, is a weak point, or there are
// more than capacity.
int32_t parse_update_keys(const char *text, update_key *keys, int32_t capacity);

// Parses a signature file's content: the 88 characters of base64 of 64 bytes, then at most
// max_signature_blanks blanks, then at most one line end ("\n", "\r\n" or "\r").
// Returns 1 with signature filled, 0 otherwise.
int parse_update_signature(const unsigned char *content, size_t length,
                           unsigned char signature[update_signature_bytes]);

// The index of the key whose Ed25519 signature over data this is, or -1 for none. Weak keys
// never verify, nor does a signature whose R is a weak point or whose S is not below the
// group order.
int32_t find_update_signer(const update_key *keys, int32_t count,
                           const unsigned char signature[update_signature_bytes],
                           const unsigned char *data, size_t length);

// What the manifest's signed comment lines said.
struct update_metadata {
    uint64_t serial; // 0 while no "# serial" line was read
    int64_t expires; // seconds since the epoch, when has_expires
    int has_expires; // an "# expires" line was read
    int malformed;   // a serial or expiry line did not parse, or came twice
};
void clear_update_metadata(update_metadata *metadata);

// "1" to "18446744073709551615": digits only, no leading zero. 1 with *serial set, else 0.
int parse_update_serial(const char *text, uint64_t *serial);
// "YYYY-MM-DDTHH:MM:SSZ" (UTC, a real date, years 1970 to 9999). 1 with *seconds set, else 0.
int parse_update_time(const char *text, int64_t *seconds);
// The same form for seconds since the epoch, into text (at least 21 bytes).
void format_update_time(int64_t seconds, char *text, size_t size);

// Reads one comment line of the manifest. "# serial N" and "# expires TIME" are metadata
// (a malformed or repeated one marks the metadata malformed); other lines are ignored.
void read_update_metadata_line(const char *line, update_metadata *metadata);

// Decides whether verified metadata may be used after accepted_serial was seen, at now
// (seconds since the epoch). 1 when it may; 0 with the player's console line in *why.
// manifest_name names the list in that line.
int judge_update_metadata(const update_metadata &metadata, const char *manifest_name,
                          uint64_t accepted_serial, int64_t now, fixed_text *why);

// The highest serial accepted so far and the SHA-256 of the list that carried it.
struct accepted_update {
    uint64_t serial;                        // 0 when none was accepted yet
    char hash[update_list_hash_digits + 1]; // empty for a file older launchers wrote
};

// Reads the file at path: "SERIAL HEX\n", or "SERIAL\n" as older launchers wrote it. 1 with
// *accepted set (serial 0 when there is no file yet); 0 when the file cannot be read or
// holds neither form.
int load_accepted_serial(const char *path, accepted_update *accepted);
// Replaces the file at path with "SERIAL HEX\n" through a synced side file (path + ".tmp")
// renamed over it; links are not followed. 1 on success, 0 on failure (the old file stays).
int save_accepted_serial(const char *path, uint64_t serial, const char *hash);

// Where the accepted serial of directory is kept (accepted_serial_name in it), into path.
// 1, or 0 when the path does not fit.
int accepted_serial_path(const char *directory, fixed_text *path);

// What a list that may be used leaves to keep once the run takes it.
struct accepted_list {
    int save;        // 1 when its serial or its hash is not the one kept yet
    uint64_t serial; // its serial
    char hash[update_list_hash_digits + 1];
    fixed_text path; // the accepted serial's file
};

// Loads what was accepted in directory, judges metadata against it and the clock, and refuses
// other bytes under the accepted serial (list_hash: the hex SHA-256 of the compressed list).
// 1 when the list may be used, with *keep filled; 0 with the console line in *why.
int judge_accepted_list(const update_metadata &metadata, const char *list_hash,
                        const char *manifest_name, const char *directory, int64_t now,
                        accepted_list *keep, fixed_text *why);
// Saves a higher serial with its list's hash, or the hash a file older launchers wrote lacks
// (nothing when keep.save is 0). 1 when done; 0 with the console line in *why.
int keep_accepted_list(const accepted_list &keep, fixed_text *why);

// One signed fetch of the manifest. The fetcher hands it the compressed bytes as they
// arrive (hold), then asks it to check the list's own signature, or else to fetch and check
// the signature file (verify), before any of them is inflated, and gives it every comment
// line it parses.
class signed_manifest_check {
  public:
    signed_manifest_check();

    // Parses the built-in key list. 1 when it holds at least one key, 0 otherwise.
    int set_keys(const char *keys_text);
    // Takes keys already parsed (at most max_update_keys of them).
    void use_keys(const update_key *given, int32_t count);

    // Starts a new fetch: nothing held, no metadata, no failure.
    void reset();
    // Appends compressed bytes and reads the header's signature from them. 0 (with failure
    // set) once more than the cap would be held.
    int hold(const unsigned char *bytes, int32_t count);
    // Checks the signature in the held list's header against the bytes after it; a list
    // without one is checked against manifest_path + ".sig", fetched from host of run (from
    // the run's hosts in turn when host is null).
    // 1 when a built-in key made it (list_hash then set); 0 with the console line in failure.
    int verify(http_run &run, const http_host *host, const char *manifest_path);

    std::vector<unsigned char> held; // the compressed manifest as served
    update_metadata metadata;
    fixed_text failure; // the console line of the last refusal, empty when none
    int32_t signer;     // index of the key that verified, -1 before
    // Hex SHA-256 of held, once verified; of a list that carries its signature, of the list
    // with the header the publisher writes (what else a header holds is not signed).
    char list_hash[update_list_hash_digits + 1];
    update_key keys[max_update_keys];
    int32_t key_count;
    // Of the last verify: 1 when a signature file arrived but is not the held list's.
    int mismatch;
    // Set by the fetcher while it fetches the list and its signature file again after a
    // mismatch: one still there is told as a mismatched pair.
    int second_look;
    inline_signature_reader inline_reader; // the held list's header
    // How the signature's download ended, its status and its stall limit, for the line that
    // moves on to another host.
    download_outcome fetch_outcome;
    int fetch_status;
    int fetch_stall_ms;

  private:
    int check_inline(const char *manifest_name);
    int check_signature_file(http_run &run, const http_host *host, const char *manifest_path,
                             const char *manifest_name);
    int hash_held(const char *manifest_name, const unsigned char *head, size_t count, size_t skip);
};
