// Test support: a throw-away certificate authority and server certificates, made with openssl.
#pragma once

#include <initializer_list>
#include <string>

// A server's key and certificate as files, for openssl s_server or nginx.
struct server_certificate {
    std::string key;         // private key (PEM)
    std::string certificate; // the server's certificate alone (PEM)
    std::string chain;       // the certificate followed by its issuing CAs below the root:
                             // what a server sends (nginx's ssl_certificate)
    bool ok = false;
};

// What to put in a server certificate. alt_names is the subjectAltName value as openssl
// takes it ("DNS:game.test,IP:127.0.0.1"; "" for none); days below 0 make one that
// expired a day ago (valid from now, until a day before).
struct certificate_request {
    std::string label;       // file names in the CA's folder: LABEL.key, LABEL.pem
    std::string common_name; // the subject's CN
    std::string alt_names;
    int days = 30;
};

// A CA with an EC P-256 key in a folder of its own, made with the openssl command. Point
// SSL_CERT_FILE at certificate() to trust it; a second test_ca makes an untrusted issuer.
class test_ca {
  public:
    // A root CA named name, its files in folder (made when missing).
    test_ca(const std::string &folder, const std::string &name);

    bool ok() const { return ok_; }
    // What the openssl command printed when a step failed.
    const std::string &error() const { return error_; }
    const std::string &certificate() const { return certificate_; }
    const std::string &folder() const { return folder_; }

    // A CA signed by this one, with its files in a sub-folder named name; the leaves it
    // issues carry the intermediates up to this root in their chain.
    test_ca intermediate(const std::string &name);
    // A server certificate signed by this CA.
    server_certificate issue(const certificate_request &request);
    // A self-signed server certificate (its own issuer), kept in this CA's folder.
    server_certificate self_signed(const certificate_request &request);
    // Issues leaf (one of this CA's) again after replacing the bytes from with to (of the
    // same length) everywhere in it: names that the openssl command cannot write, such as
    // one with a NUL byte inside. Returns true when done.
    bool reissue_replacing(server_certificate &leaf, const std::string &from,
                           const std::string &to);

  private:
    test_ca() = default;
    bool run(const std::string &step, const std::initializer_list<std::string> &arguments);
    std::string next_serial();
    // The file names of a server certificate and its configuration, written; ok tells.
    server_certificate leaf_files(const certificate_request &request);
    // A new key base.key and its certificate base.pem signed by this CA, with the
    // extensions of section in base.cnf.
    bool sign_new_key(const std::string &base, const std::string &subject_text,
                      const std::string &section, int days);

    std::string folder_;
    std::string key_;
    std::string certificate_;
    std::string chain_; // this CA's own certificate and those below the root; "" for a root
    int serial_ = 1;
    bool ok_ = false;
    std::string error_;
};
