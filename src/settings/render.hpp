#pragma once

#include "settings/settings.hpp"

#include <boost/json/object.hpp>

#include <string_view>

namespace settings {

// What a secret setting shows instead of its value.
inline constexpr std::string_view kRedacted = "redacted";

// The settings in force as a JSON object: every setting by its key, the groups as nested objects
// (Session inside WebConfig), the special forms as objects and arrays, and the keys read when
// serving begins. Secrets (XSRFKey, SessionProviderConfig and sessionConfig, which may carry a
// provider's credentials) show "redacted" when set, and so do the user information and secret
// query values of ACMEDirectory; file settings show the path, never what the file holds.
boost::json::object settingsJson(const Settings& settings);

}  // namespace settings
