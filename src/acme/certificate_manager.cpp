/*
 * Lets a TLS listener hand out certificates it may not have yet. Handshakes enter through choose,
 * which either sets a stored certificate on the connection or marks the name as working and queues
 * it. One worker thread takes queued names first, then names due for renewal, and runs the order
 * with mutex_ released. During an order, callbacks publish the validation answers that choose and
 * httpAnswer look up from other threads. The outcome goes back into the name's entry under mutex_,
 * as a new certificate or as a later retry time.
 */
#include "acme/certificate_manager.hpp"

#include "base/ascii.hpp"
#include "net/certificate_time.hpp"

#include <algorithm>
#include <arpa/inet.h>

namespace acme {

namespace {

// Bounds of the wait after failed orders: 5 s after the first failure, doubling up to one hour.
constexpr auto kFirstRetry = std::chrono::seconds(5);
constexpr auto kLongestRetry = std::chrono::hours(1);

// Accepts lower-case letters only, so the name must be lower-cased before the call. A dotted IPv4
// address passes too, which is why parseDomainList also asks isAddress.
bool isDnsName(std::string_view name) {
    if (name.empty() || name.size() > 253) return false;
    for (std::string_view label : base::split(name, '.')) {
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
            return false;
        }
        for (char c : label) {
            if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
        }
    }
    return true;
}

bool isAddress(const std::string& name) {
    // 16 bytes hold an IPv6 address, the larger of the two results; only the success of the parse
    // matters.
    unsigned char bytes[16];
    return ::inet_pton(AF_INET, name.c_str(), bytes) == 1 ||
           ::inet_pton(AF_INET6, name.c_str(), bytes) == 1;
}

int64_t secondsNow(std::chrono::system_clock::time_point now) {
    return std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
}

// Two thirds into the validity period: a certificate valid for 90 days is due 60 days after
// notBefore. Multiplying before dividing keeps the integer result from losing the fraction.
std::chrono::system_clock::time_point renewalTime(const ServedCertificate& served) {
    const int64_t at = served.notBefore + (served.notAfter - served.notBefore) * 2 / 3;
    return std::chrono::system_clock::time_point(std::chrono::seconds(at));
}

// Tells a missing key from an unusable one. Only when the cache has no entry is a key made and
// stored for later starts; an entry that does not parse throws, so an existing file is not
// replaced by a different account key.
KeyPtr loadAccountKey(const CertificateCache& cache) {
    if (std::optional<std::string> pem = cache.read(CertificateCache::kAccountKey)) {
        KeyPtr key = p256KeyFromPem(*pem);
        if (!key) {
            throw CacheSetupError("TLSCacheDir: " + std::string(CertificateCache::kAccountKey) +
                                  " holds no P-256 private key");
        }
        return key;
    }
    KeyPtr key = generateP256Key();
    if (!key) throw CacheSetupError("TLSCacheDir: no account key could be made");
    cache.write(CertificateCache::kAccountKey, privateKeyPem(key.get()));
    return key;
}

}  // namespace

