// Start-up of the service: process initialisation, the entry function and the serve step.
#include "acme/challenge_handler.hpp"
#include "admin/monitor.hpp"
#include "admin/readiness.hpp"
#include "errors/error_pages.hpp"
#include "guards/session.hpp"
#include "guards/xsrf.hpp"
#include "logging/logger.hpp"
#include "metrics/metrics.hpp"
#include "models/config.hpp"
#include "net/tls_context.hpp"
#include "process/graceful.hpp"
#include "process/hand_over.hpp"
#include "routers/routes.hpp"
#include "routing/dispatch.hpp"
#include "routing/json_writer.hpp"
#include "routing/route_listing.hpp"
#include "routing/route_tree.hpp"
#include "server/http_server.hpp"
#include "settings/address.hpp"
#include "settings/apply.hpp"
#include "settings/file.hpp"
#include "settings/load.hpp"
#include "settings/modes.hpp"
#include "settings/render.hpp"
#include "statics/mime.hpp"
#include "statics/static_server.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <malloc.h>
#include <memory>
#include <signal.h>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A start-up failure: its text goes to standard error and the process exits with status 2.
struct StartupError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Outputs of the web server logger, from the settings' LogOutputs.
void rebuildWebLogger(logging::Logger& log, const web::Settings& settings) {
    std::vector<std::unique_ptr<logging::Output>> outputs;
    for (const auto& entry : settings.Log.LogOutputs) {
        std::string error;
        auto output = logging::makeOutput(entry.kind, entry.config, error);
        if (!output)
            throw StartupError(logging::outputFailureLine(entry.kind, entry.config, error));
        outputs.push_back(std::move(output));
    }
    log.setOutputs(std::move(outputs));
    log.setShowSourcePosition(settings.Log.FileLineNum);
}

// Automatic certificates for the TLS listener: the names, the cache and the account.
std::unique_ptr<web::CertificateManager> makeCertificateManager(const web::Settings& s,
                                                                logging::Logger& log) {
    try {
        web::AutoTlsOptions options{web::parseDomainList(s.Listen.AutoTLSDomains),
                                    s.Listen.TLSCacheDir,
                                    s.Listen.ACMEDirectory,
                                    s.Listen.ACMEEmail,
                                    s.Listen.ACMECAFile,
                                    s.Listen.EnableHTTP};
        return std::make_unique<web::CertificateManager>(std::move(options), log);
    } catch (const std::runtime_error& failure) {
        throw StartupError(failure.what());
    }
}

std::string jsonText(const boost::json::value& value) {
    std::string text;
    std::string error;
    if (!web::writeJson(value, true, text, error)) throw StartupError(error);
    return text;
}

// The monitoring listener's share of the start: the metrics every layer counts into, and the
// pages whose content is fixed from now on.
struct Monitoring {
    Monitoring(const web::Settings& settings, const web::RouteTable& routes)
        : metrics(patternsOf(routes), listenersOf(settings)),
          handler(metrics,
                  readiness,
                  {jsonText(web::routeListing(routes)),
                   jsonText(boost::json::object{
                       {"settings", web::settingsJson(settings)},
                       {"config", models::configJson(models::GetConfig())},
                   })}) {}

    static std::vector<std::string> patternsOf(const web::RouteTable& routes) {
        std::vector<std::string> patterns;
        for (const auto& entry : routes.entries()) patterns.push_back(entry->pattern());
        return patterns;
    }

    static std::vector<web::ListenerName> listenersOf(const web::Settings& settings) {
        std::vector<web::ListenerName> names;
        if (settings.Listen.EnableHTTP) names.push_back(web::ListenerName::http);
        if (settings.Listen.EnableHTTPS) names.push_back(web::ListenerName::https);
        names.push_back(web::ListenerName::admin);
        return names;
    }

    web::Metrics metrics;
    web::Readiness readiness;
    web::MonitorHandler handler;
};

// With EnableFcgi the plain listener speaks FastCGI on its address: a host and port, or a
// Unix-domain socket when HTTPAddr is an absolute path and HTTPPort 0, or with EnableStdIo the
// listening socket a process manager hands over as standard input.
web::ListenerOptions fastCgiListener(const web::ListenSettings& listen) {
    web::ListenerOptions fcgi;
    fcgi.protocol = web::Protocol::fastCgi;
    fcgi.address = web::httpListenAddress(listen);
    if (listen.EnableStdIo) {
        fcgi.source = web::SocketSource::standardInput;
        fcgi.address = "stdin";  // as the lines show it
    } else if (web::fastCgiOnUnixSocket(listen)) {
        fcgi.source = web::SocketSource::unixPath;
    }
    return fcgi;
}

