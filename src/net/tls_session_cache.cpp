/*
 * Sessions sit in a list in order of insertion, with a map from id to list position beside it; one
 * mutex guards both and the byte total. Adding evicts from the front until the new entry fits, and
 * a lookup erases an expired entry it meets.
 */
#include "net/tls_session_cache.hpp"

namespace net {

TlsSessionCache::TlsSessionCache(size_t maxBytes, std::chrono::seconds lifetime)
    : maxBytes_(maxBytes), lifetime_(lifetime) {}

void TlsSessionCache::add(std::string id, Session session, Clock::time_point now) {
    const size_t cost =
        id.size() + session.serialized.size() + session.subject.size() + kEntryOverhead;
    std::lock_guard lock(mutex_);
    if (auto found = byId_.find(id); found != byId_.end()) eraseLocked(found->second);
    // The old entry is already gone here, so an oversized replacement leaves its id absent.
    if (cost > maxBytes_) return;
    // Every session lives as long, so the oldest are also the first to expire.
    while (!order_.empty() && (order_.front().expires <= now || bytes_ + cost > maxBytes_)) {
        eraseLocked(order_.begin());
    }
    order_.push_back({std::move(id), std::move(session), now + lifetime_, cost});
    const auto last = std::prev(order_.end());
    // The key views the id inside the list node, which never moves; `id` itself was moved from
    // above.
    byId_.emplace(last->id, last);
    bytes_ += cost;
}

std::optional<TlsSessionCache::Session> TlsSessionCache::find(std::string_view id,
                                                              Clock::time_point now) {
    std::lock_guard lock(mutex_);
    const auto found = byId_.find(id);
    if (found == byId_.end()) return std::nullopt;
    if (found->second->expires <= now) {
        eraseLocked(found->second);
        return std::nullopt;
    }
    return found->second->session;
}

void TlsSessionCache::remove(std::string_view id) {
    std::lock_guard lock(mutex_);
    if (const auto found = byId_.find(id); found != byId_.end()) eraseLocked(found->second);
}

size_t TlsSessionCache::bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
}

size_t TlsSessionCache::size() const {
    std::lock_guard lock(mutex_);
    return order_.size();
}

void TlsSessionCache::eraseLocked(Order::iterator at) {
    bytes_ -= at->bytes;
    // The map goes first, as its key views the id that erasing the list node destroys.
    byId_.erase(at->id);
    order_.erase(at);
}

}  // namespace net
