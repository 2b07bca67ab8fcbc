#pragma once

#include "http/context.hpp"
#include "settings/settings.hpp"

#include <boost/json/value.hpp>

#include <string>
#include <string_view>

namespace routing {

// Renders the data map's "json" entry (null when absent) as the whole response: status 200
// unless one was set, exact Content-Length, compressed when the request and settings allow.
// Returns false after answering 500 in plain text when the value cannot be encoded.
bool respondJson(http::Context& ctx, const settings::Settings& settings);

// A value that every request of a route answers with: its JSON text in both layouts, rendered
// once. A value that JSON cannot express is refused with std::invalid_argument.
class RenderedJson {
public:
    explicit RenderedJson(boost::json::value value);

    const boost::json::value& value() const { return value_; }

    std::string_view text(bool indented) const { return indented ? indented_ : compact_; }

    // The head lines of an answer of that text: its Content-Type and Content-Length.
    std::string_view fields(bool indented) const {
        return indented ? indentedFields_ : compactFields_;
    }

private:
    boost::json::value value_;
    std::string compact_;
    std::string indented_;
    std::string compactFields_;
    std::string indentedFields_;
};

// The answer respondJson gives when the data map's "json" entry holds json.value(), from the
// text rendered beforehand.
bool respondJson(http::Context& ctx, const settings::Settings& settings, const RenderedJson& json);

}  // namespace routing
