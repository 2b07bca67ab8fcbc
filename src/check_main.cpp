// kelvra-check: what kelvra-workflow would find at start-up, told before it starts.
#include "check/check.hpp"
#include "config/environment_layer.hpp"
#include "routing/json_writer.hpp"
#include "settings/load.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Written to standard output as it stands by --help. The exit statuses it promises come from main
// and usageError, and the options from parseCommandLine, so a change there needs one here. The raw
// string ends at the first closing parenthesis directly followed by a double quote, so the text
// must not hold that pair.
constexpr std::string_view kHelp =
    R"(Usage: kelvra-check [-C DIR] [--bind] [--user USER] [--strict] [--print]

Runs kelvra-workflow's own start-up, step by step and with the same code, without serving and
without writing anything: the web server settings (conf/app.conf, or conf/MODE.app.conf when
KELVRA_RUNMODE is set, in the working directory, else beside the binaries), the log outputs,
the service configuration (/etc/kelvra/workflow.json, ./workflow.json, KELVRAWORKFLOW__*
variables), sessions, XSRF, the modes, the static directories, the TLS files or the certificate
manager's cache and domain list, and every listen address. Writes one line per finding to
standard error, the file and line first where there is one, and nothing when all is well. Exit
status 0 exactly when the service would start and serve.

Errors (exit status 1): what stops the service's start, with the service's own message:
  a settings file that cannot be read, parsed or applied; a LogOutputs output that cannot be
  set up (a log file the user can neither append to nor create); session or XSRF settings that
  cannot serve; switches that cannot be served as set, GracefulTimeout or DrainDelay below 0
  with Graceful on; two listeners on one port; a listen address that cannot open (port out of range, unknown
  host; with --bind also a port in use or not allowed); with EnableHTTPS on, certificate, key
  and CA files that do not load or do not match; with AutoTLS, an empty or unusable
  AutoTLSDomains, a TLSCacheDir that cannot be made or written, an ACMECAFile that does not load.
Warnings (exit status 0, or 1 with --strict): what the service passes over in silence:
  keys that match no setting (with the nearest known key when one is close); values the lookup
  does not use for their kind, so the default applies; a key set twice in one section (the last
  wins); a section the run mode in force never reads; no settings file at all; LogOutputs
  entries that are dropped; a run-mode variable that names no settings file, and run modes with
  the effects of neither "dev" nor "prod"; static directories that do not exist or cannot be
  read; a configuration file that exists but cannot be used; settings with no effect in this
  service; FastCGI (EnableFcgi, no HTTPAddr) or the monitoring listener (EnableAdmin, no
  AdminAddr) on every interface.

Options:
  -C DIR       check as if the service were started in DIR
  --bind       also bind every listening socket, all at once (and close them again), to find a
               port in use
  --user USER  weigh the log files against USER's permissions (default: the current user)
  --strict     exit with status 1 on warnings too
  --print      write the web server settings and the service configuration in force once
               start-up is done as JSON to standard output, secrets shown as "redacted"
  --help       this text and nothing else

The service's application directory is taken to be kelvra-check's own: install both side by
side. Nothing is made: no log file, no certificate cache, no account key. Exit status 2: a
command line that cannot be used.
)";

// An empty directory or user stands for an option that was not given, so an empty value after -C
// or --user acts as if the option were absent.
struct CommandLine {
    std::string directory;
    std::string user;
    bool bind = false;
    bool strict = false;
    bool print = false;
    bool help = false;
};

// Returns the status so that main can report and leave in one statement. It also serves a working
// directory or an account that cannot be used, which share status 2 with a bad argument.
int usageError(const std::string& text) {
    std::fprintf(stderr, "kelvra-check: %s; see kelvra-check --help\n", text.c_str());
    return 2;
}

