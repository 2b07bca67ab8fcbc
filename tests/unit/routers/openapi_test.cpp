// The interface document swagger/openapi.json against the route table the service registers:
// every operation documented is served, and every route is documented.
#include "routers/routes.hpp"
#include "routing/route_tree.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <utility>

namespace {

using Operation = std::pair<std::string, std::string>;  // upper-case method, path

// The path item keys that name an operation. A path item may also hold keys such as "parameters"
// or "summary", and SetUp skips whatever is not in this set.
const std::set<std::string> kOperationKeys{
    "get", "put", "post", "delete", "options", "head", "patch", "trace"};
constexpr std::string_view kSuffixes[] = {".json", ".xml", ".html"};

// The cast to unsigned char matters because std::toupper is undefined for negative values, which a
// plain char can hold.
std::string upper(std::string text) {
    for (char& c : text) c = char(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// "/a/{id}" -> "/a/:id"
std::string routeForm(std::string_view documented) {
    std::string out;
    for (char c : documented) {
        // The closing brace is dropped and what follows it is kept, so "/a/{id}/b" becomes
        // "/a/:id/b".
        if (c == '{') {
            out.push_back(':');
        } else if (c != '}') {
            out.push_back(c);
        }
    }
    return out;
}

// Route patterns of namespace roots end in "/" ("/kelvra/version/"); documents name the path.
std::string withoutTrailingSlash(std::string pattern) {
    // The size check keeps the root path "/" from becoming an empty string.
    if (pattern.size() > 1 && pattern.back() == '/') pattern.pop_back();
    return pattern;
}

// A path a request can take: each parameter replaced by a sample value.
std::string samplePath(std::string_view route) {
    std::string out;
    // Set from a ':' until the next '/', so the parameter's name is dropped once "sample" has been
    // written. "/a/:id/b" gives "/a/sample/b".
    bool inParameter = false;
    for (char c : route) {
        if (c == ':') {
            inParameter = true;
            out += "sample";
        } else if (c == '/') {
            inParameter = false;
            out.push_back(c);
        } else if (!inParameter) {
            out.push_back(c);
        }
    }
    return out;
}

class OpenApiDocument : public testing::Test {
protected:
    // Fills both sets before the tests compare them. A failed ASSERT ends SetUp, and googletest
    // then skips the test body, so no test runs on half-filled sets.
    void SetUp() override {
        const char* source = std::getenv("KELVRA_SOURCE_DIR");
        ASSERT_NE(source, nullptr) << "KELVRA_SOURCE_DIR names the source tree (ctest sets it)";
        const std::filesystem::path file = std::filesystem::path(source) / "swagger/openapi.json";
        std::ifstream in(file, std::ios::binary);
        ASSERT_TRUE(in) << "cannot read " << file;
        const std::string text{std::istreambuf_iterator<char>(in), {}};
        // With an error code passed in, parse reports bad JSON through it instead of throwing, and
        // the assertion can name the file.
        boost::json::error_code ec;
        const boost::json::value document = boost::json::parse(text, ec);
        ASSERT_FALSE(ec) << file << ": " << ec.message();
        const boost::json::object* root = document.if_object();
        // A root that is no object, a missing "paths" and a "paths" of another type each end as a
        // null pointer, so one assertion covers them.
        const boost::json::value* pathsValue = root ? root->if_contains("paths") : nullptr;
        const boost::json::object* paths = pathsValue ? pathsValue->if_object() : nullptr;
        ASSERT_NE(paths, nullptr) << file << " has no paths object";
        for (const auto& [path, item] : *paths) {
            ASSERT_TRUE(item.is_object()) << file << ": " << path << " is no path item";
            for (const auto& [key, operation] : item.get_object()) {
                if (kOperationKeys.count(std::string(key))) {
                    // Stored in the form the route table uses, so the sets compare directly: key
                    // "get" under "/a/{id}" becomes {"GET", "/a/:id"}.
                    documented.emplace(upper(std::string(key)), routeForm(path));
                }
            }
        }
        routers::declareRoutes(routes, settings);
        for (const auto& entry : routes.entries()) {
            for (const auto& mapping : entry->methods()) {
                // Without the trim, the pattern "/kelvra/version/" would not equal the documented
                // "/kelvra/version".
                registered.emplace(mapping.method, withoutTrailingSlash(entry->pattern()));
            }
        }
    }

    // The pattern of the entry a request reaches, or "" when none.
    std::string reached(const std::string& method, const std::string& path) const {
        http::RouteParams params;
        const routing::RouteEntry* entry = routes.find(method, path, params);
        return entry ? withoutTrailingSlash(entry->pattern()) : std::string();
    }

    settings::Settings settings;
    // The flag makes matching case sensitive.
    routing::RouteTable routes{true};
    std::set<Operation> documented;
    std::set<Operation> registered;
};

TEST_F(OpenApiDocument, DocumentsEveryRoute) {
    // An empty set would let the loop below pass without checking anything.
    ASSERT_FALSE(registered.empty());
    for (const Operation& route : registered) {
        EXPECT_TRUE(documented.count(route)) << route.first << " " << route.second;
    }
}

TEST_F(OpenApiDocument, EveryDocumentedOperationIsServed) {
    ASSERT_FALSE(documented.empty());
    for (const auto& [method, path] : documented) {
        if (registered.count({method, path})) {
            // Being registered is not enough, since another entry could match the same request
            // first. The sample request has to reach this very pattern.
            EXPECT_EQ(reached(method, samplePath(path)), path) << method << " " << path;
            continue;
        }
        // Otherwise only a suffix form of a route may be documented, and it must reach that route.
        std::string route;
        for (std::string_view suffix : kSuffixes) {
            // "/kelvra/version.json" loses its last five characters and leaves "/kelvra/version".
            // The route stays empty when no suffix fits.
            if (path.ends_with(suffix)) route = path.substr(0, path.size() - suffix.size());
        }
        EXPECT_TRUE(!route.empty() && registered.count({method, route}))
            << method << " " << path << " is documented but not served";
        // For an empty route this comparison could hold by finding nothing, so the expectation
        // before it is the one that reports an undocumented form.
        EXPECT_EQ(reached(method, samplePath(path)), route) << method << " " << path;
    }
}

}  // namespace
