#include "config/environment_layer.hpp"

#include "base/ascii.hpp"

#include <unistd.h>

namespace config {
namespace {

// What getenv reports for `name`: the value of the first entry with exactly that name, or the
// empty text when there is none.
std::string_view valueOf(const std::vector<std::string>& environment, std::string_view name) {
    for (const std::string_view entry : environment) {
        if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
            return entry.substr(name.size() + 1);
        }
    }
    return {};
}

void store(Layer& layer, std::string_view key, std::string_view separator, std::string_view value) {
    Layer* node = &layer;
    for (;;) {
        // An empty separator would match everywhere; the whole key is then one segment.
        const auto end = separator.empty() ? std::string_view::npos : key.find(separator);
        const std::string_view segment = key.substr(0, end);
        if (end == std::string_view::npos) {
            (*node)[segment] = value;
            return;
        }
        boost::json::value& child = (*node)[segment];
        if (!child.is_object()) child = boost::json::object();
        node = &child.get_object();
        key.remove_prefix(end + separator.size());
    }
}

}  // namespace

std::vector<std::string> processEnvironment() {
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) entries.emplace_back(*entry);
    return entries;
}

Layer environmentLayer(const std::vector<std::string>& environment,
                       std::string_view separator,
                       std::string_view prefix) {
    const std::string fullPrefix = base::upperCase(prefix) + std::string(separator);
    Layer layer;
    for (const std::string_view entry : environment) {
        const std::string_view name = base::trim(entry.substr(0, entry.find('=')), " \t\n");
        if (!name.starts_with(fullPrefix)) continue;
        const std::string key = base::lowerCase(name.substr(fullPrefix.size()));
        store(layer, key, separator, valueOf(environment, name));
    }
    return layer;
}

}  // namespace config
