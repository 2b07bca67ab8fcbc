#pragma once

#include "admin/monitor.hpp"
#include "admin/readiness.hpp"
#include "metrics/metrics.hpp"
#include "routing/route_tree.hpp"
#include "settings/settings.hpp"

namespace startup {

// The monitoring listener's share of the start: the metrics every layer counts into, and the
// pages whose content is fixed from now on (the routes, the settings and the configuration in
// force). Throws StartupError when a page cannot be rendered.
struct Monitoring {
    Monitoring(const settings::Settings& settings,
               const routing::RouteTable& routes,
               const boost::json::object& config);

    metrics::Metrics metrics;
    admin::Readiness readiness;
    admin::MonitorHandler handler;
};

}  // namespace startup
