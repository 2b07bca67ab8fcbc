#pragma once

#include "settings/file.hpp"
#include "settings/settings.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace settings {

// The directory part of the command the process was started with, made absolute against
// `workingDirectory`; a command without a directory part (found through the search path)
// yields `workingDirectory` itself.
std::filesystem::path applicationDirectory(std::string_view commandName,
                                           const std::filesystem::path& workingDirectory);

// The name of the settings file: "app.conf", or "<mode>.app.conf" when the run-mode variable is
// set and not empty.
std::string settingsFileName(const EnvironmentLookup& env);

// The settings file to use: "conf/<name>" under the working directory, else under the
// application directory, where <name> is "app.conf", or "<mode>.app.conf" when the run-mode
// variable is set and not empty. A path counts as existing unless the file system reports
// that it does not exist (an unreadable file still counts). None when neither exists.
std::optional<std::filesystem::path> locateSettingsFile(
    const std::filesystem::path& workingDirectory,
    const std::filesystem::path& applicationDirectory,
    const EnvironmentLookup& env);

// Locates, reads and applies the settings file. Returns the parsed file when one was found
// (keep it for applyExtraKeys); none, with `settings` untouched, when there is none.
// Throws SettingsError when the file cannot be read, parsed or applied. What the lookups and
// the apply step pass over goes to `report` when one is given (SettingsFile::setReport).
std::optional<SettingsFile> loadSettings(Settings& settings,
                                         const std::filesystem::path& workingDirectory,
                                         const std::filesystem::path& applicationDirectory,
                                         const EnvironmentLookup& env,
                                         SettingsReport* report = nullptr);

}  // namespace settings
