/*
 * Runs the start-up steps on a Service that lives only for this call, then hands back its findings
 * and, when routes exist, the settings and configuration as JSON.
 */
#include "check/check.hpp"

#include "settings/render.hpp"
#include "startup/plan.hpp"

namespace check {

std::string formatFinding(const startup::Finding& finding) {
    return (finding.severity == startup::Severity::error ? "error: " : "warning: ") + finding.text;
}

CheckResult checkStartup(startup::Inputs inputs, startup::Options options) {
    // Overwrites whatever purpose the caller passed.
    options.purpose = startup::Purpose::check;
    logging::Logger quiet;
    quiet.setOutputs({});
    startup::Service service(std::move(inputs), std::move(options), quiet, quiet);
    startup::check(service);

    CheckResult result;
    // Moved out because the service ends with this function; nothing below reads its findings.
    result.findings = std::move(service.findings);
    // The settings step is the one that leaves nothing to show when it fails.
    if (service.routes) {
        result.effective =
            boost::json::object{{"settings", settings::settingsJson(service.settings)},
                                {"config", models::configJson(service.config)}};
    }
    return result;
}

}  // namespace check
