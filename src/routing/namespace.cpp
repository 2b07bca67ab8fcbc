/*
 * Collects route rows per controller and turns them into route tables. A Namespace looks up a
 * controller's rows in the registry, maps each to a RouteEntry and inserts it in its own table.
 * Nesting and addNamespace then move finished tables under a prefix, so a namespace has to be
 * filled before it is handed on.
 */
#include "routing/namespace.hpp"

#include "base/ascii.hpp"
#include "http/methods.hpp"

#include <memory>

namespace routing {

namespace {

// The row as one mapping text, "get,post:Action", the form the mapping rules are stated on.
std::string mappingText(const RouteRow& row) {
    std::string text;
    for (size_t i = 0; i < row.methods.size(); ++i) {
        if (i > 0) text.push_back(',');
        text.append(row.methods[i]);
    }
    text.push_back(':');
    text.append(row.action);
    return text;
}

// Method names are upper-cased before the check, so "get" is stored as "GET"; "*" passes without
// being a recognised method. Any bad part throws, and the half-built entry is dropped.
std::unique_ptr<RouteEntry> mapRow(const RouteRow& row, const ControllerType& type) {
    auto entry = std::make_unique<RouteEntry>(row.pattern, type);
    const std::string mapping = mappingText(row);
    for (std::string_view item : base::split(mapping, ';')) {
        const std::vector<std::string_view> parts = base::split(item, ':');
        if (parts.size() != 2) throw RegistrationError("method mapping format is invalid");
        const std::string_view actionName = parts[1];
        for (std::string_view method : base::split(parts[0], ',')) {
            std::string upper = base::upperCase(method);
            if (upper != "*" && !http::isRecognisedMethod(upper)) {
                throw RegistrationError(std::string(item) +
                                        " is an invalid method mapping. Method doesn't exist " +
                                        std::string(method));
            }
            const NamedAction* action = type.findAction(actionName);
            if (!action) {
                throw RegistrationError("'" + std::string(actionName) +
                                        "' method doesn't exist in the controller " +
                                        std::string(type.className));
            }
            entry->map(std::move(upper), *action);
        }
    }
    return entry;
}

}  // namespace

void RouteRegistry::file(std::string_view controllerKey, RouteRow row) {
    auto it = rows_.find(controllerKey);
    if (it == rows_.end())
        it = rows_.emplace(std::string(controllerKey), std::vector<RouteRow>{}).first;
    it->second.push_back(std::move(row));
}

// The span views the stored rows, so filing another row for the same controller may invalidate it.
std::span<const RouteRow> RouteRegistry::rows(std::string_view controllerKey) const {
    const auto it = rows_.find(controllerKey);
    if (it == rows_.end()) return {};
    return it->second;
}

Namespace::Namespace(std::string prefix,
                     const RouteRegistry& registry,
                     const settings::Settings& settings)
    : prefix_(std::move(prefix)), registry_(&registry), table_(settings.RouterCaseSensitive) {}

// Rows are inserted one by one: when a row throws, those before it are already in the table.
Namespace& Namespace::include(const ControllerType& type) {
    for (const RouteRow& row : registry_->rows(type.key)) table_.insert(mapRow(row, type));
    return *this;
}

// Moves the child's trees and entries out, leaving its table empty.
Namespace& Namespace::nest(Namespace&& child) {
    table_.mount(child.prefix_, std::move(child.table_));
    return *this;
}

void addNamespace(RouteTable& app, Namespace&& ns) {
    app.mount(ns.prefix(), std::move(ns.table()));
}

}  // namespace routing
