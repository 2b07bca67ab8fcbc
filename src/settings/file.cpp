/*
 * Parses an INI-style settings file, with the files it includes, into sections of keys and values,
 * and looks typed values up in the result. SettingsFile::read hands a Parsed to a Reader, whose
 * read, parse and include call each other for nested files; every stored value goes through
 * Parsed::store, which keeps its origin beside it. Section and key names are stored in lower case,
 * and the typed lookups lower-case their arguments to match. Those lookups share one template that
 * tries the run mode's section before the default one. A line that fits no rule throws
 * SettingsError, while an unusable value is only reported.
 */
#include "settings/file.hpp"

#include "base/ascii.hpp"
#include "base/files.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>

namespace settings {

namespace fs = std::filesystem;
using namespace base;

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
// Receives keys that stand before any section header, and is the fallback for every run mode.
constexpr std::string_view kDefaultSection = "default";

std::string_view trimQuotes(std::string_view text) {
    return trim(text, "\"");
}

std::string readSettingsFile(const fs::path& path) {
    std::string error;
    std::optional<std::string> content = readWholeFile(path.string(), error);
    if (!content) throw SettingsError(error);
    return std::move(*content);
}

// ${NAME} and ${NAME||fallback}; any other value stays as written.
std::string expandEnvironment(std::string_view value, const EnvironmentLookup& env) {
    // For "${PORT||8080}", 13 characters long, the inner part is the 10 characters "PORT||8080";
    // the bars sit at index 4 and the fallback starts at 6.
    if (value.size() < 3 || !value.starts_with("${") || !value.ends_with('}')) {
        return std::string(value);
    }
    const std::string_view inner = value.substr(2, value.size() - 3);
    const size_t bars = inner.find("||");
    // Without a fallback an unset variable gives an empty value, which lookups treat as not set.
    // With one, an empty variable counts as unset too.
    if (bars == std::string_view::npos) return env(std::string(inner)).value_or("");
    const auto found = env(std::string(inner.substr(0, bars)));
    if (found && !found->empty()) return *found;
    return std::string(inner.substr(bars + 2));
}

// The stored values and the line each came from, kept side by side.
struct Parsed {
    SettingsFile::Sections sections;
    SettingsFile::Origins origins;
    std::vector<SettingsFile::Replaced> replaced;

    // Writes both maps together, which keeps their keys identical; include relies on that when it
    // fetches the origin of each value. The earlier origin is saved before it is overwritten.
    void store(const std::string& section,
               const std::string& key,
               std::string value,
               SettingsOrigin where) {
        auto& keys = origins[section];
        if (const auto earlier = keys.find(key); earlier != keys.end()) {
            replaced.push_back({section, key, earlier->second});
        }
        sections[section][key] = std::move(value);
        keys[key] = std::move(where);
    }
};

class Reader {
public:
    explicit Reader(const EnvironmentLookup& env) : env_(env) {}

    // Parses `path` into `into`, keys of a section replacing earlier ones of the same section.
    void read(const fs::path& path, Parsed& into) {
        // Tracked so that a file including itself, directly or not, fails instead of recursing
        // without end.
        std::error_code ignored;
        // The canonical form makes different spellings of one path compare equal. reading_ holds
        // only the files still being read, so including the same file twice in a row is allowed;
        // only a cycle throws.
        const fs::path identity = fs::weakly_canonical(path, ignored);
        if (std::find(reading_.begin(), reading_.end(), identity) != reading_.end()) {
            throw SettingsError(path.string() + ": the file includes itself");
        }
        reading_.push_back(identity);
        parse(path, readSettingsFile(path), into);
        reading_.pop_back();
    }

private:
    void parse(const fs::path& path, std::string_view content, Parsed& into) {
        // A mark left in place would become part of the first line, so a key there would not match
        // its lookup.
        if (content.starts_with(kByteOrderMark)) content.remove_prefix(kByteOrderMark.size());
        // Local to one file: an included file starts in the default section whatever section the
        // include line stands in, and the including file resumes its own section afterwards.
        std::string section(kDefaultSection);
        size_t lineNumber = 0;
        while (!content.empty()) {
            ++lineNumber;
            const size_t end = content.find('\n');
            const std::string_view line =
                trim(content.substr(0, end == std::string_view::npos ? content.size() : end));
            content.remove_prefix(end == std::string_view::npos ? content.size() : end + 1);

            // Comment marks count only at the start of a line; a "#" after a value is part of the
            // value.
            if (line.empty() || line.front() == '#' || line.front() == ';') continue;
            if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
                section = lowerCase(line.substr(1, line.size() - 2));
                continue;
            }
            const size_t equals = line.find('=');
            if (equals == std::string_view::npos) {
                include(path, lineNumber, line, into);
                continue;
            }
            std::string_view value = trim(line.substr(equals + 1));
            // Quotes come off before the expansion, so a quoted "${NAME}" is expanded like an
            // unquoted one.
            if (value.starts_with('"')) value = trimQuotes(value);
            const std::string key = lowerCase(trim(line.substr(0, equals)));
            into.store(section, key, expandEnvironment(value, env_), {path, lineNumber});
        }
    }

