#include "check/check.hpp"

#include "base/ascii.hpp"
#include "check/nearest_key.hpp"
#include "config/file_layer.hpp"
#include "guards/session.hpp"
#include "guards/xsrf.hpp"
#include "logging/logger.hpp"
#include "models/config.hpp"
#include "net/tls_context.hpp"
#include "server/http_server.hpp"
#include "settings/address.hpp"
#include "settings/apply.hpp"
#include "settings/load.hpp"
#include "settings/modes.hpp"
#include "settings/render.hpp"
#include "statics/static_server.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <exception>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace check {

namespace fs = std::filesystem;

namespace {

std::string located(const web::SettingsOrigin* where, std::string_view text) {
    if (where == nullptr) return std::string(text);
    return where->file.string() + ":" + std::to_string(where->line) + ": " + std::string(text);
}

// The warnings about the settings file, in the order of its files and lines; the lookups
// and the apply step report to it as well as the check's own reading of the file.
class SettingsWarnings final : public web::SettingsReport {
public:
    void unused(const web::SettingsOrigin* where, std::string text) override { add(where, text); }

    void add(const web::SettingsOrigin* where, std::string_view text) {
        Entry entry{where ? std::optional(*where) : std::nullopt, located(where, text)};
        // A setting read twice (the cache sizes are) passes its value over twice.
        const bool seen = std::any_of(
            entries_.begin(), entries_.end(), [&](const Entry& e) { return e.text == entry.text; });
        if (!seen) entries_.push_back(std::move(entry));
    }

    // Those with a line first, by file and line; the rest in the order they came.
    void moveInto(std::vector<Finding>& findings) {
        std::stable_sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
            if (!a.where || !b.where) return a.where.has_value() && !b.where.has_value();
            if (a.where->file != b.where->file) return a.where->file < b.where->file;
            return a.where->line < b.where->line;
        });
        for (Entry& entry : entries_)
            findings.push_back({Severity::warning, std::move(entry.text)});
        entries_.clear();
    }

private:
    struct Entry {
        std::optional<web::SettingsOrigin> where;
        std::string text;
    };

    std::vector<Entry> entries_;
};

// Keys that name no setting, and settings that change nothing here, wherever they stand.
void reportKeys(const web::SettingsFile& file, SettingsWarnings& warnings) {
    const std::vector<std::string_view> known = web::settingKeys();
    const auto withoutEffect = web::settingsWithoutEffect();
    for (const auto& [section, keys] : file.sections()) {
        for (const auto& entry : keys) {
            const std::string& key = entry.first;
            const web::SettingsOrigin* where = file.origin(section, key);
            const auto named = std::find_if(known.begin(), known.end(), [&](std::string_view k) {
                return base::lowerCase(k) == key;
            });
            if (named == known.end()) {
                std::string text = "\"" + key + "\" in [" + section + "] is not a setting";
                if (auto nearest = nearestKey(key, known)) {
                    text += " (did you mean " + std::string(*nearest) + "?)";
                }
                warnings.add(where, text + "; it is ignored");
            } else if (std::find(withoutEffect.begin(), withoutEffect.end(), *named) !=
                       withoutEffect.end()) {
                warnings.add(where, std::string(*named) + " has no effect in this service");
            }
        }
    }
}

