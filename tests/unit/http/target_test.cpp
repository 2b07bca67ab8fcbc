/*
 * Checks how the target of an HTTP request is cut into path, query and authority, and when it
 * counts as holding a fragment. The split runs from a table, one row per test. The fragment check
 * loops over two short lists of targets, one for each expected answer.
 */
#include "http/target.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

struct SplitCase {
    std::string name, target, path, query, authority;
};

void PrintTo(const SplitCase& c, std::ostream* os) {
    *os << c.name;
}

class SplitTarget : public testing::TestWithParam<SplitCase> {};

TEST_P(SplitTarget, GivesPathQueryAndAuthority) {
    const http::TargetParts parts = http::splitTarget(GetParam().target);
    EXPECT_EQ(parts.path, GetParam().path);
    EXPECT_EQ(parts.query, GetParam().query);
    EXPECT_EQ(parts.authority, GetParam().authority);
}

// The first question mark ends the path, so /a?x=? gives the query x=?. A bare /a? gives the same
// empty query as no question mark at all. The h:443 and * forms yield three empty parts.
INSTANTIATE_TEST_SUITE_P(
    Table,
    SplitTarget,
    testing::Values(SplitCase{"origin", "/a/b", "/a/b", "", ""},
                    SplitCase{"origin_with_query", "/a?x=1&y=2", "/a", "x=1&y=2", ""},
                    SplitCase{"empty_query", "/a?", "/a", "", ""},
                    SplitCase{"question_mark_in_query", "/a?x=?", "/a", "x=?", ""},
                    SplitCase{"absolute", "http://h:8080/a?q", "/a", "q", "h:8080"},
                    SplitCase{"absolute_without_path", "http://h", "", "", "h"},
                    SplitCase{"absolute_query_without_path", "http://h?q", "", "q", "h"},
                    SplitCase{"authority_form", "h:443", "", "", ""},
                    SplitCase{"asterisk", "*", "", "", ""}),
    [](const auto& info) { return info.param.name; });

TEST(TargetHoldsFragment, AnywhereInTheTargetButNotAsAnEscape) {
    for (const std::string target : {"/a#", "/a#b", "/a?q#b", "http://h/#", "#"}) {
        EXPECT_TRUE(http::targetHoldsFragment(target)) << target;
    }
    // %23 is an escaped # and counts as data, not as the start of a fragment.
    for (const std::string target : {"/a%23b", "/a?q=%23", "*", "http://h/a"}) {
        EXPECT_FALSE(http::targetHoldsFragment(target)) << target;
    }
}

}  // namespace