    // A line without "=": an include line, or a line that fits no rule.
    void include(const fs::path& path, size_t lineNumber, std::string_view line, Parsed& into) {
        const std::string where = path.string() + ":" + std::to_string(lineNumber) + ": ";
        const std::string lowered = lowerCase(line);
        const auto words = splitOnWhiteSpace(lowered);
        if (words.size() != 2 || words[0] != "include") {
            throw SettingsError(where + "read the content error: \"" + std::string(line) +
                                "\", should key = val");
        }
        const fs::path named(std::string(trimQuotes(words[1])));
        // A relative name is resolved against the including file's directory, not the working
        // directory: "include db.conf" in conf/app.conf reads conf/db.conf.
        const fs::path included = named.is_relative() ? path.parent_path() / named : named;
        Parsed parsed;
        try {
            read(included, parsed);
        } catch (const SettingsError& e) {
            // Each level adds its own position, so an error deep in nested includes shows the
            // whole chain of include lines.
            throw SettingsError(where + e.what());
        }
        for (auto& replaced : parsed.replaced) into.replaced.push_back(std::move(replaced));
        // Merging happens after the included file is read in full. Its values replace those stored
        // so far, and lines after the include line can replace them again; each keeps the origin
        // it had in the included file.
        for (auto& [name, keys] : parsed.sections) {
            for (auto& [key, value] : keys) {
                into.store(name, key, std::move(value), std::move(parsed.origins[name][key]));
            }
        }
    }

    const EnvironmentLookup& env_;
    std::vector<fs::path> reading_;
};

std::optional<std::string> usableText(std::string_view value) {
    if (value.empty()) return std::nullopt;
    return std::string(value);
}

std::optional<bool> usableSwitch(std::string_view value) {
    static constexpr std::string_view on[] = {
        "1", "t", "T", "y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"};
    static constexpr std::string_view off[] = {
        "0", "f", "F", "n", "N", "no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"};
    if (std::find(std::begin(on), std::end(on), value) != std::end(on)) return true;
    if (std::find(std::begin(off), std::end(off), value) != std::end(off)) return false;
    return std::nullopt;
}

// Decimal digits with an optional sign, within 64 bits.
std::optional<int64_t> usableInteger(std::string_view value) {
    std::string_view digits = value;
    if (digits.starts_with('+') || digits.starts_with('-')) digits.remove_prefix(1);
    // Checking the digits after one sign rejects "+-5", which from_chars would accept once the "+"
    // is removed below.
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    // from_chars takes a leading "-" but not a "+".
    if (value.starts_with('+')) value.remove_prefix(1);
    int64_t result = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), result);
    // Well-formed digits can still exceed 64 bits: 9223372036854775808 gives an error here and so
    // no value, while 9223372036854775807 is accepted.
    if (error != std::errc() || end != value.data() + value.size()) return std::nullopt;
    return result;
}

std::optional<std::vector<std::string>> usableList(std::string_view value) {
    if (value.empty()) return std::nullopt;
    const auto items = split(value, ';');
    return std::vector<std::string>(items.begin(), items.end());
}

}  // namespace

EnvironmentLookup processEnvironment() {
    return [](const std::string& name) -> std::optional<std::string> {
        const char* value = std::getenv(name.c_str());
        if (value == nullptr) return std::nullopt;
        return std::string(value);
    };
}

SettingsFile SettingsFile::read(const fs::path& path, const EnvironmentLookup& env) {
    Parsed parsed;
    Reader(env).read(path, parsed);
    SettingsFile file(path, std::move(parsed.sections), std::move(parsed.origins));
    file.replaced_ = std::move(parsed.replaced);
    return file;
}

// Compares names exactly, so both arguments have to be in lower case. The pointer refers into the
// file object's own map and must not outlive it.
const std::string* SettingsFile::find(std::string_view section, std::string_view key) const {
    const auto keys = sections_.find(section);
    if (keys == sections_.end()) return nullptr;
    const auto value = keys->second.find(key);
    return value == keys->second.end() ? nullptr : &value->second;
}

const SettingsOrigin* SettingsFile::origin(std::string_view section, std::string_view key) const {
    const auto keys = origins_.find(section);
    if (keys == origins_.end()) return nullptr;
    const auto found = keys->second.find(key);
    return found == keys->second.end() ? nullptr : &found->second;
}

template <class Parse>
auto SettingsFile::lookup(std::string_view key,
                          std::string_view runMode,
                          std::string_view kind,
                          Parse parse,
                          const SettingsOrigin** where) const
    -> decltype(parse(std::string_view{})) {
    const std::string lowerKey = lowerCase(key);
    for (const std::string& section : {lowerCase(runMode), std::string(kDefaultSection)}) {
        if (const std::string* value = find(section, lowerKey)) {
            // An unusable or empty value does not end the search: for an integer given as abc
            // under [prod] and as 8080 in the default section, abc goes to the report, if there is
            // one, and 8080 is returned. `where` is written only on success.
            if (auto usable = parse(*value)) {
                if (where != nullptr) *where = origin(section, lowerKey);
                return usable;
            }
            // An empty value is the documented way to leave a setting at its default.
            if (report_ != nullptr && !value->empty()) {
                report_->unused(origin(section, lowerKey),
                                std::string(key) + " = \"" + *value + "\" is not " +
                                    std::string(kind) + "; the value is not used");
            }
        }
    }
    return std::nullopt;
}

std::optional<std::string> SettingsFile::lookupText(std::string_view key,
                                                    std::string_view runMode,
                                                    const SettingsOrigin** where) const {
    // usableText refuses only an empty value, and lookup does not report those, so this kind never
    // reaches a message.
    return lookup(key, runMode, "a text", usableText, where);
}

std::optional<bool> SettingsFile::lookupSwitch(std::string_view key,
                                               std::string_view runMode) const {
    return lookup(key, runMode, "a switch (true/false, on/off, 1/0, ...)", usableSwitch);
}

std::optional<int64_t> SettingsFile::lookupInteger(std::string_view key,
                                                   std::string_view runMode,
                                                   const SettingsOrigin** where) const {
    return lookup(key, runMode, "an integer", usableInteger, where);
}

std::optional<std::vector<std::string>> SettingsFile::lookupList(std::string_view key,
                                                                 std::string_view runMode) const {
    return lookup(key, runMode, "a list", usableList);
}

}  // namespace settings
