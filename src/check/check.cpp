#include "check/check.hpp"

#include "settings/render.hpp"
#include "startup/plan.hpp"

#include <algorithm>

namespace check {

std::string formatFinding(const startup::Finding& finding) {
    return (finding.severity == startup::Severity::error ? "error: " : "warning: ") + finding.text;
}

bool CheckResult::hasErrors() const {
    return std::any_of(findings.begin(), findings.end(), [](const startup::Finding& f) {
        return f.severity == startup::Severity::error;
    });
}

bool CheckResult::hasWarnings() const {
    return std::any_of(findings.begin(), findings.end(), [](const startup::Finding& f) {
        return f.severity == startup::Severity::warning;
    });
}

CheckResult checkStartup(startup::Inputs inputs, startup::Options options) {
    options.purpose = startup::Purpose::check;
    logging::Logger quiet;
    quiet.setOutputs({});
    startup::Service service(std::move(inputs), std::move(options), quiet, quiet);
    startup::check(service);

    CheckResult result;
    result.findings = service.findings.all();
    // The settings step is the one that leaves nothing to show when it fails.
    if (service.routes) {
        result.effective = boost::json::object{{"settings", web::settingsJson(service.settings)},
                                               {"config", models::configJson(service.config)}};
    }
    return result;
}

}  // namespace check
