#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace net {

// The sessions that returning TLS 1.2 clients without tickets resume, by session id: each as a
// serialized session and the verified client subject beside it. Bounded in bytes, the oldest
// going first, and none is found after its lifetime. Safe to use from every I/O thread.
class TlsSessionCache {
public:
    using Clock = std::chrono::steady_clock;

    // What one session costs beyond its bytes: the list node, the map's node and bucket.
    static constexpr size_t kEntryOverhead = 160;

    TlsSessionCache(size_t maxBytes, std::chrono::seconds lifetime);

    struct Session {
        std::string serialized;
        std::string subject;  // empty: no verified client certificate
    };

    // Keeps the session, in place of one of the same id; nothing when it alone exceeds the bound.
    void add(std::string id, Session session, Clock::time_point now);

    std::optional<Session> find(std::string_view id, Clock::time_point now);

    void remove(std::string_view id);

    // What the sessions held now cost, overhead included, and how many there are.
    size_t bytes() const;
    size_t size() const;

private:
    struct Entry {
        std::string id;
        Session session;
        Clock::time_point expires;
        size_t bytes;
    };

    using Order = std::list<Entry>;  // oldest first

    void eraseLocked(Order::iterator at);

    const size_t maxBytes_;
    const std::chrono::seconds lifetime_;
    mutable std::mutex mutex_;
    Order order_;
    std::unordered_map<std::string_view, Order::iterator> byId_;  // views of the entries' ids
    size_t bytes_ = 0;
};

}  // namespace net
