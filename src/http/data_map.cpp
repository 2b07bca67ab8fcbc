/*
 * Keeps values by key in two places, a JSON object the map owns and a short list of pointers to
 * shared values. Writers move a key from one place to the other, so lookups may stop at the first
 * hit.
 */
#include "http/data_map.hpp"

#include <algorithm>
#include <stdexcept>

namespace http {

std::vector<DataMap::Shared>::iterator DataMap::findShared(std::string_view key) {
    return std::find_if(
        shared_.begin(), shared_.end(), [&](const Shared& s) { return s.first == key; });
}

boost::json::value& DataMap::operator[](std::string_view key) {
    const auto shared = findShared(key);
    if (shared == shared_.end()) return owned_[key];
    // This refers to the shared value itself, not to the list entry, so it stays valid after the
    // erase below.
    const boost::json::value& value = *shared->second;
    shared_.erase(shared);
    return owned_.insert_or_assign(key, value).first->value();
}

void DataMap::share(std::string_view key, const boost::json::value& value) {
    if (!owned_.empty()) owned_.erase(key);
    const auto shared = findShared(key);
    if (shared != shared_.end()) {
        shared->second = &value;
    } else {
        shared_.emplace_back(key, &value);
    }
}

const boost::json::value* DataMap::if_contains(std::string_view key) const {
    for (const Shared& s : shared_) {
        if (s.first == key) return s.second;
    }
    return owned_.if_contains(key);
}

const boost::json::value& DataMap::at(std::string_view key) const {
    const boost::json::value* value = if_contains(key);
    if (!value) throw std::out_of_range("no value under the key");
    return *value;
}

// Context::reset calls this before it releases the arena, so that owned_ keeps no table in memory
// about to be reused.
void DataMap::clear() {
    shared_.clear();
    // A map that never held a key of its own has no table to let go of.
    if (owned_.capacity() != 0) owned_ = boost::json::object(owned_.storage());
}

}  // namespace http
