// The steps of process initialisation and of the entry function: the settings, the log outputs,
// the routes, the configuration and the documentation directory.
#include "base/ascii.hpp"
#include "config/file_layer.hpp"
#include "logging/file_output.hpp"
#include "routers/routes.hpp"
#include "settings/apply.hpp"
#include "settings/load.hpp"
#include "startup/nearest_key.hpp"
#include "startup/steps.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <system_error>

namespace startup::steps {

namespace fs = std::filesystem;

namespace {

// Keys that name no setting, and settings that change nothing here, wherever they stand.
void reportKeys(const settings::SettingsFile& file, Findings& findings) {
    const std::vector<std::string_view> known = settings::settingKeys();
    const auto withoutEffect = settings::settingsWithoutEffect();
    for (const auto& [section, keys] : file.sections()) {
        for (const auto& entry : keys) {
            const std::string& key = entry.first;
            const settings::SettingsOrigin* where = file.origin(section, key);
            // Only the known name is lowered, so a match relies on the file holding its keys in
            // lower case. The name found then gives the setting's usual spelling for the message.
            const auto named = std::find_if(known.begin(), known.end(), [&](std::string_view k) {
                return base::lowerCase(k) == key;
            });
            if (named == known.end()) {
                std::string text = "\"" + key + "\" in [" + section + "] is not a setting";
                // An unknown key such as "enablehttq" is one edit from a known EnableHTTP, and 2 <
                // 10, so it gets the suggestion.
                if (auto nearest = nearestKey(key, known)) {
                    text += " (did you mean " + std::string(*nearest) + "?)";
                }
                findings.warning(where, text + "; it is ignored");
            } else if (std::find(withoutEffect.begin(), withoutEffect.end(), *named) !=
                       withoutEffect.end()) {
                findings.warning(where, std::string(*named) + " has no effect in this service");
            }
        }
    }
}

// A value that a later line of the same section replaces.
// With FastCGI a web server in front speaks to the clients, and HTTP/2 is off: its keys change
// nothing.
void reportHttp2WithFastCgi(const settings::SettingsFile& file,
                            const settings::Settings& settings,
                            Findings& findings) {
    if (!settings.Listen.EnableFcgi) return;
    for (const char* key : {"EnableHTTP2",
                            "EnableH2C",
                            "HTTP2MaxConcurrentStreams",
                            "HTTP2MaxFrameSize",
                            "HTTP2InitialWindowSize"}) {
        // Reset for each key, since lookupText fills it for the key it finds. Only keys present in
        // the file are reported, so built-in HTTP/2 values raise nothing.
        const settings::SettingsOrigin* where = nullptr;
        if (!file.lookupText(key, settings.RunMode, &where)) continue;
        findings.warning(where,
                         std::string(key) + " has no effect with EnableFcgi on: HTTP/2 is off");
    }
}

// The replaced() entries are the lines that lost; origin() gives the line whose value stands. The
// warning is placed at the lost line and its text points to the winning one.
void reportKeysSetTwice(const settings::SettingsFile& file, Findings& findings) {
    for (const settings::SettingsFile::Replaced& replaced : file.replaced()) {
        const settings::SettingsOrigin* last = file.origin(replaced.section, replaced.key);
        std::string text = "\"" + replaced.key + "\" in [" + replaced.section + "] is set again";
        if (last != nullptr) {
            text += last->file == replaced.where.file
                        ? " on line " + std::to_string(last->line)
                        : " in " + last->file.string() + ":" + std::to_string(last->line);
        }
        findings.warning(&replaced.where, text + "; the last value wins");
    }
}

// The sections a lookup reads: the run mode's, the default one and those of the groups.
void reportUnreadSections(const settings::SettingsFile& file,
                          const settings::Settings& settings,
                          Findings& findings) {
    static constexpr std::array<std::string_view, 4> kRead{"default", "listen", "webconfig", "log"};
    // The mode is lowered to match the section names, so RunMode "Prod" counts [prod] as read; the
    // names in kRead must be lower case for the same reason.
    const std::string mode = base::lowerCase(settings.RunMode);
    for (const auto& [section, keys] : file.sections()) {
        if (section == mode || std::find(kRead.begin(), kRead.end(), section) != kRead.end()) {
            continue;
        }
        // The section's first line that sets a key stands for it.
        const settings::SettingsOrigin* first = nullptr;
        // Finds the lowest line number among the section's keys, without relying on the order in
        // which they are held. A section without a located key leaves first null, and the warning
        // then has no place.
        for (const auto& entry : keys) {
            const settings::SettingsOrigin* where = file.origin(section, entry.first);
            if (where != nullptr && (first == nullptr || where->line < first->line)) first = where;
        }
        findings.warning(first,
                         "section [" + section + "] is not read in the run mode \"" +
                             settings.RunMode + "\"; its keys are ignored");
    }
}

// A run-mode variable that finds no file, and run modes with the effects of neither "dev" nor
// "prod".
void reportRunMode(const Inputs& inputs,
                   const settings::SettingsFile* file,
                   const settings::Settings& settings,
                   Findings& findings) {
    const auto variable = inputs.env(settings::kRunModeVariable);
    // A variable that is set but empty counts as not set, here and in the source named further
    // down.
    const bool fromVariable = variable && !variable->empty();
    if (file == nullptr) {
        const std::string name = settings::settingsFileName(inputs.env);
        const std::string where = "conf/" + name + ", which is neither in " +
                                  inputs.workingDirectory.string() + " nor in " +
                                  inputs.applicationDirectory.string();
        if (fromVariable) {
            findings.warning(nullptr,
                             std::string(settings::kRunModeVariable) + "=" + *variable + " names " +
                                 where + ": the built-in settings apply, in the run mode \"" +
                                 settings::Settings().RunMode + "\"");
        } else {
            findings.warning(
                nullptr,
                "no settings file: the service reads " + where + "; the built-in settings apply");
        }
        return;
    }
    const std::string& mode = settings.RunMode;
    if (mode == "dev" || mode == "prod") return;
    const settings::SettingsOrigin* where = nullptr;
    std::string source = std::string(settings::kRunModeVariable) + "=" + mode;
    if (!fromVariable) {
        // RunMode is looked up under the built-in run mode, because the key itself decides which
        // mode applies. The lookup fills where with the line that set it; with the variable in
        // force it stays null, as no line of the file chose the mode.
        file->lookupText("RunMode", settings::Settings().RunMode, &where);
        source = "RunMode = " + mode;
    }
    const std::string section = base::lowerCase(mode);
    // The mode "Prod" differs from "prod" above yet lowers to it, so it lands here. A mode
    // "staging" falls to the second test and is reported only when the file has no [staging]
    // section.
    if (section == "dev" || section == "prod") {
        findings.warning(where,
                         source + ": run modes are compared exactly, so the [" + section +
                             "] section is read, but none of the effects of \"" + section +
                             "\" apply");
    } else if (!file->sections().contains(section)) {
        findings.warning(where,
                         source + " names no section of " + file->path().string() +
                             ", and has the effects of neither \"dev\" nor \"prod\" (JSON answers "
                             "are indented)");
    }
}

// The service passes over a configuration file it cannot use as if it were not there.
void reportConfigFiles(const Inputs& inputs, Findings& findings) {
    for (const std::string& path : {inputs.systemConfigFile, inputs.localConfigFile}) {
        std::error_code ignored;
        // Only an absent file is passed over in silence. The error_code form does not throw for a
        // failed status, and a file whose status cannot be read for another reason goes on to
        // fileLayer, whose error text becomes the warning.
        if (fs::status(path, ignored).type() == fs::file_type::not_found) continue;
        std::string error;
        if (!config::fileLayer(path, error)) {
            findings.warning(error + "; the service starts without it");
        }
    }
}

}  // namespace

// Loads first, then reports, then applies the extra keys, and last settles the warnings gathered
// on the way. It has to be the first step, as the later ones read s.settings.
void settings(Service& s) {
    // The probe of the working directory's conf/app.conf: only its failure is told, and
    // nothing uses its result.
    try {
        settings::SettingsFile::read("conf/app.conf", s.inputs.env);
    } catch (const settings::SettingsError& failure) {
        s.webLog.debug(
            "init global config instance failed. If you do not use this, just ignore it. ",
            {failure.what()});
    }
    try {
        s.settingsFile = settings::loadSettings(s.settings,
                                                s.inputs.workingDirectory,
                                                s.inputs.applicationDirectory,
                                                s.inputs.env,
                                                &s.findings);
    } catch (const settings::SettingsError& failure) {
        // The callers, start() and check(), have no handler for SettingsError, so it is turned
        // into the kind they treat as a refused start.
        throw StartupError(failure.what());
    }
    const settings::SettingsFile* file = s.settingsFile ? &*s.settingsFile : nullptr;
    if (file) {
        reportKeys(*file, s.findings);
        reportKeysSetTwice(*file, s.findings);
        reportHttp2WithFastCgi(*file, s.settings, s.findings);
        reportUnreadSections(*file, s.settings, s.findings);
    }
    reportRunMode(s.inputs, file, s.settings, s.findings);
    // The keys read when serving begins, with the run mode settled.
    if (file) settings::applyExtraKeys(s.settings, *file);
    s.findings.settleSettingsWarnings();
}

void logOutputs(Service& s) {
    // Without a settings file the web server logger keeps its console.
    if (!s.settingsFile) return;
    // Collected here and handed over together after the loop, so a failing entry leaves the logger
    // with its previous outputs.
    std::vector<std::unique_ptr<logging::Output>> outputs;
    for (const settings::LogOutput& entry : s.settings.Log.LogOutputs) {
        std::string error;
        if (s.checking() && entry.kind == "file") {
            // Nothing is made: the check tells whether the service could.
            if (const auto path = logging::fileOutputPath(entry.config, error)) {
                // Zero means the account could append to the file or create it; another value is
                // passed on to make the message.
                if (const int code = appendOrCreateError(*path, s.options.account); code != 0) {
                    error = logging::logFileOpenError(*path, code);
                }
            }
        } else if (auto output = logging::makeOutput(entry.kind, entry.config, error)) {
            // The check builds outputs of the other kinds as well, then drops them on return
            // without touching the logger.
            outputs.push_back(std::move(output));
        }
        if (!error.empty()) {
            throw StartupError(logging::outputFailureLine(entry.kind, entry.config, error));
        }
    }
    if (s.checking()) return;
    s.webLog.setOutputs(std::move(outputs));
    s.webLog.setShowSourcePosition(s.settings.Log.FileLineNum);
}

void routes(Service& s) {
    // The table has to exist before the rows are declared into it. Later steps dereference
    // s.routes untested, which is why this step's failure also ends the check.
    s.routes.emplace(s.settings.RouterCaseSensitive);
    routers::declareRoutes(*s.routes, s.settings);
}

void configuration(Service& s) {
    models::loadConfig(s.config,
                       s.inputs.environment,
                       s.inputs.systemConfigFile,
                       s.inputs.localConfigFile,
                       [&s](std::string_view line) {
                           // The loader's lines go to the service log only when serving; the check
                           // drops them and reports through findings instead.
                           if (!s.checking()) s.serviceLog.info(line);
                       });
    reportConfigFiles(s.inputs, s.findings);
    // The configuration that GetConfig() hands out is replaced only for serving. s.config is kept
    // as well, since the monitoring step renders it.
    if (!s.checking()) models::GetConfig() = s.config;
}

void documentationDirectory(Service& s) {
    // Changes s.settings itself, so it has to run before the monitoring step renders the settings
    // and the static directories step builds its server from them.
    statics::addDocumentationDirectory(s.settings);
}

}  // namespace startup::steps