int serve(logging::Logger& serviceLog,
          logging::Logger& webLog,
          web::Predecessor& predecessor,
          int argc,
          char** argv) {
    const web::EnvironmentLookup env = web::processEnvironment();
    // Settings probe: only its failure is reported; nothing uses its result.
    try {
        web::SettingsFile::read("conf/app.conf", env);
    } catch (const web::SettingsError& failure) {
        webLog.debug("init global config instance failed. If you do not use this, just ignore it. ",
                     {failure.what()});
    }

    web::Settings settings;
    std::error_code ec;
    const fs::path workDir = fs::current_path(ec);
    if (ec) throw StartupError(ec.message());
    const fs::path appDir = web::applicationDirectory(argc > 0 ? argv[0] : "", workDir);
    std::optional<web::SettingsFile> settingsFile =
        web::loadSettings(settings, workDir, appDir, env);
    if (settingsFile) rebuildWebLogger(webLog, settings);

    web::RouteTable routes(settings.RouterCaseSensitive);
    routers::declareRoutes(routes, settings);

    // The entry function.
    models::loadConfig([&](std::string_view line) { serviceLog.info(line); });
    web::addDocumentationDirectory(settings);

    // Pre-run steps.
    web::registerMimeTypes();
    web::ErrorPages errorPages;
    errorPages.registerDefaults();
    std::unique_ptr<web::SessionManager> sessions;
    if (settingsFile) web::applyExtraKeys(settings, *settingsFile);
    if (settings.WebConfig.Session.SessionOn) {
        sessions = std::make_unique<web::SessionManager>(web::sessionConfigFrom(settings));
    }
    web::validateXsrfSettings(settings);
    web::refuseUnofferedModes(settings);
    if (settings.Listen.Graceful && settings.Listen.GracefulTimeout < 0) {
        throw StartupError("GracefulTimeout is " + std::to_string(settings.Listen.GracefulTimeout) +
                           ": it is a number of seconds, or 0 for a drain without an end");
    }
    if (settings.Listen.Graceful) web::GracefulMode::holdSignals();

    std::unique_ptr<Monitoring> monitoring;
    if (settings.Listen.EnableAdmin) monitoring = std::make_unique<Monitoring>(settings, routes);
    web::Metrics* metrics = monitoring ? &monitoring->metrics : nullptr;

    web::StaticServer statics(settings, webLog, metrics);
    web::Dispatcher dispatcher(
        settings, webLog, routes, statics, errorPages, sessions.get(), metrics);
    std::unique_ptr<web::CertificateManager> certificates;
    std::unique_ptr<web::ChallengeHandler> challenges;
    if (settings.Listen.AutoTLS) {
        certificates = makeCertificateManager(settings, webLog);
        challenges = std::make_unique<web::ChallengeHandler>(dispatcher, *certificates);
    }
    std::unique_ptr<web::TlsContext> tls;
    if (settings.Listen.EnableHTTPS) {
        web::TlsFiles files{settings.Listen.HTTPSCertFile,
                            settings.Listen.HTTPSKeyFile,
                            settings.Listen.EnableMutualHTTPS,
                            settings.Listen.TrustCaFile,
                            settings.Listen.ClientAuth,
                            certificates.get()};
        try {
            tls = std::make_unique<web::TlsContext>(std::move(files), webLog);
        } catch (const web::TlsSetupError& failure) {
            throw StartupError(failure.what());
        }
    }

    // The listeners with the first lines of their own: the plain one, the TLS one, the
    // monitoring one.
    struct Announced {
        const char* line;
        const char* failure;
    };

    std::vector<Announced> announced;
    std::vector<web::HandedListener> handed;  // in the order of the listeners
    web::ServerOptions options;
    options.tcp4Only = settings.Listen.ListenTCP4;
    options.timeout = std::chrono::seconds(settings.Listen.ServerTimeOut);
    options.headerTimeout = std::chrono::seconds(settings.Listen.HeaderTimeOut);
    options.idleTimeout = std::chrono::seconds(settings.Listen.IdleTimeOut);
    if (settings.Listen.EnableHTTP && settings.Listen.EnableFcgi) {
        web::ListenerOptions fcgi = fastCgiListener(settings.Listen);
        fcgi.handler = challenges.get();
        // Only a TCP socket is handed over by a restart (Graceful refuses the others).
        if (fcgi.source == web::SocketSource::tcp) {
            predecessor.handOver("http", fcgi, webLog);
            handed.push_back({"http", fcgi.address});
        }
        announced.push_back({fcgi.source == web::SocketSource::standardInput
                                 ? "fcgi server Running on %s"
                                 : "fcgi server Running on fcgi://%s",
                             "fcgi server ListenAndServe: "});
        options.listeners.push_back(std::move(fcgi));
    } else if (settings.Listen.EnableHTTP) {
        web::ListenerOptions plain;
        plain.address = web::httpListenAddress(settings.Listen);
        plain.handler = challenges.get();
        predecessor.handOver("http", plain, webLog);
        handed.push_back({"http", plain.address});
        options.listeners.push_back(std::move(plain));
        announced.push_back(
            {"http server Running on http://%s",
             options.tcp4Only ? "Listen for HTTP[normal mode]: " : "ListenAndServe: "});
    }
    if (tls) {
        web::ListenerOptions secure;
        secure.address = web::httpsListenAddress(settings.Listen);
        secure.tls = tls.get();
        secure.name = web::ListenerName::https;
        predecessor.handOver("https", secure, webLog);
        handed.push_back({"https", secure.address});
        options.listeners.push_back(std::move(secure));
        announced.push_back({"https server Running on https://%s", "ListenAndServeTLS: "});
    }
    if (monitoring) {
        web::ListenerOptions admin;
        admin.address = web::adminListenAddress(settings.Listen);
        admin.handler = &monitoring->handler;
        admin.name = web::ListenerName::admin;
        predecessor.handOver("admin", admin, webLog);
        handed.push_back({"admin", admin.address});
        options.listeners.push_back(std::move(admin));
        announced.push_back({"admin server Running on http://%s", "admin server ListenAndServe: "});
        metrics->addGauge("kelvra_static_cache_entries",
                          "Files in the static file cache.",
                          [&statics] { return double(statics.cache().size()); });
        metrics->addGauge("kelvra_static_cache_bytes",
                          "Bytes the static file cache holds.",
                          [&statics] { return double(statics.cache().bytes()); });
        if (sessions) {
            metrics->addGauge("kelvra_sessions_open", "Server-side sessions held.", [&sessions] {
                return double(sessions->size());
            });
        }
        options.metrics = metrics;
    }
    predecessor.closeUntaken(webLog);
    const bool graceful = settings.Listen.Graceful;
    web::Readiness* readiness = monitoring ? &monitoring->readiness : nullptr;
    options.serving = [&predecessor, readiness, graceful] {
        if (readiness) readiness->serving();
        predecessor.ready();
        if (graceful) web::GracefulMode::announceServing();
    };
    web::HttpServer server(dispatcher, webLog, options);
    if (std::string refusal = server.refusal(); !refusal.empty()) throw StartupError(refusal);
    std::unique_ptr<web::GracefulMode> gracefulMode;
    if (graceful) {
        gracefulMode = std::make_unique<web::GracefulMode>(
            server,
            webLog,
            web::Invocation::current(argc, argv),
            std::move(handed),
            std::chrono::seconds(settings.Listen.GracefulTimeout),
            [readiness] {
                if (readiness) readiness->draining();
            });
        gracefulMode->start();
    }

    // The listener task; the main thread waits for it to stop serving.
    std::promise<void> ended;
    std::thread listener([&] {
        for (size_t i = 0; i < announced.size(); ++i) {
            webLog.info(announced[i].line, {options.listeners[i].address});
        }
        std::string failure = server.run();
        const size_t failed = server.failedListener();
        const char* prefix = announced[failed < announced.size() ? failed : 0].failure;
        webLog.critical(prefix, {failure});
        predecessor.failed(prefix + failure);
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        ended.set_value();
    });
    listener.detach();
    ended.get_future().wait();
    // A service that cannot listen, or stopped listening, must not report success. Other
    // threads may still be serving: leave without running destructors under them.
    std::_Exit(1);
}

