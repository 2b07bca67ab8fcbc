// The pre-run steps: media types and error pages, sessions, XSRF, the modes, monitoring, the
// static directories and the dispatcher.
#include "guards/xsrf.hpp"
#include "settings/modes.hpp"
#include "startup/steps.hpp"
#include "statics/mime.hpp"

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace startup::steps {

namespace {

// What the file cache and the session store hold, as the monitoring page shows it.
void countHeldEntries(Service& s) {
    metrics::Metrics& metrics = s.monitoring->metrics;
    statics::StaticServer& statics = *s.statics;
    // The lambdas capture the object itself, not a count, so each call reads the current size. It
    // must therefore outlive the calls, and replacing s.statics after this point would leave them
    // with a dangling reference.
    metrics.addGauge("kelvra_static_cache_entries", "Files in the static file cache.", [&statics] {
        return double(statics.cache().size());
    });
    metrics.addGauge("kelvra_static_cache_bytes", "Bytes the static file cache holds.", [&statics] {
        return double(statics.cache().bytes());
    });
    // Null when SessionOn is off, or in a check whose sessions step failed; the gauge is then not
    // registered at all.
    if (guards::SessionManager* sessions = s.sessions.get()) {
        metrics.addGauge("kelvra_sessions_open", "Server-side sessions held.", [sessions] {
            return double(sessions->size());
        });
    }
}

}  // namespace

void mediaTypesAndErrorPages(Service& s) {
    statics::registerMimeTypes();
    s.errorPages.registerDefaults();
}

void sessions(Service& s) {
    // Leaves s.sessions null, and the dispatch step passes that null on to the dispatcher.
    if (!s.settings.WebConfig.Session.SessionOn) return;
    refusedAsStartupError([&] {
        s.sessions =
            std::make_unique<guards::SessionManager>(guards::sessionConfigFrom(s.settings));
    });
}

void xsrf(Service& s) {
    refusedAsStartupError([&] { guards::validateXsrfSettings(s.settings); });
}

void modes(Service& s) {
    refusedAsStartupError([&] { settings::refuseUnofferedModes(s.settings); });
    const settings::ListenSettings& listen = s.settings.Listen;
    // Negative values are refused only with Graceful on: a GracefulTimeout of -5 stops the start
    // then, and passes here when Graceful is off.
    if (listen.Graceful && listen.GracefulTimeout < 0) {
        throw StartupError("GracefulTimeout is " + std::to_string(listen.GracefulTimeout) +
                           ": it is a number of seconds, or 0 for a drain without an end");
    }
    if (listen.Graceful && listen.DrainDelay < 0) {
        throw StartupError("DrainDelay is " + std::to_string(listen.DrainDelay) +
                           ": it is a number of seconds, or 0 for a drain at once");
    }
    // Last, so the hook sees only settings that passed the checks above. An empty std::function
    // would throw when called, hence the test.
    if (!s.checking() && s.options.modesSettled) s.options.modesSettled(s.settings);
}

void monitoring(Service& s) {
    if (!s.settings.Listen.EnableAdmin) return;
    s.monitoring =
        std::make_unique<Monitoring>(s.settings, *s.routes, models::configJson(s.config));
}

// Runs after monitoring, whose metrics the server is given, and in the check too, since the
// directories are read from the server. A bad directory is a warning, so the start goes on.
void staticDirectories(Service& s) {
    s.statics = std::make_unique<statics::StaticServer>(
        s.settings, s.webLog, s.monitoring ? &s.monitoring->metrics : nullptr);
    // The built-in "/static" entry is not the operator's: it may well be missing.
    const bool namedInFile =
        s.settingsFile && s.settingsFile->lookupText("StaticDir", s.settings.RunMode);
    const auto builtIn = settings::WebSettings().StaticDir;
    for (const auto& [prefix, dir] : s.statics->directories()) {
        const auto entry = builtIn.find(prefix);
        // An entry is passed over only if the file sets no StaticDir and both prefix and directory
        // equal the built-in pair; one with another prefix or directory, or a StaticDir set in the
        // file, is still tested.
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
            s.findings.warning("static directory \"" + dir + "\" (served under " + prefix + ") " +
                               problem);
        }
    }
    if (s.monitoring) countHeldEntries(s);
}

void dispatch(Service& s) {
    if (s.checking()) return;
    metrics::Metrics* metrics = s.monitoring ? &s.monitoring->metrics : nullptr;
    // The references need the routes and static directories steps to have run; sessions and
    // metrics go as pointers because either may be null.
    s.dispatcher = std::make_unique<routing::Dispatcher>(
        s.settings, s.webLog, *s.routes, *s.statics, s.errorPages, s.sessions.get(), metrics);
}

}  // namespace startup::steps
