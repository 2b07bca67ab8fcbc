/*
 * Reads and checks the session configuration and keeps the sessions in memory. Settings become a
 * SessionConfig, which the SessionManager constructor validates, so later code relies on its
 * ranges. Each open call then drops some expired sessions, looks up the request's cookie and
 * either renews that session or creates one. The manager's mutex covers the two lists and the id
 * index, which must change together, while each Session guards its own values with a separate
 * mutex.
 */
#include "guards/session.hpp"

#include "guards/cookies.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <limits>
#include <openssl/rand.h>
#include <stdexcept>

namespace guards {

namespace {

constexpr size_t kIdBytes = 16;  // 128 random bits
// Expired sessions dropped per opening at most, so no request pays for a backlog at once;
// each opening adds at most one session, so the backlog still shrinks.
constexpr int kExpiredDroppedPerOpening = 8;

// Marked noreturn so that integerOf may end in a call to it without returning a value.
[[noreturn]] void badConfig(std::string_view why) {
    throw std::runtime_error("sessionConfig: " + std::string(why));
}

std::string textOf(const boost::json::value& value, std::string_view key) {
    if (!value.is_string()) badConfig("\"" + std::string(key) + "\" must be a text");
    return std::string(value.get_string());
}

bool boolOf(const boost::json::value& value, std::string_view key) {
    if (!value.is_bool()) badConfig("\"" + std::string(key) + "\" must be true or false");
    return value.get_bool();
}

// The parser stores a number as int64 when it fits, as uint64 when it is larger, and as double
// when written with a fraction or exponent. So 3600 is accepted, 3600.0 is refused, and a value
// above the int64 maximum is refused instead of turning negative.
int64_t integerOf(const boost::json::value& value, std::string_view key) {
    if (value.is_int64()) return value.get_int64();
    if (value.is_uint64() && value.get_uint64() <= uint64_t(std::numeric_limits<int64_t>::max())) {
        return int64_t(value.get_uint64());
    }
    badConfig("\"" + std::string(key) + "\" must be a whole number");
}

// Starts from the defaults of SessionConfig and overwrites those whose key is present. Types are
// checked here, while ranges are left to validate. An unknown key is an error, so a misspelt one
// can't silently leave a default in force.
SessionConfig fromJson(std::string_view text) {
    boost::system::error_code ec;
    // The error_code overload reports bad syntax through ec, so it gets the same "sessionConfig: "
    // prefix as the other errors.
    boost::json::value document = boost::json::parse(text, ec);
    if (ec) badConfig("not valid JSON: " + ec.message());
    if (!document.is_object()) badConfig("must be a JSON object");
    SessionConfig config;
    for (const auto& [key, value] : document.get_object()) {
        if (key == "provider") {
            config.provider = textOf(value, key);
        } else if (key == "providerConfig") {
            config.providerConfig = textOf(value, key);
        } else if (key == "cookieName") {
            config.cookieName = textOf(value, key);
        } else if (key == "gclifetime") {
            config.gcMaxLifetime = integerOf(value, key);
        } else if (key == "cookieLifeTime") {
            config.cookieLifeTime = integerOf(value, key);
        } else if (key == "enableSetCookie") {
            config.enableSetCookie = boolOf(value, key);
        } else if (key == "domain") {
            config.domain = textOf(value, key);
        } else if (key == "secure") {
            config.secure = boolOf(value, key);
        } else if (key == "disableHTTPOnly") {
            config.disableHTTPOnly = boolOf(value, key);
        } else if (key == "sameSite") {
            config.sameSite = textOf(value, key);
        } else if (key == "maxSessions") {
            config.maxSessions = integerOf(value, key);
        } else {
            badConfig("unknown key \"" + std::string(key) + "\"");
        }
    }
    return config;
}

// Covers both sources of the configuration, the JSON text and the settings group. The cookie name
// and domain are checked because setCookieValue writes them unescaped.
void validate(const SessionConfig& config) {
    if (config.provider != "memory") {
        throw std::runtime_error("session provider \"" + config.provider +
                                 "\" is not supported; the only provider is \"memory\"");
    }
    if (!validCookieName(config.cookieName)) {
        throw std::runtime_error("session cookie name \"" + config.cookieName +
                                 "\" is not a valid cookie name");
    }
    if (config.gcMaxLifetime <= 0) {
        throw std::runtime_error("session lifetime must be a positive number of seconds");
    }
    // Zero is allowed here, unlike for the session lifetime: it gives a cookie without an expiry.
    if (config.cookieLifeTime < 0) {
        throw std::runtime_error("session cookie lifetime must not be negative");
    }
    // open casts this limit to size_t, where a negative number would become a huge one and lift
    // the limit.
    if (config.maxSessions <= 0) {
        throw std::runtime_error("the maximum number of sessions must be positive");
    }
    if (!validCookieAttribute(config.domain)) {
        throw std::runtime_error("session cookie domain \"" + config.domain + "\" is not valid");
    }
    const std::string& sameSite = config.sameSite;
    if (!sameSite.empty() && !base::iequals(sameSite, "Strict") &&
        !base::iequals(sameSite, "Lax") && !base::iequals(sameSite, "None")) {
        throw std::runtime_error("session cookie SameSite \"" + sameSite +
                                 "\" is not one of Strict, Lax and None");
    }
}

// Accepts just the form newSessionId writes: 16 bytes as 32 lower-case hex digits. Other cookie
// texts are turned away before the index is searched.
bool isSessionId(std::string_view text) {
    if (text.size() != 2 * kIdBytes) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    });
}

// Empty when the random source fails.
std::string newSessionId() {
    unsigned char bytes[kIdBytes];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string id;
    id.reserve(2 * kIdBytes);
    for (unsigned char b : bytes) {
        // High half first: the byte 0xaf becomes "af".
        id += kHex[b >> 4];
        id += kHex[b & 0xf];
    }
    return id;
}

}  // namespace

