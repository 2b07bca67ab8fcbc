/*
 * Copies values from a parsed settings file into the settings record, driven by tables that pair a
 * key with a pointer to the member it fills. applySettingsFile runs first: it looks up the plain
 * settings, lets the environment settle the run mode, reads the settings that need their own
 * parsing and finally applies the group sections, so later steps overwrite earlier ones.
 * applyExtraKeys then relies on the RunMode, EnableGzip and SessionOn values left in the record.
 * The same tables feed settingKeys and visitSettings, so a new row is looked up, listed and
 * visited without further code.
 */
#include "settings/apply.hpp"

#include "base/ascii.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <variant>

namespace settings {

using namespace base;

namespace {

// A switch, integer or text setting of one group, by its settings-file key.
template <class Group>
struct Field {
    // Matched against the file in lower case. It views a string literal, so copies of the view
    // stay valid for the whole program.
    std::string_view key;
    // The alternative held decides which assignLookedUp overload, and so which parser, handles the
    // key. kindOf relies on the order of the alternatives: 0 is bool, 1 is int64_t, 2 is text.
    std::variant<bool Group::*, int64_t Group::*, std::string Group::*> member;
};

// A setting of a group that is not a switch, integer or text, by its key and kind.
struct OtherSetting {
    std::string_view key;
    // Wording for error messages, with one exception: settingKeys leaves out entries whose kind is
    // exactly "group".
    std::string_view kind;
};

// AppName and RunMode lead: later keys are looked up with the run mode RunMode yields.
const Field<Settings> kTopLevel[] = {
    {"AppName", &Settings::AppName},
    {"RunMode", &Settings::RunMode},
    {"RouterCaseSensitive", &Settings::RouterCaseSensitive},
    {"ServerName", &Settings::ServerName},
    {"RecoverPanic", &Settings::RecoverPanic},
    {"CopyRequestBody", &Settings::CopyRequestBody},
    {"EnableGzip", &Settings::EnableGzip},
    {"EnableErrorsShow", &Settings::EnableErrorsShow},
    {"EnableErrorsRender", &Settings::EnableErrorsRender},
    {"MaxMemory", &Settings::MaxMemory},
    {"MaxUploadSize", &Settings::MaxUploadSize},
};

const Field<ListenSettings> kListen[] = {
    {"Graceful", &ListenSettings::Graceful},
    {"GracefulTimeout", &ListenSettings::GracefulTimeout},
    {"DrainDelay", &ListenSettings::DrainDelay},
    {"ServerTimeOut", &ListenSettings::ServerTimeOut},
    {"HeaderTimeOut", &ListenSettings::HeaderTimeOut},
    {"IdleTimeOut", &ListenSettings::IdleTimeOut},
    {"ListenTCP4", &ListenSettings::ListenTCP4},
    {"EnableHTTP", &ListenSettings::EnableHTTP},
    {"AutoTLS", &ListenSettings::AutoTLS},
    {"TLSCacheDir", &ListenSettings::TLSCacheDir},
    {"AutoTLSDomains", &ListenSettings::AutoTLSDomains},
    {"ACMEDirectory", &ListenSettings::ACMEDirectory},
    {"ACMEEmail", &ListenSettings::ACMEEmail},
    {"ACMECAFile", &ListenSettings::ACMECAFile},
    {"HTTPAddr", &ListenSettings::HTTPAddr},
    {"HTTPPort", &ListenSettings::HTTPPort},
    {"EnableHTTPS", &ListenSettings::EnableHTTPS},
    {"EnableMutualHTTPS", &ListenSettings::EnableMutualHTTPS},
    {"HTTPSAddr", &ListenSettings::HTTPSAddr},
    {"HTTPSPort", &ListenSettings::HTTPSPort},
    {"HTTPSCertFile", &ListenSettings::HTTPSCertFile},
    {"HTTPSKeyFile", &ListenSettings::HTTPSKeyFile},
    {"TrustCaFile", &ListenSettings::TrustCaFile},
    {"ClientAuth", &ListenSettings::ClientAuth},
    {"EnableAdmin", &ListenSettings::EnableAdmin},
    {"AdminAddr", &ListenSettings::AdminAddr},
    {"AdminPort", &ListenSettings::AdminPort},
    {"EnableFcgi", &ListenSettings::EnableFcgi},
    {"EnableStdIo", &ListenSettings::EnableStdIo},
    {"EnableHTTP2", &ListenSettings::EnableHTTP2},
    {"EnableH2C", &ListenSettings::EnableH2C},
    {"HTTP2MaxConcurrentStreams", &ListenSettings::HTTP2MaxConcurrentStreams},
    {"HTTP2MaxFrameSize", &ListenSettings::HTTP2MaxFrameSize},
    {"HTTP2InitialWindowSize", &ListenSettings::HTTP2InitialWindowSize},
};

const Field<WebSettings> kWebConfig[] = {
    {"AutoRender", &WebSettings::AutoRender},
    {"EnableDocs", &WebSettings::EnableDocs},
    {"FlashName", &WebSettings::FlashName},
    {"FlashSeparator", &WebSettings::FlashSeparator},
    {"DirectoryIndex", &WebSettings::DirectoryIndex},
    {"StaticCacheFileSize", &WebSettings::StaticCacheFileSize},
    {"StaticCacheFileNum", &WebSettings::StaticCacheFileNum},
    {"TemplateLeft", &WebSettings::TemplateLeft},
    {"TemplateRight", &WebSettings::TemplateRight},
    {"ViewsPath", &WebSettings::ViewsPath},
    {"CommentRouterPath", &WebSettings::CommentRouterPath},
    {"EnableXSRF", &WebSettings::EnableXSRF},
    {"XSRFKey", &WebSettings::XSRFKey},
    {"XSRFExpire", &WebSettings::XSRFExpire},
};

const OtherSetting kWebConfigOthers[] = {
    {"StaticDir", "map"},
    {"StaticExtensionsToGzip", "list"},
    {"Session", "group"},
};

const Field<LogSettings> kLog[] = {
    {"AccessLogs", &LogSettings::AccessLogs},
    {"EnableStaticLogs", &LogSettings::EnableStaticLogs},
    {"AccessLogsFormat", &LogSettings::AccessLogsFormat},
    {"FileLineNum", &LogSettings::FileLineNum},
};

const OtherSetting kLogOthers[] = {{"LogOutputs", "set of outputs"}};

// These rows are filled by key lookup only; no section is applied for this group. A key such as
// SessionName inside [webconfig] matches neither table of that group, so it is reported as ignored
// rather than refused.
const Field<SessionSettings> kSession[] = {
    {"SessionOn", &SessionSettings::SessionOn},
    {"SessionProvider", &SessionSettings::SessionProvider},
    {"SessionName", &SessionSettings::SessionName},
    {"SessionGCMaxLifetime", &SessionSettings::SessionGCMaxLifetime},
    {"SessionProviderConfig", &SessionSettings::SessionProviderConfig},
    {"SessionCookieLifeTime", &SessionSettings::SessionCookieLifeTime},
    {"SessionAutoSetCookie", &SessionSettings::SessionAutoSetCookie},
    {"SessionDomain", &SessionSettings::SessionDomain},
    {"SessionDisableHTTPOnly", &SessionSettings::SessionDisableHTTPOnly},
    {"SessionEnableSidInHTTPHeader", &SessionSettings::SessionEnableSidInHTTPHeader},
    {"SessionNameInHTTPHeader", &SessionSettings::SessionNameInHTTPHeader},
    {"SessionEnableSidInURLQuery", &SessionSettings::SessionEnableSidInURLQuery},
    {"SessionCookieSameSite", &SessionSettings::SessionCookieSameSite},
    {"SessionIDPrefix", &SessionSettings::SessionIDPrefix},
};

// Read outside the record, when serving begins.
constexpr std::string_view kGzipMinLength = "gzipMinLength";
constexpr std::string_view kGzipCompressLevel = "gzipCompressLevel";
constexpr std::string_view kIncludedMethods = "includedMethods";
constexpr std::string_view kSessionConfig = "sessionConfig";
constexpr std::string_view kMaxFormFields = "MaxFormFields";

// The file accepts these, but nothing in this service reads them; DirectoryIndex is switched on
// at start whatever the file says.
constexpr std::string_view kWithoutEffect[] = {
    "AutoRender",
    "EnableDocs",
    "FlashName",
    "FlashSeparator",
    "DirectoryIndex",
    "TemplateLeft",
    "TemplateRight",
    "ViewsPath",
    "CommentRouterPath",
    "SessionEnableSidInHTTPHeader",
    "SessionNameInHTTPHeader",
    "SessionEnableSidInURLQuery",
    "SessionIDPrefix",
};

// The setting a key of the file (lower case) names, spelled as the setting is; none when it names
// none.
std::optional<std::string_view> settingNamed(std::string_view fileKey) {
    // The argument has to be in lower case already, since only the table side is converted. The
    // returned view points at a literal, not into the temporary vector, so it outlives the loop.
    for (std::string_view key : settingKeys()) {
        if (lowerCase(key) == fileKey) return key;
    }
    return std::nullopt;
}

std::string_view kindOf(const auto& member) {
    switch (member.index()) {
        case 0:
            return "switch";
        case 1:
            return "integer";
        default:
            return "text";
    }
}

// Overload resolution on the target's type picks the lookup. When the file offers no usable value
// the target keeps what it had, which is how defaults survive.
void assignLookedUp(bool& target,
                    const SettingsFile& file,
                    std::string_view key,
                    std::string_view runMode) {
    if (auto value = file.lookupSwitch(key, runMode)) target = *value;
}

void assignLookedUp(int64_t& target,
                    const SettingsFile& file,
                    std::string_view key,
                    std::string_view runMode) {
    if (auto value = file.lookupInteger(key, runMode)) target = *value;
}

void assignLookedUp(std::string& target,
                    const SettingsFile& file,
                    std::string_view key,
                    std::string_view runMode) {
    if (auto value = file.lookupText(key, runMode)) target = std::move(*value);
}

// `runMode` is read afresh for every key: for the top-level group it is the record's own RunMode,
// which the RunMode key changes part-way through.
template <class Group>
void lookUpFields(Group& group,
                  std::span<const Field<Group>> fields,
                  const SettingsFile& file,
                  const std::string& runMode) {
    for (const Field<Group>& field : fields) {
        std::visit([&](auto member) { assignLookedUp(group.*member, file, field.key, runMode); },
                   field.member);
    }
}

SettingsError applyError(const SettingsFile& file, const std::string& reason) {
    return SettingsError("applying the settings file to the web server settings failed: " +
                         file.path().string() + ": " + reason);
}

// Not symmetric: only the first argument is lower-cased, so the second has to come from the parsed
// file, whose section and key names are stored in lower case.
bool sameKey(std::string_view settingKey, std::string_view fileKey) {
    return lowerCase(settingKey) == fileKey;
}

// A section named after a group sets that group's text settings; naming a setting of any other
// kind there is refused rather than ignored, so a misplaced key is not silently lost.
template <class Group>
void applyGroupSection(Group& group,
                       std::string_view groupName,
                       std::span<const Field<Group>> fields,
                       std::span<const OtherSetting> others,
                       const SettingsFile& file) {
    const auto section = file.sections().find(lowerCase(groupName));
    if (section == file.sections().end()) return;
    const auto refuse = [&](std::string_view key, std::string_view kind) {
        return applyError(file,
                          "section [" + section->first + "] sets " + std::string(key) + " (" +
                              std::string(kind) + "); a section named " + std::string(groupName) +
                              " can set only text settings of that group");
    };
    // Named members rather than a structured binding: clang 14 cannot capture bindings.
    for (const auto& setting : section->second) {
        const std::string& key = setting.first;
        const std::string& value = setting.second;
        const auto field = std::find_if(fields.begin(), fields.end(), [&](const auto& candidate) {
            return sameKey(candidate.key, key);
        });
        if (field != fields.end()) {
            const auto* text = std::get_if<std::string Group::*>(&field->member);
            if (text == nullptr) throw refuse(field->key, kindOf(field->member));
            // The value is stored as it stands, even when empty. This differs from lookupText,
            // which treats an empty value as not set, so an empty text key in [webconfig] clears
            // that setting.
            group.** text = value;
            continue;
        }
        const auto other = std::find_if(others.begin(), others.end(), [&](const auto& candidate) {
            return sameKey(candidate.key, key);
        });
        if (other != others.end()) throw refuse(other->key, other->kind);
        // A key that names no setting at all is reported by its name, not here.
        const auto named = settingNamed(key);
        // Reached only for keys outside this group. A real setting of another group, or one of the
        // keys read when serving begins, is reported with its proper spelling, and the loop goes
        // on.
        if (file.report() != nullptr && named) {
            file.report()->unused(file.origin(section->first, key),
                                  "section [" + section->first + "] sets " + std::string(*named) +
                                      ", which is not a text setting of the " +
                                      std::string(groupName) + " group; it is ignored");
        }
    }
}

void refuseTopLevelSections(const SettingsFile& file) {
    // Names are compared without regard to case, so [AppName] and [appname] both throw. This
    // covers run mode sections too: a mode called like a top-level setting cannot have a section.
    for (const auto& [name, keys] : file.sections()) {
        for (const Field<Settings>& field : kTopLevel) {
            if (sameKey(field.key, name)) {
                throw applyError(file,
                                 "section [" + name + "] is named like the setting " +
                                     std::string(field.key) + ", which is not a group of settings");
            }
        }
    }
}

// "prefix:dir" maps "/prefix" to dir; an item without ":" maps "/item" to the item itself.
std::map<std::string, std::string> parseStaticDir(std::string_view value) {
    std::map<std::string, std::string> dirs;
    for (std::string_view item : splitOnWhiteSpace(value)) {
        const size_t colon = item.find(':');
        // Only the first colon separates, so "a:b:c" maps "/a" to "b:c"; further colons stay in
        // the directory.
        const std::string_view prefix =
            colon == std::string_view::npos ? item : item.substr(0, colon);
        const std::string_view dir =
            colon == std::string_view::npos ? item : item.substr(colon + 1);
        // Appending instead of "/" + std::string(...): GCC 12 takes that form for an
        // overlapping copy (-Wrestrict).
        std::string urlPrefix = "/";
        urlPrefix += trim(prefix, "/");
        // Assignment lets a later item replace an earlier one with the same prefix: "img:a img:b"
        // leaves only "/img" mapped to "b".
        dirs[std::move(urlPrefix)] = std::string(dir);
    }
    return dirs;
}

// Normalises a comma-separated list so that each entry starts with a dot: ".css, js,," gives
// ".css" and ".js". Blank entries are skipped, so the result may be empty and the caller has to
// handle that.
std::vector<std::string> parseExtensions(std::string_view value) {
    std::vector<std::string> extensions;
    for (std::string_view item : split(value, ',')) {
        item = trim(item);
        if (item.empty()) continue;
        std::string extension = item.starts_with('.') ? "" : ".";
        extension += item;
        extensions.push_back(std::move(extension));
    }
    return extensions;
}

// Splits the value at ";" into outputs and each output at its first "," into a name and a
// configuration: "console,;file,a,b" gives {"console", ""} and {"file", "a,b"}. A configuration
// can therefore hold commas but no semicolon. `report` may be null; `where` is used only for
// reporting.
std::vector<LogOutput> parseLogOutputs(std::string_view value,
                                       SettingsReport* report,
                                       const SettingsOrigin* where) {
    std::vector<LogOutput> outputs;
    for (std::string_view item : split(value, ';')) {
        const size_t comma = item.find(',');
        if (comma == std::string_view::npos) {
            if (report != nullptr) {
                report->unused(where,
                               "LogOutputs item \"" + std::string(item) +
                                   "\" has no \",\" and is dropped (write \"" +
                                   std::string(trim(item)) + ",\" for no configuration)");
            }
            continue;
        }
        outputs.push_back(
            {std::string(item.substr(0, comma)), std::string(item.substr(comma + 1))});
    }
    // An empty result is still returned and replaces the outputs in the record, so this report is
    // the only sign of it here.
    if (report != nullptr && outputs.empty()) {
        report->unused(where, "LogOutputs keeps no output: the web server logger writes nothing");
    }
    return outputs;
}

void applySpecialForms(Settings& settings, const SettingsFile& file) {
    const std::string& mode = settings.RunMode;
    WebSettings& web = settings.WebConfig;
    // The parsed map replaces the record's map as a whole; directories set there before are not
    // merged in.
    if (auto value = file.lookupText("StaticDir", mode)) web.StaticDir = parseStaticDir(*value);
    // Filled by a lookup only when it succeeds, so it is read only in branches that follow a found
    // value. The LogOutputs lookup below reuses it.
    const SettingsOrigin* where = nullptr;
    if (auto value = file.lookupText("StaticExtensionsToGzip", mode, &where)) {
        // A value such as "," is a usable text yet yields no extension; the list already in the
        // record then stays.
        if (auto extensions = parseExtensions(*value); !extensions.empty()) {
            web.StaticExtensionsToGzip = std::move(extensions);
        } else if (file.report() != nullptr) {
            file.report()->unused(
                where, "StaticExtensionsToGzip names no extension; the value is not used");
        }
    }
    // lookUpFields has read these two under the mode known before the environment variable was
    // applied. With [dev] giving 10, [prod] giving 20, RunMode = dev in the file and the variable
    // set to prod, the first pass stores 10 and this one 20. If this lookup finds nothing, the
    // first value stays.
    assignLookedUp(web.StaticCacheFileSize, file, "StaticCacheFileSize", mode);
    assignLookedUp(web.StaticCacheFileNum, file, "StaticCacheFileNum", mode);
    if (auto value = file.lookupText("LogOutputs", mode, &where)) {
        settings.Log.LogOutputs = parseLogOutputs(*value, file.report(), where);
    }
}

}  // namespace

void applySettingsFile(Settings& settings, const SettingsFile& file, const EnvironmentLookup& env) {
    // A reference, not a copy: the RunMode row and the environment variable both change what the
    // later calls see.
    const std::string& mode = settings.RunMode;
    lookUpFields<Settings>(settings, kTopLevel, file, mode);
    lookUpFields<ListenSettings>(settings.Listen, kListen, file, mode);
    lookUpFields<WebSettings>(settings.WebConfig, kWebConfig, file, mode);
    lookUpFields<LogSettings>(settings.Log, kLog, file, mode);
    lookUpFields<SessionSettings>(settings.WebConfig.Session, kSession, file, mode);

    // Applied after the groups above, so their values come from the section of the mode the file
    // chose, while the steps from here on use the variable's mode. An unset or empty variable
    // leaves the file's choice in place.
    if (auto variable = env(kRunModeVariable); variable && !variable->empty()) {
        settings.RunMode = *variable;
    }

    applySpecialForms(settings, file);

    // The section checks work on a record that is already filled: a throw from here on leaves the
    // earlier assignments in place, and nothing is rolled back.
    refuseTopLevelSections(file);
    // Sections are applied after the key lookups, so a text in [listen] wins over the same key in
    // the run mode or default section.
    applyGroupSection<ListenSettings>(settings.Listen, "Listen", kListen, {}, file);
    applyGroupSection<WebSettings>(
        settings.WebConfig, "WebConfig", kWebConfig, kWebConfigOthers, file);
    applyGroupSection<LogSettings>(settings.Log, "Log", kLog, kLogOthers, file);
}

void applyExtraKeys(Settings& settings, const SettingsFile& file) {
    const std::string& mode = settings.RunMode;
    SettingsReport* report = file.report();
    // With EnableGzip off the compression settings are left untouched, and unusable values for
    // these keys go unreported.
    if (settings.EnableGzip) {
        const CompressionSettings defaults;
        CompressionSettings& compression = settings.compression;
        const SettingsOrigin* where = nullptr;
        const auto minLength = file.lookupInteger(kGzipMinLength, mode, &where);
        // Zero is accepted. A missing or negative value resets the field to the built-in default
        // rather than keeping what the record held.
        compression.minLength = minLength && *minLength >= 0 ? *minLength : defaults.minLength;
        if (report != nullptr && minLength && *minLength < 0) {
            report->unused(where,
                           "gzipMinLength " + std::to_string(*minLength) + " is negative; " +
                               std::to_string(defaults.minLength) + " applies");
        }
        const auto level = file.lookupInteger(kGzipCompressLevel, mode, &where);
        // The range check runs before the conversion, so narrowing int64_t to int cannot lose
        // anything: 9 is kept, while 10 falls back to the default.
        compression.level = level && *level >= 0 && *level <= 9 ? int(*level) : defaults.level;
        if (report != nullptr && level && (*level < 0 || *level > 9)) {
            report->unused(where,
                           "gzipCompressLevel " + std::to_string(*level) + " is outside 0 to 9; " +
                               std::to_string(defaults.level) + " applies");
        }
        // The defaults go in first, so a file without the key still ends up with them. A list that
        // is present replaces them entirely: "get;put" leaves GET and PUT.
        compression.methods = defaults.methods;
        if (auto methods = file.lookupList(kIncludedMethods, mode)) {
            compression.methods.clear();
            for (const std::string& method : *methods)
                compression.methods.push_back(upperCase(method));
        }
    }
    if (settings.WebConfig.Session.SessionOn) {
        if (auto config = file.lookupText(kSessionConfig, mode)) settings.sessionConfig = *config;
    }
    const SettingsOrigin* where = nullptr;
    if (auto fields = file.lookupInteger(kMaxFormFields, mode, &where)) {
        // A value below 1 is not assigned, so the field keeps what it had; the message takes the
        // default from a freshly built record.
        if (*fields >= 1) {
            settings.MaxFormFields = *fields;
        } else if (report != nullptr) {
            report->unused(where,
                           "MaxFormFields " + std::to_string(*fields) + " is below 1; " +
                               std::to_string(Settings().MaxFormFields) + " applies");
        }
    }
}

std::vector<std::string_view> settingKeys() {
    std::vector<std::string_view> keys;
    const auto add = [&](const auto& fields) {
        for (const auto& field : fields) keys.push_back(field.key);
    };
    add(kTopLevel);
    add(kListen);
    add(kWebConfig);
    for (const OtherSetting& other : kWebConfigOthers) {
        // Session is a group nested in WebConfig, not a key of its own; its members are added from
        // kSession below.
        if (other.kind != "group") keys.push_back(other.key);
    }
    add(kLog);
    add(kLogOthers);
    add(kSession);
    // These keys have no table row, so a new key read by applyExtraKeys has to be added here by
    // hand to be recognised.
    keys.insert(
        keys.end(),
        {kGzipMinLength, kGzipCompressLevel, kIncludedMethods, kSessionConfig, kMaxFormFields});
    return keys;
}

std::span<const std::string_view> settingsWithoutEffect() {
    return kWithoutEffect;
}

template <class Group>
static void visitFields(const Group& group,
                        std::span<const Field<Group>> fields,
                        std::string_view name,
                        const SettingVisitor& visit) {
    for (const Field<Group>& field : fields) {
        // A text becomes a string_view into the record, so the visitor has to copy it to keep it
        // beyond the record's lifetime or a change to that text.
        std::visit([&](auto member) { visit(name, field.key, SettingValue(group.*member)); },
                   field.member);
    }
}

void visitSettings(const Settings& settings, const SettingVisitor& visit) {
    visitFields<Settings>(settings, kTopLevel, "", visit);
    visitFields<ListenSettings>(settings.Listen, kListen, "Listen", visit);
    visitFields<WebSettings>(settings.WebConfig, kWebConfig, "WebConfig", visit);
    visitFields<LogSettings>(settings.Log, kLog, "Log", visit);
    visitFields<SessionSettings>(settings.WebConfig.Session, kSession, "Session", visit);
}

}  // namespace settings
