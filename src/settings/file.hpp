#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace web {

// Looks up an environment variable by name; none when it is unset. Injected so that reading
// settings never depends on the real environment in tests.
using EnvironmentLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment (getenv).
EnvironmentLookup processEnvironment();

// A settings file that cannot be read, parsed or applied. The text names the file, and the
// line where one is at fault.
class SettingsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A parsed web server settings file: sections of key = value lines, section names and keys in
// lower case. A default-constructed one holds nothing, so every lookup finds nothing.
class SettingsFile {
public:
    using Section = std::map<std::string, std::string, std::less<>>;
    using Sections = std::map<std::string, Section, std::less<>>;

    SettingsFile() = default;

    // Reads and parses `path` and the files it includes; ${VAR} values are taken from `env`.
    // Throws SettingsError when a file cannot be read or a line cannot be parsed.
    static SettingsFile read(const std::filesystem::path& path, const EnvironmentLookup& env);

    const std::filesystem::path& path() const { return path_; }

    const Sections& sections() const { return sections_; }

    // The stored value of `key` in `section`, both as written in the file's data (lower case).
    const std::string* find(std::string_view section, std::string_view key) const;

    // Setting lookup: the key (any case) in the section named after `runMode` in lower case,
    // then in "default"; the first value usable for the kind wins, otherwise nothing.
    std::optional<std::string> lookupText(std::string_view key, std::string_view runMode) const;
    std::optional<bool> lookupSwitch(std::string_view key, std::string_view runMode) const;
    std::optional<int64_t> lookupInteger(std::string_view key, std::string_view runMode) const;
    // A non-empty text split on ";" (empty items kept).
    std::optional<std::vector<std::string>> lookupList(std::string_view key,
                                                       std::string_view runMode) const;

private:
    template <class Parse>
    auto lookup(std::string_view key, std::string_view runMode, Parse parse) const
        -> decltype(parse(std::string_view{}));

    SettingsFile(std::filesystem::path path, Sections sections)
        : path_(std::move(path)), sections_(std::move(sections)) {}

    std::filesystem::path path_;
    Sections sections_;
};

}  // namespace web