// Every connection and every larger cached file holds a descriptor: allow as many as the
// system lets this process have.
void raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// A standard descriptor closed at start would be handed out again by the next open or socket,
// and console lines would then go into a file or socket of the service's own: hold each
// closed one with /dev/null.
void holdStandardDescriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0 && null != fd) {
            ::dup2(null, fd);
            ::close(null);
        }
    }
}

// glibc raises its threshold for mmap'ed allocations to the largest block freed so far (a
// listing, a large answer), and its trim threshold with it: from then on blocks of that size
// come from the arenas, whose tops stay resident. Fixed thresholds send large blocks back to
// the system when they are freed, and let an idle loop trim the rest (event_loop.cpp).
void keepLargeBlocksOutOfTheArenas() {
    ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    ::mallopt(M_TRIM_THRESHOLD, 128 * 1024);
}

using SignalAction = struct sigaction;

// Ends the process at once, as the default action would. Only async-signal-safe calls.
void endOnSignal(int signal) {
    // The FastCGI listener's socket file goes with the process that made it.
    web::removeSocketFiles();
    // Process 1 (a container started without an init) is spared every signal whose action is
    // the default, so re-raising would do nothing there.
    if (::getpid() == 1) ::_exit(128 + signal);
    // The exit status stays "killed by the signal"; it arrives when the handler returns.
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

// Interrupt, termination and hang-up end the process at once. A signal ignored from the start
// (nohup) stays ignored. With Graceful on, the graceful mode holds them instead (graceful.hpp),
// so these handlers never run.
void endOnTerminationSignals() {
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SignalAction current{};
        if (::sigaction(signal, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) continue;

        SignalAction action{};
        action.sa_handler = endOnSignal;
        ::sigemptyset(&action.sa_mask);
        ::sigaction(signal, &action, nullptr);
    }
}

}  // namespace

int main(int argc, char** argv) {
    holdStandardDescriptors();
    ::signal(SIGPIPE, SIG_IGN);
    endOnTerminationSignals();
    keepLargeBlocksOutOfTheArenas();
    raiseDescriptorLimit();
    logging::Logger serviceLog;
    logging::Logger webLog;
    web::Predecessor predecessor;
    try {
        predecessor.readEnvironment(webLog, ::getpid());
        return serve(serviceLog, webLog, predecessor, argc, argv);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "%s\n", failure.what());
        predecessor.failed(failure.what());
        return 2;
    }
}
