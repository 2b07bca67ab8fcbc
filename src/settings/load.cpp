/*
 * Chooses a settings file by run mode and directory, then parses and applies it. The name is fixed
 * first from the environment, the working directory is tried before the application directory, and
 * the first candidate not known to be missing is used. Nothing is kept between calls, so the
 * environment, both directories and the report come in as arguments.
 */
#include "settings/load.hpp"

#include "settings/apply.hpp"

#include <string>
#include <system_error>

namespace settings {

namespace fs = std::filesystem;

namespace {

// Only a definite "not found" counts; after a permission failure the path is still chosen, so
// reading it fails instead of another file being used silently.
bool reportedMissing(const fs::path& path) {
    std::error_code error;
    return fs::status(path, error).type() == fs::file_type::not_found;
}

}  // namespace

fs::path applicationDirectory(std::string_view commandName, const fs::path& workingDirectory) {
    const fs::path command(commandName);
    if (commandName.find('/') == std::string_view::npos) return workingDirectory;
    // An absolute command path replaces workingDirectory in the join: from /srv, "bin/../app/run"
    // gives /srv/app, but "/opt/x/run" gives /opt/x.
    fs::path directory = (workingDirectory / command.parent_path()).lexically_normal();
    // "a/b/" and "a/b" name the same directory; keep one spelling.
    if (directory.has_relative_path() && !directory.has_filename()) {
        // "./run" from /srv normalizes to "/srv/", which becomes "/srv"; a bare "/" has no
        // relative path and is left alone.
        directory = directory.parent_path();
    }
    return directory;
}

std::string settingsFileName(const EnvironmentLookup& env) {
    if (auto mode = env(kRunModeVariable); mode && !mode->empty()) return *mode + ".app.conf";
    return "app.conf";
}

std::optional<fs::path> locateSettingsFile(const fs::path& workingDirectory,
                                           const fs::path& applicationDirectory,
                                           const EnvironmentLookup& env) {
    const std::string name = settingsFileName(env);
    for (const fs::path* directory : {&workingDirectory, &applicationDirectory}) {
        fs::path candidate = *directory / "conf" / name;
        if (!reportedMissing(candidate)) return candidate;
    }
    return std::nullopt;
}

std::optional<SettingsFile> loadSettings(Settings& settings,
                                         const fs::path& workingDirectory,
                                         const fs::path& applicationDirectory,
                                         const EnvironmentLookup& env,
                                         SettingsReport* report) {
    const auto path = locateSettingsFile(workingDirectory, applicationDirectory, env);
    if (!path) return std::nullopt;
    SettingsFile file = SettingsFile::read(*path, env);
    // Set before applying, so that the apply step's lookups can report; the returned file keeps
    // this raw pointer, so the report must outlive its use.
    file.setReport(report);
    applySettingsFile(settings, file, env);
    return file;
}

}  // namespace settings