// A run-mode variable that finds no file, and run modes with the effects of neither "dev" nor
// "prod".
void reportRunMode(const StartupInputs& inputs,
                   const web::SettingsFile* file,
                   const web::Settings& settings,
                   SettingsWarnings& warnings) {
    const auto variable = inputs.env(web::kRunModeVariable);
    const bool fromVariable = variable && !variable->empty();
    if (file == nullptr) {
        if (!fromVariable) return;
        const std::string name = web::settingsFileName(inputs.env);
        warnings.add(nullptr,
                     std::string(web::kRunModeVariable) + "=" + *variable + " names conf/" + name +
                         ", which is neither in " + inputs.workingDirectory.string() + " nor in " +
                         inputs.applicationDirectory.string() +
                         ": the built-in settings apply, in the run mode \"" +
                         web::Settings().RunMode + "\"");
        return;
    }
    const std::string& mode = settings.RunMode;
    if (mode == "dev" || mode == "prod") return;
    const web::SettingsOrigin* where = nullptr;
    std::string source = std::string(web::kRunModeVariable) + "=" + mode;
    if (!fromVariable) {
        file->lookupText("RunMode", web::Settings().RunMode, &where);
        source = "RunMode = " + mode;
    }
    const std::string section = base::lowerCase(mode);
    if (section == "dev" || section == "prod") {
        warnings.add(where,
                     source + ": run modes are compared exactly, so the [" + section +
                         "] section is read, but none of the effects of \"" + section + "\" apply");
    } else if (!file->sections().contains(section)) {
        warnings.add(where,
                     source + " names no section of " + file->path().string() +
                         ", and has the effects of neither \"dev\" nor \"prod\" (JSON answers "
                         "are indented)");
    }
}

// The outputs the web server logger would be rebuilt with; they are closed again at once.
void checkLogOutputs(const web::Settings& settings, std::vector<Finding>& findings) {
    for (const web::LogOutput& entry : settings.Log.LogOutputs) {
        std::string error;
        if (!logging::makeOutput(entry.kind, entry.config, error)) {
            findings.push_back(
                {Severity::error, logging::outputFailureLine(entry.kind, entry.config, error)});
        }
    }
}

// The service passes over a configuration file it cannot use as if it were not there.
void checkConfigFiles(const StartupInputs& inputs, std::vector<Finding>& findings) {
    for (const std::string& path : {inputs.systemConfigFile, inputs.localConfigFile}) {
        std::error_code ignored;
        if (fs::status(path, ignored).type() == fs::file_type::not_found) continue;
        std::string error;
        if (!config::fileLayer(path, error)) {
            findings.push_back({Severity::warning, error + "; the service starts without it"});
        }
    }
}

void runStartupStep(std::vector<Finding>& findings, const auto& step) {
    try {
        step();
    } catch (const std::exception& failure) {
        findings.push_back({Severity::error, failure.what()});
    }
}

// The built-in "/static" entry is not the operator's: it may well be missing.
void checkStaticDirectories(const web::Settings& settings,
                            bool namedInFile,
                            logging::Logger& log,
                            std::vector<Finding>& findings) {
    const web::StaticServer statics(settings, log);
    const auto builtIn = web::WebSettings().StaticDir;
    for (const auto& [prefix, dir] : statics.directories()) {
        const auto entry = builtIn.find(prefix);
        if (!namedInFile && entry != builtIn.end() && entry->second == dir) continue;
        std::string problem;

        struct stat status {};

        if (::stat(dir.c_str(), &status) != 0) {
            problem = errno == ENOENT ? "does not exist"
                                      : std::string("cannot be read: ") + std::strerror(errno);
        } else if (!S_ISDIR(status.st_mode)) {
            problem = "is not a directory";
        } else if (::access(dir.c_str(), R_OK | X_OK) != 0) {
            problem = std::string("cannot be read: ") + std::strerror(errno);
        }
        if (!problem.empty()) {
            findings.push_back(
                {Severity::warning,
                 "static directory \"" + dir + "\" (served under " + prefix + ") " + problem});
        }
    }
}

// The TLS listener's certificate pair (and authorities), loaded as the service loads them.
void checkTlsFiles(const web::Settings& settings,
                   logging::Logger& log,
                   std::vector<Finding>& findings) {
    const web::ListenSettings& listen = settings.Listen;
    if (!listen.EnableHTTPS) return;
    runStartupStep(findings, [&] {
        const web::TlsContext context({.certFile = listen.HTTPSCertFile,
                                       .keyFile = listen.HTTPSKeyFile,
                                       .mutual = listen.EnableMutualHTTPS,
                                       .trustCaFile = listen.TrustCaFile,
                                       .clientAuth = listen.ClientAuth},
                                      log);
    });
}

