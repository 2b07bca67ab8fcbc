/*
 * Runs one table of start-up steps in two ways, both in table order over one shared Service that
 * the steps fill as they go. Serving stops at the first failure and returns an exit status with
 * its text; the check records failures as findings and goes on where it can. Both sort failures
 * into three kinds: a StartupError from a step, a system error and exhausted memory. An exception
 * of another kind passes through to the caller.
 */
#include "startup/plan.hpp"

#include "startup/steps.hpp"

#include <array>
#include <cstdio>
#include <new>
#include <system_error>

namespace startup {

namespace {

// The order carries dependencies. Monitoring reads the route table and the loaded configuration,
// static directories takes the metrics that monitoring made, and dispatch takes the routes, the
// static server and the sessions, so a step may only move after checking what it reads from
// Service.
constexpr std::array kSteps{
    Step{"settings",
         "the settings file is found, read, parsed and applied; keys, values and sections it "
         "passes over",
         "the settings file, to read",
         true,
         steps::settings},
    Step{"log outputs",
         "each LogOutputs output can be set up; a log file can be appended to, or made, by the "
         "user the service runs as",
         "the log files, to append (made when missing)",
         false,
         steps::logOutputs},
    Step{"routes", "the route rows and their namespace", "nothing", true, steps::routes},
    Step{"configuration",
         "the configuration store from the environment and the JSON files; a file that cannot be "
         "used",
         "the configuration files, to read",
         false,
         steps::configuration},
    Step{"documentation directory",
         "nothing: /swagger is added to the static directories",
         "nothing",
         true,
         steps::documentationDirectory},
    Step{"media types and error pages",
         "nothing",
         "the system's media types file, to read",
         false,
         steps::mediaTypesAndErrorPages},
    Step{"sessions", "the session settings can serve", "nothing", false, steps::sessions},
    Step{"XSRF", "the XSRF settings can serve", "nothing", false, steps::xsrf},
    Step{"modes",
         "the switches can be served together as set; the graceful mode's own rules",
         "nothing",
         false,
         steps::modes},
    Step{"monitoring",
         "the monitoring pages fixed at start render",
         "nothing",
         false,
         steps::monitoring},
    Step{"static directories",
         "each static directory exists and can be read",
         "nothing",
         false,
         steps::staticDirectories},
    Step{"dispatch", "nothing", "nothing", false, steps::dispatch},
    Step{"TLS",
         "the certificate manager's domain list and cache directory, or the certificate pair "
         "and authorities",
         "the certificate files, to read; the cache directory, made when missing, and the "
         "account key in it; the certificate manager's thread",
         false,
         steps::tls},
    Step{"listeners",
         "every listener's address can be used, no two listeners share one; with --bind, each "
         "binds",
         "nothing: the server opens the listeners when it runs",
         false,
         steps::listeners},
};

// A resource the system refused, as a failure line tells it.
std::string refusedResource(const Step& step, const std::exception& failure) {
    return "start-up failed in the step \"" + std::string(step.name) + "\": " + failure.what();
}

}  // namespace

// The span points into the constant table, so it stays valid for the whole run.
std::span<const Step> plan() {
    return kSteps;
}

std::optional<StartFailure> start(Service& service) {
    for (const Step& step : kSteps) {
        try {
            step.run(service);
        } catch (const StartupError& failure) {
            // Printed through %s so that a percent sign in the text, from a path for instance, is
            // not taken as a format.
            std::fprintf(stderr, "%s\n", failure.what());
            return StartFailure{2, failure.what()};
        } catch (const std::system_error& failure) {
            const std::string text = refusedResource(step, failure);
            service.webLog.critical("%s", {text});
            return StartFailure{1, text};
        } catch (const std::bad_alloc&) {
            const std::string text =
                "start-up failed in the step \"" + std::string(step.name) + "\": out of memory";
            service.webLog.critical("%s", {text});
            return StartFailure{1, text};
        }
    }
    return std::nullopt;
}

void check(Service& service) {
    for (const Step& step : kSteps) {
        try {
            step.run(service);
        } catch (const StartupError& failure) {
            service.findings.error(failure.what());
            // Going on is possible because later steps test for what may be absent: with
            // monitoring failed, s.monitoring stays null and the static directories step passes no
            // metrics. The settings, routes and documentation directory steps are marked as
            // needed, so their failure ends the check here.
            if (step.laterStepsNeedIt) return;
        } catch (const std::system_error& failure) {
            service.findings.error(refusedResource(step, failure));
            // Unlike a StartupError, a refused resource ends the check whichever step it came
            // from, without looking at laterStepsNeedIt.
            return;
        } catch (const std::bad_alloc&) {
            service.findings.error("start-up failed in the step \"" + std::string(step.name) +
                                   "\": out of memory");
            return;
        }
    }
}

}  // namespace startup