// The two sources are not merged: with sessionConfig set, the group is ignored. The group path
// doesn't assign secure or maxSessions, so they stay at false and 100000.
SessionConfig sessionConfigFrom(const settings::Settings& settings) {
    if (!settings.sessionConfig.empty()) return fromJson(settings.sessionConfig);
    const settings::SessionSettings& group = settings.WebConfig.Session;
    SessionConfig config;
    config.provider = group.SessionProvider;
    config.providerConfig = group.SessionProviderConfig;
    config.cookieName = group.SessionName;
    config.gcMaxLifetime = group.SessionGCMaxLifetime;
    config.cookieLifeTime = group.SessionCookieLifeTime;
    config.enableSetCookie = group.SessionAutoSetCookie;
    config.domain = group.SessionDomain;
    config.disableHTTPOnly = group.SessionDisableHTTPOnly;
    config.sameSite = group.SessionCookieSameSite;
    return config;
}

// Returns a copy made under the lock, so a set or erase from another request can't change what the
// caller holds.
std::optional<std::string> Session::get(std::string_view key) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

void Session::set(std::string_view key, std::string value) {
    std::lock_guard lock(mutex_);
    values_.insert_or_assign(std::string(key), std::move(value));
}

void Session::erase(std::string_view key) {
    std::lock_guard lock(mutex_);
    // Finds with the string_view directly, which the map's transparent comparison allows, and
    // erases by iterator, so no temporary string is needed.
    if (auto it = values_.find(key); it != values_.end()) values_.erase(it);
}

// validate reads config_, since the parameter has been moved from. If it throws, no manager
// exists.
SessionManager::SessionManager(SessionConfig config) : config_(std::move(config)) {
    validate(config_);
}

// With a lifetime of 3600, a session idle for exactly 3600 seconds is still valid and expires just
// after. The steady clock keeps changes of the system time out of this.
bool SessionManager::expired(const Entry& entry, Clock::time_point now) const {
    return now - entry.lastAccess > std::chrono::seconds(config_.gcMaxLifetime);
}

// The index entry goes first because its key is a view of the id inside the session, which
// removing the list entry may destroy. A request that still holds the shared_ptr keeps its session
// usable, though it can no longer be found.
void SessionManager::erase(Recency::iterator entry) {
    byId_.erase(entry->session->id());
    listOf(*entry).erase(entry);
}

// The front is the least recently used entry, so the first one that hasn't expired ends the
// search.
void SessionManager::dropExpired(Recency& list, Clock::time_point now) {
    for (int i = 0; i < kExpiredDroppedPerOpening && !list.empty() && expired(list.front(), now);
         ++i) {
        erase(list.begin());
    }
}

// Frees one place in a full store; false when every session is presented and still valid.
bool SessionManager::makeRoom(Clock::time_point now) {
    // The oldest never-presented session goes even if it hasn't expired; a presented one is given
    // up only once it has.
    if (!neverPresented_.empty()) {
        erase(neverPresented_.begin());
        return true;
    }
    if (!presented_.empty() && expired(presented_.front(), now)) {
        erase(presented_.begin());
        return true;
    }
    return false;
}

// Needs the system clock, since Expires is a calendar date, while session expiry runs on the
// steady clock. The path keeps its default "/".
std::string SessionManager::setCookieFor(const std::string& id) const {
    CookieAttributes attributes;
    attributes.domain = config_.domain;
    attributes.maxAge = config_.cookieLifeTime;
    attributes.secure = config_.secure;
    attributes.httpOnly = !config_.disableHTTPOnly;
    attributes.sameSite = config_.sameSite;
    return setCookieValue(config_.cookieName, id, attributes, std::chrono::system_clock::now());
}

// Holds the lock throughout, so two requests can't both take the last free place or move the same
// entry at once.
std::shared_ptr<Session> SessionManager::open(http::Context& ctx, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    dropExpired(neverPresented_, now);
    dropExpired(presented_, now);

    auto cookie = findCookie(ctx.request.headers, config_.cookieName);
    if (cookie && isSessionId(*cookie)) {
        if (auto found = byId_.find(*cookie); found != byId_.end()) {
            Recency::iterator entry = found->second;
            if (!expired(*entry, now)) {
                entry->lastAccess = now;
                // The splice must come before the flag is set: listOf reads the flag to name the
                // list the entry is still in. Moving it to the end along with the new lastAccess
                // keeps the list ordered by age, and the iterator in byId_ stays valid.
                presented_.splice(presented_.end(), listOf(*entry), entry);
                entry->presented = true;
                return entry->session;
            }
            // An expired session can still be stored, as each opening drops a limited number. Its
            // id is not reused; the client gets a new session below.
            erase(entry);
        }
    }

    // Makes room before inserting, so the count never exceeds maxSessions: at 100000 one is
    // evicted and one added.
    if (byId_.size() >= size_t(config_.maxSessions) && !makeRoom(now)) return nullptr;
    std::string id;
    do {
        id = newSessionId();
        if (id.empty()) return nullptr;
    } while (byId_.count(id) != 0);

    auto session = std::make_shared<Session>(id);
    neverPresented_.push_back(Entry{session, now});
    // The key must view the id inside the session; a view of the local id would dangle after
    // return.
    byId_.emplace(session->id(), std::prev(neverPresented_.end()));
    if (config_.enableSetCookie) ctx.response.headers.add("Set-Cookie", setCookieFor(id));
    return session;
}

// Counts expired sessions that haven't been dropped yet.
size_t SessionManager::size() const {
    std::lock_guard lock(mutex_);
    return byId_.size();
}

}  // namespace guards
