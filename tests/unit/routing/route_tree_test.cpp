/*
 * Checks how request paths are cleaned and matched to routes: first against the service's own
 * table, then against small tables built to show precedence, and last for heap use. The
 * table-driven lookups share one helper that cleans the path, searches the table and compares the
 * entry's pattern, its action for the method and the captured parameters. Cleaning is also checked
 * alone, by fixed cases and by a sweep that holds it against http::cleanPath. The heap check rests
 * on program-wide replacements of operator new and delete that count only while a thread-local
 * flag is set, so a measured lookup must sit between setting and clearing it.
 */
#include "routing/route_tree.hpp"

#include "http/path.hpp"
#include "routers/routes.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace {

using Params = std::vector<std::pair<std::string, std::string>>;

// A request against the service's own route table; an empty pattern means no match.
struct LookupCase {
    // Becomes part of the gtest name, so it may hold only letters, digits and underscores and must
    // be unique within its table.
    std::string name;
    std::string method;
    std::string path;  // decoded, as the HTTP server hands it over
    // Compared with the entry's full declared text, trailing slash included: a request for
    // "/kelvra/version" expects "/kelvra/version/".
    std::string pattern;
    std::string action;  // resolved for the request method
    // Names carry their leading colon, and the order counts because the vectors are compared
    // element by element.
    Params params;
};

// gtest finds this by argument-dependent lookup when it prints a parameter, so it must stay in the
// same namespace as LookupCase.
void PrintTo(const LookupCase& c, std::ostream* os) {
    *os << c.method << " " << c.path;
}

// The case flag goes both into the settings and into the table's constructor, so the two agree
// while the routes are declared. Each call builds a fresh table, so no case sees what an earlier
// one did.
routing::RouteTable serviceRoutes(bool caseSensitive) {
    settings::Settings settings;
    settings.RouterCaseSensitive = caseSensitive;
    routing::RouteTable app(caseSensitive);
    routers::declareRoutes(app, settings);
    return app;
}

void expectLookup(const routing::RouteTable& table, const LookupCase& c) {
    http::RouteParams params;
    // Backs the view that cleanRequestPath returns whenever the path has to be rewritten, so it
    // must live at least until the lookup is done.
    std::string cleaned;
    const routing::RouteEntry* entry =
        table.find(c.method, routing::cleanRequestPath(c.path, cleaned), params);
    if (c.pattern.empty()) {
        // gtest evaluates the streamed text only when the check fails, and then entry is not null,
        // so the dereference does not run on an ordinary miss.
        EXPECT_EQ(entry, nullptr) << "reached " << entry->pattern();
        // A miss must leave no captures from a partial match: GET "/kelvra/workflow/a/b" passes a
        // place where "a" could be an id, yet no ":workflowId" may remain.
        EXPECT_TRUE(params.pairs().empty());
        return;
    }
    // ASSERT rather than EXPECT, because it returns from this function on a miss and so keeps the
    // lines below from dereferencing null.
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->pattern(), c.pattern);
    EXPECT_EQ(entry->resolve(c.method).name, c.action);
    EXPECT_EQ(params.pairs(), c.params);
}

const std::string kVersion = "/kelvra/version/";
const std::string kCreate = "/kelvra/workflow/";
const std::string kById = "/kelvra/workflow/:workflowId";
const std::string kFind = "/kelvra/workflow/find/:query";

class ServiceRoutes : public testing::TestWithParam<LookupCase> {};

TEST_P(ServiceRoutes, Lookup) {
    // The temporary table lives until the end of this full expression, so the entry pointer used
    // inside expectLookup stays valid.
    expectLookup(serviceRoutes(true), GetParam());
}

