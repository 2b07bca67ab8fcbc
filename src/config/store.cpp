/*
 * Resolves dotted keys over layered JSON objects: find splits the key once and tries the layers
 * from last to first, and text accepts the result only when it is a string.
 */
#include "config/store.hpp"

#include "base/ascii.hpp"

namespace config {
namespace {

const boost::json::value* findInLayer(const Layer& layer,
                                      const std::vector<std::string_view>& path) {
    const Layer* node = &layer;
    for (std::size_t i = 0;; ++i) {
        const boost::json::value* value = node->if_contains(path[i]);
        if (value == nullptr) return nullptr;
        if (i + 1 == path.size()) return value;
        node = value->if_object();
        // A non-object in mid-path counts as a missing key, so find goes on to the next lower
        // layer.
        if (node == nullptr) return nullptr;
    }
}

}  // namespace

const boost::json::value* Store::find(std::string_view key) const {
    const auto path = base::split(key, '.');
    for (auto layer = layers_.rbegin(); layer != layers_.rend(); ++layer) {
        if (const auto* value = findInLayer(*layer, path)) return value;
    }
    return nullptr;
}

std::string Store::text(std::string_view key, std::string_view fallback) const {
    const auto* value = find(key);
    // A winning number or null yields the fallback, even where a lower layer holds text.
    if (value != nullptr && value->is_string()) return std::string(value->get_string());
    return std::string(fallback);
}

}  // namespace config
