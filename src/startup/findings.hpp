#pragma once

#include "settings/file.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace startup {

enum class Severity { error, warning };

// One thing the start-up found. The text starts with "FILE:LINE: " where there is a line to
// point at; an error's text is the service's own message.
struct Finding {
    Severity severity;
    std::string text;
    bool operator==(const Finding&) const = default;
};

// What the steps find besides what stops the start: the warnings the check reports and the
// service passes over in silence. The settings lookups report here too.
class Findings final : public settings::SettingsReport {
public:
    void unused(const settings::SettingsOrigin* where, std::string text) override {
        warning(where, text);
    }

    // A warning of the settings file: those with a line are sorted by file and line when the
    // settings step ends; one text is kept once (a setting read twice passes its value over
    // twice).
    void warning(const settings::SettingsOrigin* where, std::string_view text);

    void error(std::string text) { found_.push_back({Severity::error, std::move(text)}); }

    void warning(std::string text) { found_.push_back({Severity::warning, std::move(text)}); }

    // Moves the settings file's warnings, sorted, behind what was found so far.
    void settleSettingsWarnings();

    const std::vector<Finding>& all() const { return found_; }

    bool hasErrors() const;
    bool hasWarnings() const;

private:
    struct Located {
        std::optional<settings::SettingsOrigin> where;
        std::string text;
    };

    std::vector<Located> settings_;
    std::vector<Finding> found_;
};

}  // namespace startup
