#pragma once

#include "http/context.hpp"
#include "settings/settings.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace guards {

// Start-up check: throws std::runtime_error when EnableXSRF is on without an XSRFKey, since
// every token would then be signed with an empty, guessable key.
void validateXsrfSettings(const settings::Settings& settings);

// 32 random letters and digits.
std::string newXsrfToken();

// The "_xsrf" cookie value: token "|" issue time (Unix seconds) "|" hex HMAC-SHA256 of the
// first two parts under `key`.
std::string signXsrfToken(std::string_view token,
                          std::string_view key,
                          std::chrono::system_clock::time_point issued);

// The token of a cookie value whose signature verifies and which, when expireSeconds > 0, is
// not older than that; none otherwise.
std::optional<std::string> verifyXsrfCookie(std::string_view cookie,
                                            std::string_view key,
                                            int64_t expireSeconds,
                                            std::chrono::system_clock::time_point now);

// The XSRF step before an action: sets ctx.xsrfToken from a valid "_xsrf" cookie, or issues a
// new token in that cookie. For POST, PUT and DELETE the presented token (form field "_xsrf",
// else header X-Xsrftoken, else X-Csrftoken) must equal it: none presets status 422 and throws
// std::runtime_error("422"); a different one presets 417 and throws "417".
void checkXsrf(http::Context& ctx,
               const settings::Settings& settings,
               std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace guards
