#pragma once

#include "http/context.hpp"
#include "settings/settings.hpp"

#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace guards {

// How server-side sessions work; from the Session group, or from the JSON object of
// sessionConfig, which replaces the group. Its keys, all optional (missing ones keep the
// defaults below):
//   "provider" (text), "providerConfig" (text), "cookieName" (text), "gclifetime" (seconds),
//   "cookieLifeTime" (seconds), "enableSetCookie" (bool), "domain" (text), "secure" (bool),
//   "disableHTTPOnly" (bool), "sameSite" (text), "maxSessions" (count).
struct SessionConfig {
    std::string provider = "memory";  // the only provider: sessions live in this process
    std::string providerConfig;       // unused by the memory provider
    std::string cookieName = "kelvrasessionID";
    int64_t gcMaxLifetime = 3600;  // seconds without a request before a session expires
    int64_t cookieLifeTime = 0;    // seconds; 0: the cookie lasts as long as the browser
    bool enableSetCookie = true;   // off: the session id is never sent as a cookie
    std::string domain;            // empty: no Domain attribute
    bool secure = false;
    bool disableHTTPOnly = false;
    std::string sameSite;          // "Strict", "Lax", "None" or empty (no attribute)
    int64_t maxSessions = 100000;  // bounds the store's memory (see SessionManager)
};

// The session settings in force: sessionConfig when set, else the Session group. Throws
// std::runtime_error naming the problem when sessionConfig is not a valid JSON object of the
// keys above.
SessionConfig sessionConfigFrom(const settings::Settings& settings);

// One client's server-side values; may be used by several of its requests at once.
class Session {
public:
    explicit Session(std::string id) : id_(std::move(id)) {}

    const std::string& id() const { return id_; }

    std::optional<std::string> get(std::string_view key) const;
    void set(std::string_view key, std::string value);
    void erase(std::string_view key);

private:
    const std::string id_;
    mutable std::mutex mutex_;
    std::map<std::string, std::string, std::less<>> values_;
};

// The in-memory session store. Every step costs the same whatever the store holds: sessions
// sit in two recency lists, those whose client has never presented them and those it has, so
// the oldest of each (the first to expire) is at hand. Each opening drops a few expired
// sessions from the old ends; a full store evicts the oldest never-presented session, so a
// flood of cookie-less requests cannot lock out clients that came back, nor each other.
class SessionManager {
public:
    using Clock = std::chrono::steady_clock;

    // Throws std::runtime_error for a provider other than "memory" or an unusable value.
    explicit SessionManager(SessionConfig config);

    // The session of the request's cookie when it is still valid, else a new one (announced
    // in a Set-Cookie field while enableSetCookie is on). Null when none can be opened: the
    // store is full of presented sessions that are all still valid, or no random id is
    // available. The caller keeps it in ctx.session.
    std::shared_ptr<Session> open(http::Context& ctx) { return open(ctx, Clock::now()); }

    std::shared_ptr<Session> open(http::Context& ctx, Clock::time_point now);

    size_t size() const;

private:
    struct Entry {
        std::shared_ptr<Session> session;
        Clock::time_point lastAccess;
        bool presented = false;  // its client has sent its cookie back at least once
    };

    // Least recently used first.
    using Recency = std::list<Entry>;

    bool expired(const Entry& entry, Clock::time_point now) const;

    Recency& listOf(const Entry& entry) { return entry.presented ? presented_ : neverPresented_; }

    void erase(Recency::iterator entry);
    void dropExpired(Recency& list, Clock::time_point now);
    bool makeRoom(Clock::time_point now);
    std::string setCookieFor(const std::string& id) const;

    const SessionConfig config_;
    mutable std::mutex mutex_;
    Recency neverPresented_;
    Recency presented_;
    // Keyed by the id held in the entry's session; a spliced list entry keeps its iterator.
    std::unordered_map<std::string_view, Recency::iterator> byId_;
};

}  // namespace guards
