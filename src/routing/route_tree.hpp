#pragma once

#include "http/route_params.hpp"
#include "routing/controller.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace routing {

// One route row of an included controller: its pattern, the methods that reach it and the
// operations they name, resolved when the row was registered.
class RouteEntry {
public:
    RouteEntry(std::string pattern, const ControllerType& type)
        : pattern_(std::move(pattern)), type_(&type) {}

    // The pattern with every namespace prefix in front; names the row in the request line.
    const std::string& pattern() const { return pattern_; }

    const ControllerType& controllerType() const { return *type_; }

    std::unique_ptr<Controller> makeController() const { return type_->make(); }

    // Maps an upper-case method (or "*") to an operation; a later mapping replaces an earlier.
    void map(std::string method, const NamedAction& action);

    // The action for the effective method: its own mapping, else the mapping of "*", else the
    // method itself (the standard handler of that method).
    NamedAction resolve(std::string_view method) const;

    struct MethodAction {
        std::string method;  // upper case, or "*"
        NamedAction action;
    };

    const std::vector<MethodAction>& methods() const { return methods_; }

    // Namespace composition: puts the prefix in front unless the pattern already begins with it.
    void prefixPattern(std::string_view prefix);

private:
    std::string pattern_;
    const ControllerType* type_;
    std::vector<MethodAction> methods_;
};

// True when cleaning would leave the rooted path as it is.
bool isCleanRooted(std::string_view path);

// The request's decoded path as route lookup and the static directories take it: cleaned
// (http::cleanPath), the path itself when it is clean already, else cleaned into `buffer`; the
// empty text for a path that is not rooted, which nothing serves.
std::string_view cleanRequestPath(std::string_view path, std::string& buffer);

// The route tree of one method: static segments, one parameter child per node, and leaves.
// Case-insensitive trees match static segments without regard to ASCII case.
class RouteTree {
public:
    RouteTree(std::string method, bool caseSensitive);
    RouteTree(RouteTree&&) noexcept;
    RouteTree& operator=(RouteTree&&) noexcept;
    ~RouteTree();

    const std::string& method() const { return method_; }

    // Files the entry under the pattern; it is found before every entry filed there earlier.
    void insert(std::string_view pattern, const RouteEntry& entry);

    // Makes the child's whole tree a static child of this root, under the text.
    void mount(std::string_view text, RouteTree&& child);

    // The entry a cleaned, rooted path reaches, with its parameters set; none otherwise.
    const RouteEntry* match(std::string_view cleanPath, http::RouteParams& params) const;

    struct Node;

private:
    struct Exact {
        std::string path;
        const RouteEntry* entry;
    };

    const RouteEntry* walkTree(std::string_view cleanPath, http::RouteParams& params) const;
    void fillExact();

    std::string method_;
    bool caseSensitive_;
    std::unique_ptr<Node> root_;
    size_t maxParams_ = 0;  // the most parameters on any path, bounding what lookup collects
    // What the walk gives each path made of static segments alone, by path: most requests are
    // for such paths, and their lookup needs no walk.
    std::vector<Exact> exact_;  // by length, then bytes
};

// A route table: one tree per method, and the entries its leaves refer to.
class RouteTable {
public:
    // Case-insensitive tables match static segments without regard to ASCII case; parameter
    // names and values are kept as declared and as sent.
    explicit RouteTable(bool caseSensitive) : caseSensitive_(caseSensitive) {}

    RouteTable(RouteTable&&) noexcept = default;
    RouteTable& operator=(RouteTable&&) noexcept = default;

    bool caseSensitive() const { return caseSensitive_; }

    bool empty() const { return trees_.empty(); }

    // Every entry filed here, nested tables' included, in filing order.
    const std::vector<std::unique_ptr<RouteEntry>>& entries() const { return entries_; }

    // Files the entry in the tree of every method it maps ("*": every recognised method).
    void insert(std::unique_ptr<RouteEntry> entry);

    // Nests the child table under a one-segment prefix such as "/kelvra"; entries' patterns get
    // the prefix in front.
    void mount(std::string_view prefix, RouteTable&& child);

    // The entry the request method and path reach, setting its parameters; none otherwise. The
    // path is the decoded path without the query as cleanRequestPath gives it.
    const RouteEntry* find(std::string_view method,
                           std::string_view cleanPath,
                           http::RouteParams& params) const;

private:
    RouteTree& treeFor(std::string_view method);

    bool caseSensitive_;
    std::vector<RouteTree> trees_;  // in the order their methods were first filed
    std::vector<std::unique_ptr<RouteEntry>> entries_;
};

}  // namespace routing
