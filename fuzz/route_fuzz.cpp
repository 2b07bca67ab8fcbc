// Route lookup on the service's own route table, for request targets as a client sends them:
// the path of the target is percent-decoded, then looked up (the table cleans it).

#include "check.hpp"
#include "http/methods.hpp"
#include "http/path.hpp"
#include "routers/routes.hpp"
#include "routing/route_tree.hpp"
#include "settings/settings.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

routing::RouteTable serviceRoutes(bool caseSensitive) {
    settings::Settings settings;
    settings.RouterCaseSensitive = caseSensitive;
    routing::RouteTable table(caseSensitive);
    routers::declareRoutes(table, settings);
    return table;
}

const routing::RouteTable& routes(bool caseSensitive) {
    static const routing::RouteTable sensitive = serviceRoutes(true);
    static const routing::RouteTable insensitive = serviceRoutes(false);
    return caseSensitive ? sensitive : insensitive;
}

bool hasDotSegment(std::string_view path) {
    size_t start = 0;
    for (;;) {
        const size_t slash = path.find('/', start);
        const std::string_view segment = path.substr(start, slash - start);
        if (segment == "." || segment == "..") return true;
        if (slash == std::string_view::npos) return false;
        start = slash + 1;
    }
}

void checkLookup(const routing::RouteTable& table,
                 std::string_view method,
                 const std::string& path) {
    // The path as dispatch hands it to the lookup: cleaned once, empty when not rooted.
    std::string buffer;
    const std::string_view looked = routing::cleanRequestPath(path, buffer);
    FUZZ_CHECK(looked == (!path.empty() && path.front() == '/' ? http::cleanPath(path) : ""));
    FUZZ_CHECK(!hasDotSegment(looked));
    http::RouteParams params;
    const routing::RouteEntry* entry = table.find(method, looked, params);
    if (!entry) {
        FUZZ_CHECK(params.pairs().empty());
        return;
    }
    // Only a rooted path reaches a route, and what a parameter takes is one whole segment of
    // the cleaned path: never empty, never a dot segment, never holding a "/".
    FUZZ_CHECK(!path.empty() && path.front() == '/');
    for (const auto& [name, value] : params.pairs()) {
        FUZZ_CHECK(name.size() > 1 && name.front() == ':');
        FUZZ_CHECK(!value.empty());
        FUZZ_CHECK(value.find('/') == std::string::npos);
        FUZZ_CHECK(value != "." && value != "..");
    }
}

}  // namespace

// The first byte picks the method and the table; the rest is the request target.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string_view method =
        http::kRecognisedMethods[data[0] % http::kRecognisedMethods.size()];
    const bool caseSensitive = (data[0] & 0x80) == 0;
    const std::string_view target(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::string_view path = target.substr(0, target.find('?'));
    const auto decoded = http::percentDecodePath(path);
    if (!decoded) return 0;
    checkLookup(routes(caseSensitive), method, *decoded);
    return 0;
}