// False with `error` set for a command line that cannot be used.
bool parseCommandLine(int argc, char** argv, CommandLine& line, std::string& error) {
    // Options with a value advance the index themselves. For "-C /srv --strict" argc is 4: index 1
    // takes argv[2] as the directory, and the loop goes on at 3.
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "-C") {
            // Only a missing next argument is refused. Whatever follows is taken as the value,
            // even if it looks like an option: "-C --bind" sets the directory to "--bind" and
            // leaves bind false.
            if (i + 1 == argc) {
                error = "-C needs a directory";
                return false;
            }
            line.directory = argv[++i];
        } else if (arg == "--user") {
            if (i + 1 == argc) {
                error = "--user needs a user name";
                return false;
            }
            // A repeated option overwrites the earlier value, so the last one wins.
            line.user = argv[++i];
        } else if (arg == "--bind") {
            line.bind = true;
        } else if (arg == "--strict") {
            line.strict = true;
        } else if (arg == "--print") {
            line.print = true;
        } else if (arg == "--help" || arg == "-h") {
            // Parsing goes on after this, so an unknown argument later in the line still ends in a
            // usage error instead of the help text.
            line.help = true;
        } else {
            error = "unknown argument \"" + std::string(arg) + "\"";
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    CommandLine line;
    std::string error;
    if (!parseCommandLine(argc, argv, line, error)) return usageError(error);
    if (line.help) {
        std::fwrite(kHelp.data(), 1, kHelp.size(), stdout);
        return 0;
    }

    std::error_code ec;
    // Must be read before chdir, since afterwards the directory the program was started from can
    // no longer be asked for.
    const fs::path started = fs::current_path(ec);
    if (ec) return usageError("the working directory: " + ec.message());
    // Changes the directory of the whole process, so relative paths opened during the check
    // resolve as they would for a service started there.
    if (!line.directory.empty() && ::chdir(line.directory.c_str()) != 0) {
        return usageError("-C " + line.directory + ": " + std::strerror(errno));
    }
    // Asked for again instead of built from the option, which may be relative or absent; without
    // -C it equals the starting directory.
    const fs::path workDir = fs::current_path(ec);
    if (ec) return usageError("the working directory: " + ec.message());
    // The service is installed beside this program. A command with a directory part names it
    // from where this program started; one without was found through the search path, and the
    // service found that way takes the directory it runs in.
    const std::string_view command = argc > 0 ? argv[0] : "";
    // Started in /srv as "bin/kelvra-check -C /data", the command holds a slash and is resolved
    // from /srv; as plain "kelvra-check -C /data" it gets /data.
    const fs::path appDir = settings::applicationDirectory(
        command, command.find('/') == std::string_view::npos ? workDir : started);

    startup::Options options;
    options.bind = line.bind;
    // Without --user the account in the options keeps its default.
    if (!line.user.empty()) {
        std::optional<startup::Account> account = startup::Account::named(line.user, error);
        if (!account) return usageError("--user " + line.user + ": " + error);
        options.account = std::move(*account);
    }
    // Both environment snapshots and both paths are taken after the change of directory. The
    // options are moved from here and must not be used again.
    const check::CheckResult result = check::checkStartup(
        {
            .workingDirectory = workDir,
            .applicationDirectory = appDir,
            .env = settings::processEnvironment(),
            .environment = config::processEnvironment(),
        },
        std::move(options));
    // Findings go to standard error and the JSON below to standard output, so redirecting the
    // latter yields the JSON alone.
    for (const startup::Finding& finding : result.findings.all()) {
        std::fprintf(stderr, "%s\n", check::formatFinding(finding).c_str());
    }
    // With --print and a settings failure there is no JSON to write; standard output stays empty
    // and the findings tell why.
    if (line.print && result.effective) {
        std::string text;
        std::string writeError;
        routing::writeJson(*result.effective, true, text, writeError);
        text += '\n';
        std::fwrite(text.data(), 1, text.size(), stdout);
    }
    // The whole condition selects the status: a single warning gives 0 without --strict and 1 with
    // it, while an error gives 1 either way.
    return result.findings.hasErrors() || (line.strict && result.findings.hasWarnings()) ? 1 : 0;
}
