/*
 * Builds what the monitoring listener works from. The metrics are set up with the route patterns
 * and the listener names, and the handler receives two JSON pages rendered once, here, so their
 * text does not follow later changes.
 */
#include "startup/monitoring.hpp"

#include "routing/json_writer.hpp"
#include "routing/route_listing.hpp"
#include "settings/render.hpp"
#include "startup/startup_error.hpp"

#include <string>
#include <vector>

namespace startup {

namespace {

std::string jsonText(const boost::json::value& value) {
    std::string text;
    std::string error;
    if (!routing::writeJson(value, true, text, error)) throw StartupError(error);
    return text;
}

std::vector<std::string> patternsOf(const routing::RouteTable& routes) {
    std::vector<std::string> patterns;
    for (const auto& entry : routes.entries()) patterns.push_back(entry->pattern());
    return patterns;
}

std::vector<http::ListenerName> listenersOf(const settings::Settings& settings) {
    std::vector<http::ListenerName> names;
    if (settings.Listen.EnableHTTP) names.push_back(http::ListenerName::http);
    if (settings.Listen.EnableHTTPS) names.push_back(http::ListenerName::https);
    // The admin listener is listed whatever the settings say; the monitoring step builds this
    // object only with EnableAdmin on.
    names.push_back(http::ListenerName::admin);
    return names;
}

}  // namespace

// Members are built in the order the struct declares them, so metrics and readiness must stay
// above handler, which is given both.
Monitoring::Monitoring(const settings::Settings& settings,
                       const routing::RouteTable& routes,
                       const boost::json::object& config)
    : metrics(patternsOf(routes), listenersOf(settings)),
      handler(metrics,
              readiness,
              {jsonText(routing::routeListing(routes)),
               jsonText(boost::json::object{
                   {"settings", settings::settingsJson(settings)},
                   {"config", config},
               })}) {}

}  // namespace startup
