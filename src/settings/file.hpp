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

namespace settings {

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

// Where a stored value was written: the file (an included one, maybe) and its line.
struct SettingsOrigin {
    std::filesystem::path file;
    size_t line = 0;
};

// Told of what the lookup and the apply step pass over without a word, where the service
// itself says nothing (kelvra-check turns each into a warning). `where` is the line of the
// value when there is one.
class SettingsReport {
public:
    virtual ~SettingsReport() = default;
    virtual void unused(const SettingsOrigin* where, std::string text) = 0;
};

// A parsed web server settings file: sections of key = value lines, section names and keys in
// lower case. A default-constructed one holds nothing, so every lookup finds nothing.
class SettingsFile {
public:
    using Section = std::map<std::string, std::string, std::less<>>;
    using Sections = std::map<std::string, Section, std::less<>>;
    using Origins =
        std::map<std::string, std::map<std::string, SettingsOrigin, std::less<>>, std::less<>>;

    SettingsFile() = default;

    // Reads and parses `path` and the files it includes; ${VAR} values are taken from `env`.
    // Throws SettingsError when a file cannot be read or a line cannot be parsed.
    static SettingsFile read(const std::filesystem::path& path, const EnvironmentLookup& env);

    const std::filesystem::path& path() const { return path_; }

    const Sections& sections() const { return sections_; }

    // The stored value of `key` in `section`, both as written in the file's data (lower case).
    const std::string* find(std::string_view section, std::string_view key) const;

    // A value that a later line of the same section (in this file or one it includes)
    // replaced: the last one wins.
    struct Replaced {
        std::string section;
        std::string key;
        SettingsOrigin where;  // of the value replaced
    };

    const std::vector<Replaced>& replaced() const { return replaced_; }

    // The line that stored the value of `key` in `section`; null when none did.
    const SettingsOrigin* origin(std::string_view section, std::string_view key) const;

    // Lookups report the switch and integer values they pass over to `report` (none: to no
    // one); the apply step reports what it ignores there too.
    void setReport(SettingsReport* report) { report_ = report; }

    SettingsReport* report() const { return report_; }

    // Setting lookup: the key (any case) in the section named after `runMode` in lower case,
    // then in "default"; the first value usable for the kind wins, otherwise nothing. `where`,
    // when given, is set to the line of the value found.
    std::optional<std::string> lookupText(std::string_view key,
                                          std::string_view runMode,
                                          const SettingsOrigin** where = nullptr) const;
    std::optional<bool> lookupSwitch(std::string_view key, std::string_view runMode) const;
    std::optional<int64_t> lookupInteger(std::string_view key,
                                         std::string_view runMode,
                                         const SettingsOrigin** where = nullptr) const;
    // A non-empty text split on ";" (empty items kept).
    std::optional<std::vector<std::string>> lookupList(std::string_view key,
                                                       std::string_view runMode) const;

private:
    template <class Parse>
    auto lookup(std::string_view key,
                std::string_view runMode,
                std::string_view kind,
                Parse parse,
                const SettingsOrigin** where = nullptr) const
        -> decltype(parse(std::string_view{}));

    SettingsFile(std::filesystem::path path, Sections sections, Origins origins)
        : path_(std::move(path)), sections_(std::move(sections)), origins_(std::move(origins)) {}

    std::filesystem::path path_;
    Sections sections_;
    Origins origins_;
    std::vector<Replaced> replaced_;
    SettingsReport* report_ = nullptr;
};

}  // namespace settings
