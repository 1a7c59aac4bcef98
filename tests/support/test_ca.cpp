// Test support: a throw-away CA and its server certificates, each step one openssl command.
#include "tests/support/test_ca.h"

#include "tests/support/files.h"
#include "tests/support/process.h"

#include <sys/stat.h>

#include <vector>

namespace {

// Every step runs this one binary: run puts it in front of the step's arguments before calling
// run_process.
const char openssl_path[] = "/usr/bin/openssl";

// Our own configuration, so the machine's openssl.cnf adds no extensions of its own.
const char config_head[] = "[req]\n"
                           "distinguished_name = dn\n"
                           "prompt = no\n"
                           "[dn]\n"
                           "[ca]\n"
                           "basicConstraints = critical,CA:TRUE\n"
                           "keyUsage = critical,keyCertSign,cRLSign\n"
                           "subjectKeyIdentifier = hash\n"
                           "authorityKeyIdentifier = keyid:always\n"
                           "[leaf]\n"
                           "basicConstraints = CA:FALSE\n"
                           "keyUsage = critical,digitalSignature\n"
                           "extendedKeyUsage = serverAuth\n"
                           "subjectKeyIdentifier = hash\n";

// An empty common name gives a subject with the organization field alone; any other, such as
// "game.test", gives "/CN=game.test" and nothing else.
std::string subject(const std::string &common_name) {
    return common_name.empty() ? "/O=duskmere-test" : "/CN=" + common_name;
}

// openssl takes no validity that ended before -1 days.
std::string days_argument(int days) {
    // Values below zero all become -1, so -5 and -1 both give "-1"; 0 and up pass through, as 30
    // gives "30".
    return std::to_string(days < 0 ? -1 : days);
}

} // namespace

// The configuration is written before openssl runs because the req step reads it with -config and
// takes its extensions from the "ca" section. chain_ stays empty: a root adds nothing after the
// leaf in the chains it writes.
test_ca::test_ca(const std::string &folder, const std::string &name) : folder_(folder) {
    // The result is not checked: a folder that already exists is used as is, and any other failure
    // shows up as a failed write or openssl step.
    mkdir(folder_.c_str(), 0755);
    key_ = folder_ + "/ca.key";
    certificate_ = folder_ + "/ca.pem";
    // The && order means openssl runs only after ca.cnf is written; a failed write leaves error_
    // untouched, so ok() is false with nothing in error().
    ok_ =
        write_file(folder_ + "/ca.cnf", config_head) &&
        run("make the CA", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                            "-nodes", "-keyout", key_, "-out", certificate_, "-days", "30", "-subj",
                            subject(name), "-config", folder_ + "/ca.cnf", "-extensions", "ca"});
}

// argv is the binary, then the arguments in the order given. A nonzero exit appends "step: output"
// and a newline to error_, so the messages of several failed steps pile up in one string.
bool test_ca::run(const std::string &step, const std::initializer_list<std::string> &arguments) {
    std::vector<std::string> argv{openssl_path};
    argv.insert(argv.end(), arguments);
    process_result result = run_process(argv, {}, 20000);
    if (result.exit_code == 0)
        return true;
    error_ += step + ": " + result.output + "\n";
    return false;
}

// Post-increment: the first call gives "1", the next "2", so each certificate this object signs
// gets a serial of its own; a CA made by intermediate starts again at 1.
std::string test_ca::next_serial() {
    return std::to_string(serial_++);
}

// Two commands, the second only when the first exits 0: req makes base.key and base.csr from
// base.cnf, then x509 signs the request with this CA's key, taking extensions from section of
// base.cnf. The signing arguments, and so next_serial, are built only when that step runs, so a
// failed request uses up no serial. base.cnf must exist first.
bool test_ca::sign_new_key(const std::string &base, const std::string &subject_text,
                           const std::string &section, int days) {
    return run("request " + base,
               {"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", base + ".key", "-out", base + ".csr", "-subj", subject_text, "-config",
                base + ".cnf"}) &&
           run("sign " + base,
               {"x509", "-req", "-in", base + ".csr", "-CA", certificate_, "-CAkey", key_,
                "-set_serial", next_serial(), "-days", days_argument(days), "-extfile",
                base + ".cnf", "-extensions", section, "-out", base + ".pem"});
}

