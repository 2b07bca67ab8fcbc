#pragma once

#include "startup/service.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace startup {

// One step of the start, run in the order of plan(). A step throws StartupError when the start
// cannot go on; what it finds besides goes to the service's findings.
struct Step {
    std::string_view name;    // as a failure line names it
    std::string_view checks;  // what it checks
    std::string_view opens;   // what it opens when serving; with the check, nothing of it is
                              // opened for serving and nothing is written
    bool laterStepsNeedIt;    // its failure ends the check too: the steps after it build on it
    void (*run)(Service& service);
};

// The start-up plan of the service and of kelvra-check, in order: settings, log outputs,
// routes, configuration, documentation directory, media types and error pages, sessions, XSRF,
// modes, monitoring, static directories, dispatch, TLS, listeners.
std::span<const Step> plan();

// Why a start ended before serving, and the status the process ends with.
struct StartFailure {
    int status;
    std::string text;
};

// The service's start: the steps in order, for serving. The first failure ends it: a
// StartupError's text goes to standard error (status 2); a thread or memory the system refuses
// is a critical line of the web server logger naming the step (status 1). None when serving
// can begin.
std::optional<StartFailure> start(Service& service);

// kelvra-check's run of the same steps: each failure is an error finding, and the steps after it
// run too unless they need what it makes. What the steps found is in service.findings.
void check(Service& service);

}  // namespace startup
