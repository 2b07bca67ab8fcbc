#pragma once

#include "settings/file.hpp"
#include "settings/settings.hpp"

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

namespace settings {

// The environment variable that chooses the run mode (and the "<mode>.app.conf" file name).
inline constexpr const char* kRunModeVariable = "KELVRA_RUNMODE";

// Overlays a found settings file on `settings`: every switch, integer and text setting looked
// up group by group, the run mode settled (a non-empty run-mode variable from `env` wins), the
// special forms (StaticDir, StaticExtensionsToGzip, LogOutputs), then the [listen],
// [webconfig] and [log] sections applied to the text settings of their group. Rebuilding the
// web server logger from Log.LogOutputs and Log.FileLineNum is left to the caller.
// Throws SettingsError ("applying the settings file to the web server settings failed: ...")
// for a group section that sets a setting other than a text, or a section named like a
// top-level setting.
void applySettingsFile(Settings& settings, const SettingsFile& file, const EnvironmentLookup& env);

// Reads the keys consulted when serving begins, with the settled run mode: gzipMinLength,
// gzipCompressLevel and includedMethods into `compression` while EnableGzip is on,
// sessionConfig into `sessionConfig` while SessionOn is on, and MaxFormFields (a value below
// 1 keeps the default).
void applyExtraKeys(Settings& settings, const SettingsFile& file);

// Every key the settings file can set, spelled as the settings are named: the switches, integers
// and texts of each group, the special forms and the keys read when serving begins.
std::vector<std::string_view> settingKeys();

// Keys the settings file accepts that change nothing in this service.
std::span<const std::string_view> settingsWithoutEffect();

// The value of one switch, integer or text setting of the record.
using SettingValue = std::variant<bool, int64_t, std::string_view>;
using SettingVisitor =
    std::function<void(std::string_view group, std::string_view key, const SettingValue& value)>;

// Calls `visit` for every switch, integer and text setting of the record, group by group in the
// order the apply step reads them; `group` is "" for the top level, else "Listen", "WebConfig",
// "Log" or "Session". The special forms and the extra keys are the caller's to read.
void visitSettings(const Settings& settings, const SettingVisitor& visit);

}  // namespace settings
