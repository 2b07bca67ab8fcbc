#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

// Route parameters of one request: ordered (name, value) pairs, names with their colon.
class RouteParams {
public:
    void set(std::string_view name, std::string_view value) {
        for (auto& [n, v] : pairs_) {
            if (n == name) {
                v.assign(value);
                return;
            }
        }
        pairs_.emplace_back(std::string(name), std::string(value));
    }

    // The value of the first pair with that name (byte for byte), or the empty text.
    std::string_view get(std::string_view name) const {
        for (const auto& [n, v] : pairs_) {
            if (n == name) return v;
        }
        return {};
    }

    const std::vector<std::pair<std::string, std::string>>& pairs() const { return pairs_; }

    void clear() { pairs_.clear(); }

private:
    std::vector<std::pair<std::string, std::string>> pairs_;
};

}  // namespace http
