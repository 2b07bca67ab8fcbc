#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace config {

// One source of configuration: a tree of text-keyed maps.
using Layer = boost::json::object;

// Ordered layers; a layer added later wins over every layer before it.
class Store {
public:
    // `layers` in precedence order, lowest first.
    explicit Store(std::vector<Layer> layers) : layers_(std::move(layers)) {}

    // The value at a dotted key ("mongo.url") in the highest layer that has it, whatever its
    // type; null when no layer has the key.
    const boost::json::value* find(std::string_view key) const;

    // The value at `key` when the winning value is text, else `fallback`.
    std::string text(std::string_view key, std::string_view fallback) const;

private:
    std::vector<Layer> layers_;
};

}  // namespace config