// For example, " A.example ; ;a.example;b.example" gives a.example and b.example: blank parts are
// skipped, and a repeated name keeps its first position. One bad name rejects the whole list.
std::vector<std::string> parseDomainList(std::string_view list) {
    std::vector<std::string> names;
    for (std::string_view part : base::split(list, ';')) {
        std::string name = base::lowerCase(base::trim(part));
        if (name.empty()) continue;
        // Tested before the general name check, which would also refuse the "*" but with a less
        // helpful message.
        if (name.starts_with("*.")) {
            throw AutoTlsSetupError("AutoTLSDomains " + name +
                                    ": a wildcard name needs DNS validation, which this service "
                                    "does not answer");
        }
        if (isAddress(name) || !isDnsName(name)) {
            throw AutoTlsSetupError("AutoTLSDomains " + name + ": not a DNS name");
        }
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
    if (names.empty()) {
        throw AutoTlsSetupError(
            "AutoTLSDomains is empty: name the hosts certificates may be obtained for "
            "(separated by \";\")");
    }
    return names;
}

// The initializers depend on the declaration order in the class: the account key is read through
// cache_, and acme_ is given the key's raw pointer and calls https_, so these must be built before
// it and outlive it.
CertificateManager::CertificateManager(AutoTlsOptions options, logging::Logger& log)
    : options_(std::move(options)),
      log_(log),
      cache_(options_.cacheDir),
      accountKey_(loadAccountKey(cache_)),
      https_(options_.caFile),
      acme_(
          {options_.directoryUrl,
           options_.email,
           options_.plainListener ? std::vector<std::string>{"http-01", "tls-alpn-01"}
                                  : std::vector<std::string>{"tls-alpn-01"}},
          accountKey_.get(),
          [this](const HttpAsk& ask) { return https_.send(ask); },
          [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }) {
    for (const std::string& name : options_.domains) {
        // The entry is made even when nothing is cached. That is what lets choose tell a listed
        // name, which may be ordered, from an unknown one, which gets the fallback.
        Name& entry = names_[name];
        if (std::optional<std::string> pem = cache_.read(CertificateCache::certificateFile(name))) {
            entry.served = servedCertificateFromPem(*pem);
            if (!entry.served) {
                log_.warning(
                    "acme: %s: the cached certificate does not load; a new one will be "
                    "obtained",
                    {name});
            }
        }
    }
    // Started last, because the worker uses names_ and acme_ at once and the loop above fills
    // names_ without the lock.
    worker_ = std::thread([this] { run(); });
}

// The flag is set under the mutex so that the worker cannot check it, miss the notification and
// then sleep. An order already under way is not interrupted: join waits until obtain returns.
CertificateManager::~CertificateManager() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    worker_.join();
}

net::CertificateSelector::Choice CertificateManager::choose(SSL* ssl,
                                                            std::string_view serverName,
                                                            bool challenge) {
    const std::string name = base::lowerCase(serverName);
    std::lock_guard lock(mutex_);
    // Validation handshakes look only in validations_, so they never start an order or receive the
    // ordinary certificate. Without a validation under way for the name they are refused.
    if (challenge) {
        const auto validation = validations_.find(name);
        if (validation == validations_.end()) return Choice::refused;
        return validation->second->useOn(ssl) ? Choice::chosen : Choice::refused;
    }
    const auto found = names_.find(name);
    if (found == names_.end()) return Choice::fallback;
    Name& entry = found->second;
    const auto now = Clock::now();
    // An expired certificate counts as none, while one that is merely due for renewal is still
    // served, even during its renewal.
    if (entry.served && entry.served->notAfter > secondsNow(now)) {
        return entry.served->useOn(ssl) ? Choice::chosen : Choice::refused;
    }
    if (entry.working) return Choice::pending;
    if (now < entry.retryAt) return Choice::refused;  // the last order failed a moment ago
    // Set under the same lock as the check above, so later handshakes for this name get pending
    // instead of queuing a second order.
    entry.working = true;
    queue_.push_back(name);
    wake_.notify_all();
    return Choice::pending;
}

// Returns a copy made under the lock, since the worker may erase the entry as soon as the
// validation ends.
std::optional<std::string> CertificateManager::httpAnswer(std::string_view token) const {
    std::lock_guard lock(mutex_);
    const auto found = httpAnswers_.find(token);
    if (found == httpAnswers_.end()) return std::nullopt;
    return found->second;
}

// Call with mutex_ held. A returned name is already marked as working, so the caller must pass it
// to obtain, which clears the mark. wakeAt is complete only when nothing is returned, and stays at
// max() when no renewal is foreseen.
std::optional<std::string> CertificateManager::dueName(Clock::time_point now,
                                                       Clock::time_point& wakeAt) {
    wakeAt = Clock::time_point::max();
    for (auto& [name, entry] : names_) {
        // Names without a certificate are not picked up here; they wait for a handshake to queue
        // them.
        if (!entry.served || entry.working) continue;
        // After a failed renewal retryAt is the later of the two, so the back-off holds although
        // the renewal time has passed.
        const Clock::time_point at = std::max(renewalTime(*entry.served), entry.retryAt);
        if (at <= now) {
            entry.working = true;
            return name;
        }
        wakeAt = std::min(wakeAt, at);
    }
    return std::nullopt;
}