// The suffixes .json, .xml and .html are dropped only from a static last segment, while a
// parameter keeps them. So "/kelvra/version.json" reaches the version row, but
// "/kelvra/workflow/find.json" is no find request, which needs one more segment, and yields
// ":workflowId" = "find.json". Rows also depend on the method: GET "/kelvra/workflow/find/x"
// reaches Find, whereas DELETE on the same path matches nothing, since an id spans a single
// segment.
INSTANTIATE_TEST_SUITE_P(
    Table,
    ServiceRoutes,
    testing::Values(
        LookupCase{"version", "GET", "/kelvra/version", kVersion, "GetAll", {}},
        LookupCase{"version_trailing_slash", "GET", "/kelvra/version/", kVersion, "GetAll", {}},
        LookupCase{"version_double_slash", "GET", "/kelvra//version", kVersion, "GetAll", {}},
        LookupCase{"version_dot", "GET", "/kelvra/./version", kVersion, "GetAll", {}},
        LookupCase{"version_dot_dot", "GET", "/kelvra/workflow/../version", kVersion, "GetAll", {}},
        LookupCase{"dot_dot_above_root", "GET", "/../kelvra/version", kVersion, "GetAll", {}},
        LookupCase{"version_json", "GET", "/kelvra/version.json", kVersion, "GetAll", {}},
        LookupCase{"version_xml", "GET", "/kelvra/version.xml", kVersion, "GetAll", {}},
        LookupCase{"version_html", "GET", "/kelvra/version.html", kVersion, "GetAll", {}},
        LookupCase{"version_txt", "GET", "/kelvra/version.txt", "", "", {}},
        LookupCase{"suffix_only_on_last_segment", "GET", "/kelvra.json/version", "", "", {}},
        LookupCase{"version_extra_segment", "GET", "/kelvra/version/x", "", "", {}},
        LookupCase{"root", "GET", "/", "", "", {}},
        LookupCase{"double_slash_root", "GET", "//", "", "", {}},
        LookupCase{"dot_root", "GET", "/./", "", "", {}},
        LookupCase{"empty_path", "GET", "", "", "", {}},
        LookupCase{"relative_path", "GET", "kelvra/version", "", "", {}},
        LookupCase{"namespace_only", "GET", "/kelvra", "", "", {}},
        LookupCase{"upper_case_static_segment", "GET", "/KELVRA/version", "", "", {}},
        LookupCase{"create", "POST", "/kelvra/workflow", kCreate, "Post", {}},
        LookupCase{"create_trailing_slash", "POST", "/kelvra/workflow/", kCreate, "Post", {}},
        LookupCase{"create_json", "POST", "/kelvra/workflow.json", kCreate, "Post", {}},
        LookupCase{"create_with_segment", "POST", "/kelvra/workflow/x", "", "", {}},
        LookupCase{"get_without_id", "GET", "/kelvra/workflow", "", "", {}},
        LookupCase{"delete_without_id", "DELETE", "/kelvra/workflow", "", "", {}},
        LookupCase{"get", "GET", "/kelvra/workflow/abc", kById, "Get", {{":workflowId", "abc"}}},
        LookupCase{
            "delete", "DELETE", "/kelvra/workflow/abc", kById, "Delete", {{":workflowId", "abc"}}},
        LookupCase{"id_keeps_suffix",
                   "GET",
                   "/kelvra/workflow/abc.json",
                   kById,
                   "Get",
                   {{":workflowId", "abc.json"}}},
        LookupCase{
            "decoded_space", "GET", "/kelvra/workflow/a b", kById, "Get", {{":workflowId", "a b"}}},
        LookupCase{"decoded_slash_is_two_segments", "GET", "/kelvra/workflow/a/b", "", "", {}},
        LookupCase{"find_alone_is_an_id",
                   "GET",
                   "/kelvra/workflow/find",
                   kById,
                   "Get",
                   {{":workflowId", "find"}}},
        LookupCase{"find_suffix_falls_back_to_id",
                   "GET",
                   "/kelvra/workflow/find.json",
                   kById,
                   "Get",
                   {{":workflowId", "find.json"}}},
        LookupCase{"find", "GET", "/kelvra/workflow/find/x", kFind, "Find", {{":query", "x"}}},
        LookupCase{"find_keeps_suffix",
                   "GET",
                   "/kelvra/workflow/find/x.json",
                   kFind,
                   "Find",
                   {{":query", "x.json"}}},
        LookupCase{"find_two_segments", "GET", "/kelvra/workflow/find/x/y", "", "", {}},
        LookupCase{"delete_find_is_an_id", "DELETE", "/kelvra/workflow/find/x", "", "", {}},
        LookupCase{"head", "HEAD", "/kelvra/version", "", "", {}},
        LookupCase{"options", "OPTIONS", "/kelvra/version", "", "", {}},
        LookupCase{"put", "PUT", "/kelvra/workflow/x", "", "", {}},
        LookupCase{"patch", "PATCH", "/kelvra/workflow/x", "", "", {}},
        LookupCase{"lower_case_method", "get", "/kelvra/version", "", "", {}}),
    [](const auto& info) { return info.param.name; });

// Static segments match regardless of ASCII case; parameter names stay as declared, so the
// actions still find ":workflowId", and values keep the case in which they were sent.
class CaseInsensitiveRoutes : public testing::TestWithParam<LookupCase> {};

TEST_P(CaseInsensitiveRoutes, Lookup) {
    expectLookup(serviceRoutes(false), GetParam());
}

