#pragma once

#include "acme/certificate_manager.hpp"
#include "acme/challenge_handler.hpp"
#include "errors/error_pages.hpp"
#include "guards/session.hpp"
#include "logging/logger.hpp"
#include "models/config.hpp"
#include "net/tls_context.hpp"
#include "routing/dispatch.hpp"
#include "routing/route_tree.hpp"
#include "server/http_server.hpp"
#include "settings/file.hpp"
#include "settings/settings.hpp"
#include "startup/account.hpp"
#include "startup/findings.hpp"
#include "startup/monitoring.hpp"
#include "statics/static_server.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace startup {

// What the start-up reads from the process around it.
struct Inputs {
    std::filesystem::path workingDirectory;      // absolute
    std::filesystem::path applicationDirectory;  // absolute
    settings::EnvironmentLookup env;             // run-mode variable, ${VAR} values
    std::vector<std::string> environment;        // "NAME=value", for the configuration store
    std::string systemConfigFile{models::kSystemConfigFile};
    std::string localConfigFile{models::kLocalConfigFile};  // relative to the working directory
};

enum class Purpose {
    serve,  // the service's own start: what each step opens is opened and kept
    check,  // kelvra-check: every step checks what it would open, opens nothing for serving and
            // writes nothing
};

struct Options {
    Purpose purpose = Purpose::serve;
    // Check: the listeners are also bound, all at once as the service holds them, and closed.
    bool bind = false;
    // Check: whom the log files must be writable for.
    Account account = Account::current();
    // Serve: called once the modes are settled, before a step starts a thread (the graceful
    // mode holds its signals there, so every thread inherits the mask).
    std::function<void(const settings::Settings&)> modesSettled;
};

// A listener's first line, and what its failure line begins with.
struct Announced {
    const char* line;
    const char* failure;
};

// What the steps make, in their order. With the check's purpose, what only serving needs (the
// certificate manager, the dispatcher) stays unmade.
struct Service {
    Service(Inputs in, Options opts, logging::Logger& service, logging::Logger& web)
        : inputs(std::move(in)), options(std::move(opts)), serviceLog(service), webLog(web) {}

    bool checking() const { return options.purpose == Purpose::check; }

    const Inputs inputs;
    const Options options;
    logging::Logger& serviceLog;
    logging::Logger& webLog;
    Findings findings;

    settings::Settings settings;
    std::optional<settings::SettingsFile> settingsFile;
    std::optional<routing::RouteTable> routes;
    models::Config config;
    errors::ErrorPages errorPages;
    std::unique_ptr<guards::SessionManager> sessions;
    std::unique_ptr<Monitoring> monitoring;
    std::unique_ptr<statics::StaticServer> statics;
    std::unique_ptr<routing::Dispatcher> dispatcher;
    std::unique_ptr<acme::CertificateManager> certificates;
    std::unique_ptr<acme::ChallengeHandler> challenges;
    std::unique_ptr<net::TlsContext> tls;
    // The listeners in the order they open, each with its name for a hand-over ("http",
    // "https", "admin") and its lines.
    server::ServerOptions server;
    std::vector<const char*> listenerNames;
    std::vector<Announced> announced;
};

}  // namespace startup
