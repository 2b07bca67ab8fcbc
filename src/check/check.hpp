#pragma once

#include "settings/file.hpp"

#include <boost/json/object.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace check {

enum class Severity { error, warning };

// One line of the check's report. The text starts with "FILE:LINE: " where there is a line to
// point at; an error's text is the service's own message.
struct Finding {
    Severity severity;
    std::string text;
    bool operator==(const Finding&) const = default;
};

// "error: TEXT" or "warning: TEXT".
std::string formatFinding(const Finding& finding);

// What the service would find at start-up.
struct StartupInputs {
    std::filesystem::path workingDirectory;      // absolute
    std::filesystem::path applicationDirectory;  // absolute
    web::EnvironmentLookup env;                  // run-mode variable, ${VAR} values
    std::vector<std::string> environment;        // "NAME=value", for the configuration store
    std::string systemConfigFile;
    std::string localConfigFile;  // relative to the process's working directory
    bool bind = false;            // open and close the listening socket as well
};

struct CheckResult {
    std::vector<Finding> findings;
    // {"settings": ..., "config": ...} as in force once start-up is done, secrets redacted;
    // none when the settings file stops the start.
    std::optional<boost::json::object> effective;

    bool hasErrors() const;
    bool hasWarnings() const;
};

// Reads what the service reads at start-up, in the same order and with the same code, and
// reports what would stop it (errors) and what it would pass over in silence (warnings).
CheckResult checkStartup(const StartupInputs& inputs);

}  // namespace check
