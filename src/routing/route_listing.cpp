/*
 * Walks the table's entries and, inside each, its method mappings, so an entry with two methods
 * gives two rows; the patterns include the prefixes that mounting wrote into the entries.
 */
#include "routing/route_listing.hpp"

#include <boost/json/object.hpp>

namespace routing {

boost::json::array routeListing(const RouteTable& routes) {
    boost::json::array rows;
    for (const auto& entry : routes.entries()) {
        for (const RouteEntry::MethodAction& mapping : entry->methods()) {
            rows.push_back(boost::json::object{
                {"method", mapping.method},
                {"pattern", entry->pattern()},
                {"controller", entry->controllerType().className},
                {"action", mapping.action.name},
            });
        }
    }
    return rows;
}

}  // namespace routing
