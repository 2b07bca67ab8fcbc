#pragma once

#include "http/context.hpp"
#include "protocols/exchange/connection_settings.hpp"

#include <string_view>

namespace exchange {

// Runs the handler on the request, which it marks with the listener's name; false when the
// connection is to end without an answer: a failure the handler did not recover, reported with its
// stack as "<protocol>: panic serving <client>: ...", or a response it abandoned. The report names
// the connection's line `where`.
bool dispatch(const ConnectionSettings& settings,
              http::Context& ctx,
              std::string_view protocol,
              logging::CallSite where = logging::CallSite::current());

}  // namespace exchange