// Case folding covers static segments and the suffix, but not values or methods:
// "/kelvra/WorkFlow/FIND/XyZ" reaches the find row with ":query" = "XyZ", and the method "get"
// still finds nothing.
INSTANTIATE_TEST_SUITE_P(
    Table,
    CaseInsensitiveRoutes,
    testing::Values(
        LookupCase{"upper_namespace", "GET", "/KELVRA/version", kVersion, "GetAll", {}},
        LookupCase{"mixed_case_suffix", "GET", "/Kelvra/VERSION.Json", kVersion, "GetAll", {}},
        LookupCase{"value_keeps_case",
                   "GET",
                   "/KELVRA/workflow/AbC",
                   kById,
                   "Get",
                   {{":workflowId", "AbC"}}},
        LookupCase{"find_any_case",
                   "GET",
                   "/kelvra/WorkFlow/FIND/XyZ",
                   kFind,
                   "Find",
                   {{":query", "XyZ"}}},
        LookupCase{"lower_case_still_matches", "GET", "/kelvra/version", kVersion, "GetAll", {}},
        LookupCase{"method_stays_exact", "get", "/kelvra/version", "", "", {}}),
    [](const auto& info) { return info.param.name; });

}  // namespace

// The path lookup takes: the request's own when it is clean already, else its cleaned form.
struct CleanCase {
    std::string name;
    std::string path;
    // Empty for a path without a leading slash, which is how a relative path ends up matching no
    // route.
    std::string want;
    bool inPlace;  // the request's own text, not a copy
};

class CleanRequestPath : public testing::TestWithParam<CleanCase> {};

TEST_P(CleanRequestPath, Cleans) {
    const CleanCase& c = GetParam();
    // Declared before the view below because that view may point into it.
    std::string buffer;
    const std::string_view got = routing::cleanRequestPath(c.path, buffer);
    EXPECT_EQ(got, c.want);
    // Compares addresses, not text: a needless copy would pass the check above and fail here.
    EXPECT_EQ(got.data() == c.path.data(), c.inPlace);
}

INSTANTIATE_TEST_SUITE_P(
    Table,
    CleanRequestPath,
    testing::Values(CleanCase{"root", "/", "/", true},
                    CleanCase{"clean", "/kelvra/version", "/kelvra/version", true},
                    CleanCase{"dot_leading_names", "/.a/..b/...", "/.a/..b/...", true},
                    CleanCase{"dots_inside_names", "/a./b..", "/a./b..", true},
                    CleanCase{"trailing_slash", "/kelvra/version/", "/kelvra/version", false},
                    CleanCase{"double_slash", "/kelvra//version", "/kelvra/version", false},
                    CleanCase{"double_slash_root", "//", "/", false},
                    CleanCase{"dot", "/kelvra/./version", "/kelvra/version", false},
                    CleanCase{"dot_last", "/kelvra/.", "/kelvra", false},
                    CleanCase{"dot_dot", "/a/../kelvra", "/kelvra", false},
                    CleanCase{"dot_dot_last", "/kelvra/a/..", "/kelvra", false},
                    CleanCase{"dot_dot_above_root", "/../a", "/a", false},
                    CleanCase{"relative", "kelvra/version", "", false},
                    CleanCase{"empty", "", "", false}),
    [](const auto& info) { return info.param.name; });

// Against cleaning itself, with a slash, a dot or two dots at every place of paths of every
// length up to three words, so every place within and across the words scanned is met.
TEST(CleanRequestPath, InPlaceExactlyWhenCleaningChangesNothing) {
    for (size_t length = 1; length <= 24; ++length) {
        // Starting at 1 keeps the leading slash, so the sweep meets rooted paths only; length 1
        // yields none, and the bare root is covered by the fixed cases.
        for (size_t at = 1; at < length; ++at) {
            for (std::string_view insert : {"/", ".", "..", "./", "../"}) {
                std::string path = "/" + std::string(length - 1, 'a');
                // Puts slashes at 4, 9, 14 and 19, which gives names of three and then four
                // letters, so separators fall at differing offsets within the words.
                for (size_t slash = 4; slash < length; slash += 5) path[slash] = '/';
                // Overwrites rather than shifts, but near the end the path may grow: with length
                // 6, "/aaa/a" and "../" at 5 become "/aaa/../", which cleans to "/". Dots that
                // only begin a name, as in "/..a/a", must count as clean.
                path.replace(at, std::min(insert.size(), length - at), insert);
                std::string buffer;
                EXPECT_EQ(routing::isCleanRooted(path), http::cleanPath(path) == path) << path;
                EXPECT_EQ(routing::cleanRequestPath(path, buffer), http::cleanPath(path)) << path;
            }
        }
    }
}

