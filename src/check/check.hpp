#pragma once

#include "startup/findings.hpp"
#include "startup/service.hpp"

#include <boost/json/object.hpp>

#include <optional>
#include <string>
#include <vector>

namespace check {

// "error: TEXT" or "warning: TEXT".
std::string formatFinding(const startup::Finding& finding);

struct CheckResult {
    startup::Findings findings;
    // {"settings": ..., "config": ...} as in force once start-up is done, secrets redacted;
    // none when the settings file stops the start.
    std::optional<boost::json::object> effective;
};

// Runs the service's start-up plan without serving (startup::Purpose::check): what would stop
// the start (errors) and what it would pass over in silence (warnings).
CheckResult checkStartup(startup::Inputs inputs, startup::Options options);

}  // namespace check
