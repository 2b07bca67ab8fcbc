#pragma once

#include "http/context.hpp"
#include "settings/settings.hpp"

namespace web {

// Renders the data map's "json" entry (null when absent) as the whole response: status 200
// unless one was set, exact Content-Length, compressed when the request and settings allow.
// Returns false after answering 500 in plain text when the value cannot be encoded.
bool respondJson(Context& ctx, const Settings& settings);

}  // namespace web