void checkListeners(const web::Settings& settings, bool bind, std::vector<Finding>& findings) {
    const web::ListenSettings& listen = settings.Listen;
    std::vector<std::string> addresses;
    // FastCGI on standard input has its socket handed over at start: nothing to check before.
    if (listen.EnableHTTP && web::fastCgiOnUnixSocket(listen)) {
        const std::string failure = web::checkUnixListenPath(listen.HTTPAddr, bind);
        if (!failure.empty()) findings.push_back({Severity::error, failure});
    } else if (listen.EnableHTTP && !(listen.EnableFcgi && listen.EnableStdIo)) {
        addresses.push_back(web::httpListenAddress(listen));
    }
    if (listen.EnableHTTPS) addresses.push_back(web::httpsListenAddress(listen));
    if (listen.EnableAdmin) addresses.push_back(web::adminListenAddress(listen));
    for (const std::string& address : addresses) {
        const std::string failure = web::checkListenAddress(address, listen.ListenTCP4, bind);
        if (!failure.empty()) findings.push_back({Severity::error, failure});
    }
}

}  // namespace

std::string formatFinding(const Finding& finding) {
    return (finding.severity == Severity::error ? "error: " : "warning: ") + finding.text;
}

bool CheckResult::hasErrors() const {
    return std::any_of(findings.begin(), findings.end(), [](const Finding& f) {
        return f.severity == Severity::error;
    });
}

bool CheckResult::hasWarnings() const {
    return std::any_of(findings.begin(), findings.end(), [](const Finding& f) {
        return f.severity == Severity::warning;
    });
}

CheckResult checkStartup(const StartupInputs& inputs) {
    CheckResult result;
    std::vector<Finding>& findings = result.findings;
    logging::Logger quiet;
    quiet.setOutputs({});

    // Process initialisation: the settings file, then the web server logger's outputs.
    web::Settings settings;
    SettingsWarnings warnings;
    std::optional<web::SettingsFile> file;
    try {
        file = web::loadSettings(
            settings, inputs.workingDirectory, inputs.applicationDirectory, inputs.env, &warnings);
    } catch (const web::SettingsError& failure) {
        // The start stops here, and what was applied so far is no sound ground for more.
        findings.push_back({Severity::error, failure.what()});
        return result;
    }
    if (file) reportKeys(*file, warnings);
    reportRunMode(inputs, file ? &*file : nullptr, settings, warnings);
    // The extra keys are read when serving begins; their warnings belong with the file's.
    if (file) web::applyExtraKeys(settings, *file);
    warnings.moveInto(findings);
    if (file) checkLogOutputs(settings, findings);

    // The entry function: the service configuration, the documentation directory.
    models::Config config;
    models::loadConfig(config,
                       inputs.environment,
                       inputs.systemConfigFile,
                       inputs.localConfigFile,
                       [](std::string_view) {});
    checkConfigFiles(inputs, findings);
    web::addDocumentationDirectory(settings);

    // The pre-run steps that can fail, then what serving opens.
    if (settings.WebConfig.Session.SessionOn) {
        runStartupStep(findings,
                       [&] { web::SessionManager manager(web::sessionConfigFrom(settings)); });
    }
    runStartupStep(findings, [&] { web::validateXsrfSettings(settings); });
    runStartupStep(findings, [&] { web::refuseUnofferedModes(settings); });
    const bool staticDirFromFile = file && file->lookupText("StaticDir", settings.RunMode);
    checkStaticDirectories(settings, staticDirFromFile, quiet, findings);
    checkTlsFiles(settings, quiet, findings);
    checkListeners(settings, inputs.bind, findings);

    result.effective = boost::json::object{{"settings", web::settingsJson(settings)},
                                           {"config", models::configJson(config)}};
    return result;
}

}  // namespace check