// Rows made for the precedence tests: a pattern and the GET operation it maps.
std::unique_ptr<routing::RouteEntry> row(std::string pattern) {
    // Static, so it outlives every row built from it.
    static const routing::ControllerType kType{"tests:Probe", "Probe", nullptr, {}};
    auto entry = std::make_unique<routing::RouteEntry>(std::move(pattern), kType);
    entry->map("GET", routing::NamedAction{"Get"});
    return entry;
}

// Returns the matched pattern, or an empty string on a miss. When params is given it is
// overwritten on a miss too, so captures from an earlier call do not linger.
std::string reached(const routing::RouteTable& table, std::string_view path, Params* params) {
    http::RouteParams found;
    const routing::RouteEntry* entry = table.find("GET", path, found);
    if (params) *params = found.pairs();
    return entry ? entry->pattern() : "";
}

// A path of static segments alone is answered as the walk answers it: the first mount's
// parameter takes the segment before the second mount's static row is reached.
TEST(RouteLookup, StaticPathKeepsTheOrderOfMounts) {
    routing::RouteTable app(true);
    routing::RouteTable first(true);
    first.insert(row("/:id"));
    routing::RouteTable second(true);
    second.insert(row("/version"));
    second.insert(row("/other"));
    // Mounting puts the prefix before each row's pattern, so "/:id" is reported as "/kelvra/:id"
    // below.
    app.mount("/kelvra", std::move(first));
    app.mount("/kelvra", std::move(second));
    Params params;
    EXPECT_EQ(reached(app, "/kelvra/version", &params), "/kelvra/:id");
    EXPECT_EQ(params, (Params{{":id", "version"}}));
    EXPECT_EQ(reached(app, "/kelvra/other", &params), "/kelvra/:id");
    // Neither mounted table has a row at its own root, so the prefix alone matches nothing.
    EXPECT_EQ(reached(app, "/kelvra", nullptr), "");
}

// A row filed later at the same pattern is found first, also once the earlier one was reached.
TEST(RouteLookup, LaterRowAtTheSamePatternWins) {
    routing::RouteTable app(true);
    app.insert(row("/a/b"));
    EXPECT_EQ(reached(app, "/a/b", nullptr), "/a/b");
    auto later = row("/a/b/");
    // Taken before the move, which empties the unique_ptr. "/a/b" and "/a/b/" are the same place
    // in the table, so the check below tells the rows apart by address.
    const routing::RouteEntry* latest = later.get();
    app.insert(std::move(later));
    http::RouteParams params;
    EXPECT_EQ(app.find("GET", "/a/b", params), latest);
    app.insert(row("/"));
    EXPECT_EQ(reached(app, "/", nullptr), "/");
}

// Counts heap allocations so the hot lookup can be shown to make none.
namespace {
// Thread-local, so allocations on other threads do not disturb the count. Both variables have
// constant initial values, so operator new can read them even when it runs before main().
thread_local bool countAllocations = false;
thread_local size_t allocations = 0;
}  // namespace

// All three kept out of line: inlined, one would show malloc() or free() where a gtest factory
// pairs new with delete, and GCC would warn of a mismatched pair (-Wmismatched-new-delete).
[[gnu::noinline]] void* operator new(size_t size) {
    if (countAllocations) ++allocations;
    // malloc(0) may return null, which would be mistaken for exhausted memory, so at least one
    // byte is requested.
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}

// Must pair with the malloc() in the replaced operator new; both replacements sit at global scope
// because the language does not allow them inside a namespace.
[[gnu::noinline]] void operator delete(void* p) noexcept {
    std::free(p);
}

[[gnu::noinline]] void operator delete(void* p, size_t) noexcept {
    std::free(p);
}

namespace {

// The hot path: a clean path is looked up in place, and a recycled context's parameters reuse
// their storage.
TEST(RouteLookup, SteadyStateLookupAllocatesNothing) {
    const routing::RouteTable table = serviceRoutes(true);
    http::RouteParams params;
    // Warms up params with a path that captures a value, so the measured lookups below find
    // storage already there.
    ASSERT_NE(table.find("GET", "/kelvra/workflow/abc", params), nullptr);
    for (const char* path : {"/kelvra/version", "/kelvra/version.json", "/kelvra/workflow/abc"}) {
        // Emptied before counting starts, so that only find() itself is measured.
        params.clear();
        allocations = 0;
        countAllocations = true;
        const routing::RouteEntry* entry = table.find("GET", path, params);
        // Switched off before the checks, since gtest may allocate when it builds its messages.
        countAllocations = false;
        EXPECT_NE(entry, nullptr) << path;
        EXPECT_EQ(allocations, 0u) << path;
    }
}

}  // namespace