// The sub CA's key and certificate are made by this CA's sign_new_key with the "ca" section, so it
// is valid for 30 days and its ok() needs this CA's ok() as well.
test_ca test_ca::intermediate(const std::string &name) {
    test_ca sub;
    sub.folder_ = folder_ + "/" + name;
    mkdir(sub.folder_.c_str(), 0755);
    sub.key_ = sub.folder_ + "/ca.key";
    sub.certificate_ = sub.folder_ + "/ca.pem";
    sub.ok_ = ok_ && write_file(sub.folder_ + "/ca.cnf", config_head) &&
              sign_new_key(sub.folder_ + "/ca", subject(name), "ca", 30);
    // sign_new_key ran on this CA, so its failures went into this error_; copying it afterwards
    // gives the sub CA the parent's messages and those of its own making.
    sub.error_ = error_;
    // The chain is the sub CA's certificate in front of this one's chain_: for a root's
    // intermediate, that certificate alone, since a root's chain_ is empty.
    if (sub.ok_)
        sub.chain_ = read_file(sub.certificate_) + chain_;
    return sub;
}

server_certificate test_ca::issue(const certificate_request &request) {
    server_certificate made = leaf_files(request);
    // This replaces leaf_files's chain, which named the certificate itself, with a file of its
    // own.
    made.chain = folder_ + "/" + request.label + ".chain.pem";
    // The chain file is written last, after signing: the leaf's PEM followed by chain_, so for a
    // leaf of a root it holds the leaf alone.
    made.ok = ok_ && made.ok &&
              sign_new_key(folder_ + "/" + request.label, subject(request.common_name), "leaf",
                           request.days) &&
              write_file(made.chain, read_file(made.certificate) + chain_);
    return made;
}

// One req -x509 makes key and certificate together with the "leaf" section of label.cnf, so the
// certificate is its own issuer and still carries CA:FALSE and serverAuth. It does not look at
// this CA's ok() or serial, and chain keeps naming the certificate.
server_certificate test_ca::self_signed(const certificate_request &request) {
    server_certificate made = leaf_files(request);
    made.ok =
        made.ok && run("self-sign " + request.label,
                       {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                        "-nodes", "-keyout", made.key, "-out", made.certificate, "-days",
                        days_argument(request.days), "-subj", subject(request.common_name),
                        "-config", folder_ + "/" + request.label + ".cnf", "-extensions", "leaf"});
    return made;
}

// config_head ends with the [leaf] section, so a subjectAltName line appended here belongs to it:
// alt_names "DNS:game.test" adds "subjectAltName = DNS:game.test". The paths are set even when the
// write fails; only ok tells.
server_certificate test_ca::leaf_files(const certificate_request &request) {
    server_certificate made;
    const std::string base = folder_ + "/" + request.label;
    made.key = base + ".key";
    made.certificate = base + ".pem";
    made.chain = made.certificate;
    std::string text = config_head;
    if (!request.alt_names.empty())
        text += "subjectAltName = " + request.alt_names + "\n";
    made.ok = write_file(base + ".cnf", text);
    return made;
}

bool test_ca::reissue_replacing(server_certificate &leaf, const std::string &from,
                                const std::string &to) {
    // Equal lengths keep every DER length field right after the edit. An empty from would be found
    // at every offset, and with to also empty the search would never move forward. Both cases
    // return false without touching leaf.ok.
    if (from.size() != to.size() || from.empty())
        return false;
    const std::string der = leaf.certificate + ".der";
    const std::string csr = leaf.certificate + ".csr";
    if (!run("to DER", {"x509", "-in", leaf.certificate, "-outform", "DER", "-out", der}))
        return false;
    std::string bytes = read_file(der);
    bool replaced = false;
    // The search goes on after the bytes just written, so replacing "ab" with "xy" in "abab" gives
    // "xyxy" in two passes.
    for (size_t at = bytes.find(from); at != std::string::npos;
         at = bytes.find(from, at + to.size())) {
        bytes.replace(at, from.size(), to);
        replaced = true;
    }
    if (!replaced)
        error_ += "reissue: nothing to replace in " + leaf.certificate + "\n";
    // The edit breaks the signature: turn it into a request signed with the leaf's own key
    // (openssl signs no certificate that is not self-signed), then sign that.
    leaf.ok = replaced && write_file(der, bytes) &&
              run("to request", {"x509", "-x509toreq", "-inform", "DER", "-in", der, "-key",
                                 leaf.key, "-copy_extensions", "copy", "-out", csr}) &&
              run("sign again", {"x509", "-req", "-in", csr, "-CA", certificate_, "-CAkey", key_,
                                 "-copy_extensions", "copy", "-set_serial", next_serial(), "-days",
                                 "30", "-out", leaf.certificate}) &&
              write_file(leaf.chain, read_file(leaf.certificate) + chain_);
    // Any failed step after the DER conversion leaves leaf.ok false, while the early returns leave
    // it as it was. The new certificate is valid for 30 days whatever days the leaf had.
    return leaf.ok;
}
