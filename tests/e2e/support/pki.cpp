/*
 * Makes the keys and certificates by running openssl through the shell. The TestPki constructor
 * creates both authorities first, because makeLeaf() signs with the authority's .pem and .key
 * files in the same directory. Commands go through mustRun(), which turns a non-zero status into
 * an exception carrying the command's output, so a constructed TestPki has had each step succeed.
 */
#include "support/pki.hpp"

#include <array>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <sys/wait.h>

namespace e2e {

namespace {

std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            // A single quote cannot stand inside single quotes, so the quoting is closed, an
            // escaped quote added and the quoting reopened: it's becomes 'it'\''s'.
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

void mustRun(const std::string& command) {
    const CommandResult r = runCommand(command);
    if (r.status != 0) throw std::runtime_error("failed: " + command + "\n" + r.output);
}

}  // namespace

CommandResult runCommand(const std::string& command) {
    CommandResult result;
    std::FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    // The status keeps its initial -1, which mustRun() treats as a failure.
    if (!pipe) return result;
    std::array<char, 4096> buffer;
    size_t n;
    // The output is drained to its end before pclose(), so a command that writes much does not
    // block on a full pipe while it is waited for.
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
        result.output.append(buffer.data(), n);
    }
    const int status = ::pclose(pipe);
    // A shell ended by a signal has no exit status and is reported as -1.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

TestPki::TestPki(const std::filesystem::path& dir) : dir_(dir) {
    makeAuthority("ca", "/CN=Kelvra Test CA");
    makeAuthority("other-ca", "/CN=Other Test CA");
    caFile = (dir_ / "ca.pem").string();
    otherCaFile = (dir_ / "other-ca.pem").string();
    serverCert = (dir_ / "server.pem").string();
    serverKey = (dir_ / "server.key").string();
    makeServerPair(serverCert, serverKey);
    clientCert = (dir_ / "client.pem").string();
    clientKey = (dir_ / "client.key").string();
    makeLeaf("ca", "/CN=client one/O=Kelvra Tests", "clientAuth", clientCert, clientKey);
    otherClientCert = (dir_ / "other-client.pem").string();
    otherClientKey = (dir_ / "other-client.key").string();
    // Fit for client use like the first one, but signed by the other authority, so it does not
    // verify against caFile.
    makeLeaf("other-ca", "/CN=stranger", "clientAuth", otherClientCert, otherClientKey);
}

void TestPki::makeServerPair(const std::string& certFile, const std::string& keyFile) const {
    makeLeaf("ca", "/CN=localhost", "serverAuth", certFile, keyFile);
}

void TestPki::makeAuthority(const std::string& name, const std::string& subject) const {
    const std::string base = (dir_ / name).string();
    // -x509 makes the certificate self-signed, and -nodes leaves the key unencrypted so that
    // openssl asks for no passphrase.
    mustRun("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj " +
            quoted(subject) + " -keyout " + quoted(base + ".key") + " -out " +
            quoted(base + ".pem"));
}

void TestPki::makeLeaf(const std::string& authority,
                       const std::string& subject,
                       const std::string& usage,
                       const std::string& certFile,
                       const std::string& keyFile) const {
    const std::string ca = (dir_ / authority).string();
    const std::string request = certFile + ".csr";
    const std::string extensions = certFile + ".ext";
    // The stream is a temporary: it is flushed and closed at the end of this statement, before
    // openssl reads the file.
    std::ofstream(extensions) << "subjectAltName=DNS:localhost,IP:127.0.0.1\n"
                              << "extendedKeyUsage=" << usage << "\n"
                              << "basicConstraints=CA:FALSE\n";
    mustRun("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj " +
            quoted(subject) + " -keyout " + quoted(keyFile) + " -out " + quoted(request));
    // -CAcreateserial creates the authority's serial number file when there is none yet. The
    // request and the extensions file stay beside the certificate.
    mustRun("openssl x509 -req -days 2 -in " + quoted(request) + " -CA " + quoted(ca + ".pem") +
            " -CAkey " + quoted(ca + ".key") + " -CAcreateserial -extfile " + quoted(extensions) +
            " -out " + quoted(certFile));
}

}  // namespace e2e
