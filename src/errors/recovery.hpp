#pragma once

#include "errors/error_pages.hpp"
#include "http/context.hpp"
#include "logging/logger.hpp"
#include "settings/settings.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace errors {

// Answers a request whose handling failed with `failureText` (frames: its throw-site stack,
// innermost first; see base::currentFailure()). RecoverPanic is the caller's: with it off the
// failure never gets here. A failure text that names a registered error code, while
// EnableErrorsShow is on, gets that code's error page. Any other failure is logged at the
// critical level (request path, failure text, one line per frame) and answered with the preset
// status, else 500 (a status already written stands), with the development error page as body
// in dev mode while EnableErrorsRender is on, else no body.
// Returns the error page's status when an error page answered (the caller writes that
// answer's access line), else 0.
int recoverFailure(http::Context& ctx,
                   const settings::Settings& settings,
                   logging::Logger& logger,
                   const ErrorPages& pages,
                   std::string_view failureText,
                   const std::vector<std::string>& frames);

// The development error page of a failure; every inserted value is escaped.
std::string developmentErrorPage(const http::Context& ctx,
                                 const settings::Settings& settings,
                                 std::string_view failureText,
                                 std::string_view stackText);

}  // namespace errors
