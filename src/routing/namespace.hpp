#pragma once

#include "routing/controller.hpp"
#include "routing/route_tree.hpp"
#include "settings/settings.hpp"

#include <functional>
#include <map>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace routing {

// One declared route: the operation to call, its pattern relative to the controller's
// namespace, and the lower-case methods that reach it.
struct RouteRow {
    std::string action;
    std::string pattern;
    std::vector<std::string> methods;
};

// Route rows by controller key, each controller's rows in the order they were filed.
class RouteRegistry {
public:
    void file(std::string_view controllerKey, RouteRow row);

    std::span<const RouteRow> rows(std::string_view controllerKey) const;

private:
    std::map<std::string, std::vector<RouteRow>, std::less<>> rows_;
};

// A route row that cannot be registered; start-up stops with its message.
class RegistrationError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A prefix such as "/kelvra" and the routes under it, filled by including controllers and
// nesting child namespaces, in the order the steps are run. Lives only while routes are
// registered; the registry must outlive it.
class Namespace {
public:
    Namespace(std::string prefix,
              const RouteRegistry& registry,
              const settings::Settings& settings);

    // Turns each of the controller's registered rows into a route entry here. A controller
    // without rows adds nothing. Throws RegistrationError for a row that cannot be mapped.
    Namespace& include(const ControllerType& type);

    // Makes the child's routes a part of this namespace, under the child's prefix.
    Namespace& nest(Namespace&& child);

    const std::string& prefix() const { return prefix_; }

    RouteTable& table() { return table_; }

private:
    std::string prefix_;
    const RouteRegistry* registry_;
    RouteTable table_;
};

// Adds a finished namespace to the application server's route table.
void addNamespace(RouteTable& app, Namespace&& ns);

}  // namespace routing