// The mutex is held from the checks to the wait, which releases it atomically, so a name queued in
// between is not missed. After any wake-up, spurious ones included, the loop starts over and
// checks everything again.
void CertificateManager::run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        std::string name;
        Clock::time_point wakeAt;
        if (!queue_.empty()) {
            name = queue_.front();
            queue_.pop_front();
        } else if (std::optional<std::string> due = dueName(Clock::now(), wakeAt)) {
            name = *due;
        } else {
            if (wakeAt == Clock::time_point::max()) {
                wake_.wait(lock);
            } else {
                wake_.wait_until(lock, wakeAt);
            }
            continue;
        }
        // obtain takes the mutex itself, and an order can last long; holding the lock here would
        // deadlock and would also stall handshakes.
        lock.unlock();
        obtain(name);
        lock.lock();
    }
}

// Runs one order from start to end without letting its standard exceptions escape, since one
// leaving the thread would end the process. Call it without mutex_ and only for a name marked as
// working.
void CertificateManager::obtain(const std::string& name) {
    const bool renewal = [&] {
        std::lock_guard lock(mutex_);
        return names_[name].served != nullptr;
    }();
    log_.info(renewal ? "acme: %s: renewing the certificate" : "acme: %s: obtaining a certificate",
              {name});
    std::shared_ptr<const ServedCertificate> served;
    std::string failure;
    try {
        // Each order, renewals included, gets a fresh key, separate from the account key.
        KeyPtr key = generateP256Key();
        if (!key) throw AcmeError("no certificate key could be made");
        ChallengeAnswers answers{
            [this](const std::string& type,
                   const std::string& forName,
                   const std::string& token,
                   const std::string& keyAuthorization) {
                log_.info("acme: %s: answering the %s validation", {forName, type});
                // Made before the lock is taken, so key generation and signing do not hold up
                // handshakes. It stays null for other validation types, which sends them to the
                // token map below.
                std::shared_ptr<const ServedCertificate> certificate;
                if (type == "tls-alpn-01") {
                    certificate = validationCertificate(forName, keyAuthorization);
                    if (!certificate) throw AcmeError("no validation certificate could be made");
                }
                std::lock_guard lock(mutex_);
                if (certificate) {
                    validations_[forName] = std::move(certificate);
                } else {
                    httpAnswers_[token] = keyAuthorization;
                }
            },
            [this](const std::string& type, const std::string& forName, const std::string& token) {
                std::lock_guard lock(mutex_);
                if (type == "tls-alpn-01") {
                    validations_.erase(forName);
                } else {
                    httpAnswers_.erase(token);
                }
            },
        };
        const std::string chain = acme_.obtain(name, key.get(), answers);
        // The text is parsed back before it is stored, so the cache receives only a key and chain
        // that load together, in the form the constructor reads at the next start.
        const std::string pem = privateKeyPem(key.get()) + chain;
        served = servedCertificateFromPem(pem);
        if (!served) throw AcmeError("the issued certificate does not load with its key");
        cache_.write(CertificateCache::certificateFile(name), pem);
    } catch (const AcmeProblem& problem) {
        failure = problem.type + ": " + problem.detail;
    } catch (const std::exception& e) {
        failure = e.what();
    }

    std::lock_guard lock(mutex_);
    Name& entry = names_[name];
    entry.working = false;
    if (served) {
        entry.served = served;
        entry.failures = 0;
        // Back to the epoch, so that dueName goes by the renewal time alone.
        entry.retryAt = {};
        log_.info("acme: %s: certificate obtained, valid until %s",
                  {name, net::utcDateText(served->notAfter)});
        return;
    }
    // Back-off doubles with each failure in a row; the certificate in use, if any, stays.
    const auto wait =
        std::min<Clock::duration>(kFirstRetry * (1 << std::min(entry.failures, 10)), kLongestRetry);
    ++entry.failures;
    // With a certificate in place the worker retries by itself at this time; without one, the next
    // handshake after it queues a new order.
    entry.retryAt = Clock::now() + wait;
    log_.error("acme: %s: no certificate obtained (%s); next try in %s s",
               {name,
                failure,
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(wait).count())});
}

}  // namespace acme
