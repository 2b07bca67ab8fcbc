#pragma once

#include "routing/route_tree.hpp"

#include <boost/json/array.hpp>

namespace routing {

// The route table as the monitoring page shows it: one object per method of each row, in
// filing order, with the method ("*": every recognised one), the pattern, the controller's
// class name and the action's name.
boost::json::array routeListing(const RouteTable& routes);

}  // namespace routing
