// duskmere-publish's signing: Ed25519 key files, the manifest's signature and its serial.
#pragma once

#include <cstdint>
#include <string>

// Writes a new Ed25519 private key (PEM) to path with mode 0600; an existing file or link
// there is never replaced. Returns 1 with the public key's base64 in *public_key, 0 with
// the reason in *error.
int generate_signing_key(const std::string &path, std::string *public_key, std::string *error);
// The base64 public key of the private key in path; 0 with the reason in *error.
int signing_public_key(const std::string &path, std::string *public_key, std::string *error);

// Writes the one-line base64 Ed25519 signature of the file at data_path, made with the
// private key in key_path, to signature_path (through a side file renamed into place).
// Returns 1, or 0 with the reason in *error.
int sign_file(const std::string &key_path, const std::string &data_path,
              const std::string &signature_path, std::string *error);
// The same for the bytes data: the signature file launchers built before the list carried
// its signature ask for. It is synced before the call returns.
int write_signature_file(const std::string &key_path, const std::string &data,
                         const std::string &signature_path, std::string *error);

// Compresses text at the highest level into the gzip file *packed. With a key_path, its
// header carries the Ed25519 signature of every byte after the header (the list's own
// signature); with "" it is a plain gzip header. Returns 1, or 0 with the reason in *error.
int gzip_list(const std::string &text, const std::string &key_path, std::string *packed,
              std::string *error);

// Reads the serial ("# serial N") of the gzip manifest at path into *serial: 0 when the file
// is missing or names none. Returns 1, or 0 with the reason in *why when the file is not one
// whole gzip stream (empty, plain text, cut short, corrupt) or a serial or expiry line does
// not parse.
int published_serial(const std::string &path, uint64_t *serial, std::string *why);

// The serial kept at path (one decimal line) when an unsigned list replaced a signed one, so
// that the next signed list still rises above what launchers accepted: 0 when there is no
// such file. Returns 1, or 0 with the reason in *why when it does not parse.
int kept_serial(const std::string &path, uint64_t *serial, std::string *why);
// Writes serial to path as kept_serial reads it (through a side file renamed into place).
// Returns 1, or 0 with the reason in *error.
int keep_serial(const std::string &path, uint64_t serial, std::string *error);
