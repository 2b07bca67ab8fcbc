#pragma once

#include "acme/acme_client.hpp"
#include "acme/certificate_cache.hpp"
#include "acme/certificates.hpp"
#include "acme/https_client.hpp"
#include "logging/logger.hpp"
#include "net/certificate_selector.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace acme {

// Settings of automatic certificates that cannot serve; the text names the setting.
struct AutoTlsSetupError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The names of AutoTLSDomains (separated by ";", blanks around them ignored), lower-cased.
// Throws AutoTlsSetupError for an empty list or a name a certificate cannot be obtained for
// here (a wildcard, an address, a malformed name).
std::vector<std::string> parseDomainList(std::string_view list);

struct AutoTlsOptions {
    std::vector<std::string> domains;
    std::string cacheDir;
    std::string directoryUrl;
    std::string email;
    std::string caFile;
    bool plainListener = false;  // HTTP-01 can be answered, and is preferred
};

// The TLS listener's certificates for the listed names: served from the cache, obtained from
// the ACME authority on the first handshake that needs one (one order per name, however many
// handshakes wait for it), and renewed in the background once a third of the lifetime is
// left. The orders run on a thread of their own; handshakes never block on them.
class CertificateManager : public net::CertificateSelector {
public:
    // Loads the cache and the account key (made when missing); throws CacheSetupError or
    // AcmeError (ACMECAFile).
    CertificateManager(AutoTlsOptions options, logging::Logger& log);
    ~CertificateManager() override;

    net::CertificateSelector::Choice choose(SSL* ssl,
                                            std::string_view serverName,
                                            bool challenge) override;

    // The key authorization of an HTTP-01 validation under way for the token.
    std::optional<std::string> httpAnswer(std::string_view token) const;

private:
    using Clock = std::chrono::system_clock;

    struct Name {
        std::shared_ptr<const ServedCertificate> served;
        bool working = false;  // an order is queued or under way
        int failures = 0;      // in a row
        Clock::time_point retryAt{};
    };

    void run();
    // The next name due for renewal, and when; the earliest wait otherwise.
    std::optional<std::string> dueName(Clock::time_point now, Clock::time_point& wakeAt);
    void obtain(const std::string& name);

    const AutoTlsOptions options_;
    logging::Logger& log_;
    CertificateCache cache_;
    KeyPtr accountKey_;
    HttpsClient https_;
    AcmeClient acme_;  // of the worker thread alone

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::map<std::string, Name, std::less<>> names_;
    std::deque<std::string> queue_;
    std::map<std::string, std::string, std::less<>> httpAnswers_;  // token -> key authorization
    std::map<std::string, std::shared_ptr<const ServedCertificate>, std::less<>> validations_;
    bool stopping_ = false;
    std::thread worker_;
};

}  // namespace acme
