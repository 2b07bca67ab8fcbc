/*
 * Table-driven checks of three decisions about a request's body: how to take it in, whether the
 * connection can serve another request afterwards, and whether the client is told to go on and
 * send it. BodyPlan links the three suites. The first checks which plan planBody picks from the
 * request's framing and the wanted size; the other two take a plan as given, so they hold
 * independently of planBody. Each suite has a case struct, a parameterized fixture and one test
 * body that the table feeds.
 */
#include "protocols/exchange/body_plan.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

namespace {

using exchange::BodyPlan;

struct PlanCase {
    std::string name;
    // When false, the length may be unset or 0 and the plan is none either way. An unset length
    // means chunked only together with true.
    bool hasBody;
    std::optional<uint64_t> length;  // none: chunked
    uint64_t wanted;
    BodyPlan want;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name in a
// failure, not the raw bytes of the struct.
void PrintTo(const PlanCase& c, std::ostream* os) {
    *os << c.name;
}

class PlanBody : public testing::TestWithParam<PlanCase> {};

TEST_P(PlanBody, FollowsWhatDispatchTakes) {
    http::Request request;
    request.hasBody = GetParam().hasBody;
    request.contentLength = GetParam().length;
    // Compared as ints, so a mismatch prints the two plans as numbers.
    EXPECT_EQ(int(exchange::planBody(request, GetParam().wanted)), int(GetParam().want));
}

constexpr uint64_t kMiB = 1 << 20;

// Limits are inclusive: 1000 bytes against a limit of 1000 go to memory, 1001 are overLimit. A
// body of exactly 1 MiB stays in memory and 2 MiB are spooled. A chunked body has no length to
// judge, so the limit decides: 1000 gives memory, 64 MiB gives spool. With nothing wanted,
// kMaxDrainBytes are still drained and one byte more is left unread.
INSTANTIATE_TEST_SUITE_P(
    Table,
    PlanBody,
    testing::Values(
        PlanCase{"no_body", false, std::nullopt, 64 * kMiB, BodyPlan::none},
        PlanCase{"zero_length", false, 0, 64 * kMiB, BodyPlan::none},
        PlanCase{"small_form", true, 100, 64 * kMiB, BodyPlan::memory},
        PlanCase{"at_the_limit", true, 1000, 1000, BodyPlan::memory},
        PlanCase{"past_the_limit", true, 1001, 1000, BodyPlan::overLimit},
        PlanCase{"chunked_small_limit", true, std::nullopt, 1000, BodyPlan::memory},
        PlanCase{"large_length_spooled", true, 2 * kMiB, 64 * kMiB, BodyPlan::spool},
        PlanCase{"spool_threshold_in_memory", true, kMiB, 64 * kMiB, BodyPlan::memory},
        PlanCase{"chunked_large_limit_spooled", true, std::nullopt, 64 * kMiB, BodyPlan::spool},
        PlanCase{"unwanted_small_drained", true, 1000, 0, BodyPlan::drain},
        PlanCase{"unwanted_at_drain_limit", true, exchange::kMaxDrainBytes, 0, BodyPlan::drain},
        PlanCase{
            "unwanted_past_drain_limit", true, exchange::kMaxDrainBytes + 1, 0, BodyPlan::unread},
        PlanCase{"unwanted_chunked_drained", true, std::nullopt, 0, BodyPlan::drain}),
    [](const auto& info) { return info.param.name; });

struct KeepCase {
    std::string name;
    bool clientKeepsAlive;
    std::string version;
    bool expectsContinue;
    BodyPlan plan;
    // In the table this tips the outcome only for an HTTP/1.1 client that expects a 100 and whose
    // body is to be drained: false closes the connection, true keeps it.
    bool bodyStarted;
    bool want;
};

void PrintTo(const KeepCase& c, std::ostream* os) {
    *os << c.name;
}

class KeepAlive : public testing::TestWithParam<KeepCase> {};

TEST_P(KeepAlive, AfterTheAnswer) {
    const KeepCase& c = GetParam();
    http::Request request;
    request.version = c.version;
    EXPECT_EQ(exchange::keepAliveAfter(
                  c.clientKeepsAlive, request, c.expectsContinue, c.plan, c.bodyStarted),
              c.want);
}

// The overLimit and unread plans close the connection, since leftover body bytes would otherwise
// be taken for the next request. A client that wants to close is obeyed even without a body.
// HTTP/1.0 has no 100 Continue, so its expectation does not count and the drained connection is
// kept.
INSTANTIATE_TEST_SUITE_P(
    Table,
    KeepAlive,
    testing::Values(
        KeepCase{"no_body", true, "HTTP/1.1", false, BodyPlan::none, false, true},
        KeepCase{"client_closes", false, "HTTP/1.1", false, BodyPlan::none, false, false},
        KeepCase{"body_read", true, "HTTP/1.1", false, BodyPlan::memory, true, true},
        KeepCase{"body_spooled", true, "HTTP/1.1", false, BodyPlan::spool, true, true},
        KeepCase{"body_read_after_continue", true, "HTTP/1.1", true, BodyPlan::memory, false, true},
        KeepCase{"drained", true, "HTTP/1.1", false, BodyPlan::drain, false, true},
        KeepCase{"over_limit", true, "HTTP/1.1", false, BodyPlan::overLimit, true, false},
        KeepCase{"too_long_to_drain", true, "HTTP/1.1", false, BodyPlan::unread, true, false},
        // Answered instead of told to go on: the body may never come.
        KeepCase{"awaits_continue", true, "HTTP/1.1", true, BodyPlan::drain, false, false},
        KeepCase{"sent_the_body_anyway", true, "HTTP/1.1", true, BodyPlan::drain, true, true},
        KeepCase{
            "http10_expectation_ignored", true, "HTTP/1.0", true, BodyPlan::drain, false, true}),
    [](const auto& info) { return info.param.name; });

struct ContinueCase {
    std::string name, version;
    bool expectsContinue;
    BodyPlan plan;
    bool want;
};

void PrintTo(const ContinueCase& c, std::ostream* os) {
    *os << c.name;
}

class SendsContinue : public testing::TestWithParam<ContinueCase> {};

TEST_P(SendsContinue, OnlyBeforeABodyThatIsRead) {
    http::Request request;
    request.version = GetParam().version;
    EXPECT_EQ(exchange::sendsContinue(request, GetParam().expectsContinue, GetParam().plan),
              GetParam().want);
}

// The interim answer needs three things at once: the client asked, it speaks HTTP/1.1, and the
// plan is memory or spool. Each of the last four rows breaks one of them.
INSTANTIATE_TEST_SUITE_P(
    Table,
    SendsContinue,
    testing::Values(ContinueCase{"read", "HTTP/1.1", true, BodyPlan::memory, true},
                    ContinueCase{"spooled", "HTTP/1.1", true, BodyPlan::spool, true},
                    ContinueCase{"not_asked", "HTTP/1.1", false, BodyPlan::memory, false},
                    ContinueCase{"over_limit", "HTTP/1.1", true, BodyPlan::overLimit, false},
                    ContinueCase{"not_read", "HTTP/1.1", true, BodyPlan::drain, false},
                    ContinueCase{"http10", "HTTP/1.0", true, BodyPlan::memory, false}),
    [](const auto& info) { return info.param.name; });

}  // namespace
