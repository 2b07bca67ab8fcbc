#pragma once

#include <filesystem>
#include <string>

namespace e2e {

// Keys and certificates for TLS tests, made by the openssl command line in `dir`; nothing is
// committed. Two authorities, each with a client; the first also signs the server's pair for
// "localhost" and 127.0.0.1.
class TestPki {
public:
    explicit TestPki(const std::filesystem::path& dir);

    std::string caFile, serverCert, serverKey, clientCert, clientKey;
    std::string otherCaFile, otherClientCert, otherClientKey;

    // Another server pair from the first authority, for a replacement.
    void makeServerPair(const std::string& certFile, const std::string& keyFile) const;

private:
    void makeAuthority(const std::string& name, const std::string& subject) const;
    void makeLeaf(const std::string& authority,
                  const std::string& subject,
                  const std::string& usage,
                  const std::string& certFile,
                  const std::string& keyFile) const;

    std::filesystem::path dir_;
};

// Runs a shell command; its standard output and error together, and its exit status.
struct CommandResult {
    int status = -1;
    std::string output;
};

CommandResult runCommand(const std::string& command);

}  // namespace e2e
