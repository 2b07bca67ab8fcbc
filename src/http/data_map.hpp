#pragma once

#include <boost/json/object.hpp>
#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>

#include <string_view>
#include <utility>
#include <vector>

namespace http {

// What an action stores for rendering, by key. A value is the map's own, built in its
// storage, or one it shares: an immutable value that outlives every request (a static), which
// the map refers to instead of copying it per request. Readers see the same either way; a
// shared value is copied into the map's own only when someone asks to change it.
class DataMap {
public:
    explicit DataMap(boost::json::storage_ptr storage) : owned_(std::move(storage)) {}

    // A copy in `storage`; shared values stay shared.
    DataMap(const DataMap& other, boost::json::storage_ptr storage)
        : owned_(other.owned_, std::move(storage)), shared_(other.shared_) {}

    DataMap(const DataMap&) = delete;
    DataMap& operator=(const DataMap&) = delete;

    // The value under the key, to change; null when it was absent.
    boost::json::value& operator[](std::string_view key);

    // Stores `value` under the key without copying it, replacing any earlier value; both the
    // key's text and the value must outlive the map.
    void share(std::string_view key, const boost::json::value& value);

    // The value under the key, or nullptr when there is none.
    const boost::json::value* if_contains(std::string_view key) const;

    // The value under the key; std::out_of_range when there is none.
    const boost::json::value& at(std::string_view key) const;

    bool empty() const { return owned_.empty() && shared_.empty(); }

    // Where values the map owns are built.
    const boost::json::storage_ptr& storage() const { return owned_.storage(); }

    // Forgets every value. The map's own go without a walk when the storage deallocates
    // trivially (a monotonic arena released as a whole).
    void clear();

private:
    using Shared = std::pair<std::string_view, const boost::json::value*>;

    std::vector<Shared>::iterator findShared(std::string_view key);

    boost::json::object owned_;
    std::vector<Shared> shared_;  // no key in both
};

}  // namespace http
