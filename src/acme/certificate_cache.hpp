#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace acme {

// A cache directory that cannot serve: the text names the setting and the path.
struct CacheSetupError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The files of automatic certificates in one directory (0700 when made here):
// "acme-account.key" (the account's key) and "<name>.pem" for each name (its private key,
// then the certificate chain), each 0600 and replaced whole by a rename, so a reader never
// sees half a file and a key never sits apart from its certificate.
class CertificateCache {
public:
    // Creates the directory when missing; throws CacheSetupError when it cannot be written.
    explicit CertificateCache(std::filesystem::path dir);

    // Throws the CacheSetupError the constructor would throw for `dir`, but makes nothing and
    // writes nothing: a missing directory must be one the nearest folder above lets be made.
    static void checkUsable(std::filesystem::path dir);

    std::optional<std::string> read(std::string_view file) const;
    // Throws CacheSetupError when the file cannot be written.
    void write(std::string_view file, std::string_view content) const;

    static constexpr std::string_view kAccountKey = "acme-account.key";

    static std::string certificateFile(std::string_view name) { return std::string(name) + ".pem"; }

private:
    std::filesystem::path dir_;
};

}  // namespace acme
