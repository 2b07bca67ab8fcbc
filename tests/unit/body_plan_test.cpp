/*
 * Tabulates two decisions about the body of an HTTP request. planBody chooses how to treat the
 * body from its declared length and the number of bytes wanted, and keepAliveAfter takes such a
 * plan and decides whether the connection stays open after the answer. Each row is a plain call
 * with values in and one value out, so no connection or file is needed.
 */
#include "http/wire/body_plan.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

namespace {

using web::BodyPlan;

struct PlanCase {
    std::string name;
    bool hasBody;
    std::optional<uint64_t> length;  // none: chunked
    // The size limit in bytes; 0 means that the body is not wanted at all.
    uint64_t wanted;
    BodyPlan want;
};

// GoogleTest finds this overload through the argument's type and prints the row name instead of
// the raw bytes of the struct.
void PrintTo(const PlanCase& c, std::ostream* os) {
    *os << c.name;
}

class PlanBody : public testing::TestWithParam<PlanCase> {};

// Limits are inclusive: 1000 bytes against a limit of 1000 stay in memory, while 1001 are over the
// limit. Under a 64 MiB limit, a body of exactly 1 MiB is still held in memory and one of 2 MiB is
// spooled. A chunked body has no length to judge by, so the limit decides: 1000 gives memory, 64
// MiB gives spool and 0 gives drain.
TEST_P(PlanBody, FollowsWhatDispatchTakes) {
    web::Request request;
    request.hasBody = GetParam().hasBody;
    request.contentLength = GetParam().length;
    // The casts make a failed comparison print plain numbers.
    EXPECT_EQ(int(web::planBody(request, GetParam().wanted)), int(GetParam().want));
}

constexpr uint64_t kMiB = 1 << 20;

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
        PlanCase{"unwanted_at_drain_limit", true, web::kMaxDrainBytes, 0, BodyPlan::drain},
        PlanCase{"unwanted_past_drain_limit", true, web::kMaxDrainBytes + 1, 0, BodyPlan::unread},
        PlanCase{"unwanted_chunked_drained", true, std::nullopt, 0, BodyPlan::drain}),
    [](const auto& info) { return info.param.name; });

struct KeepCase {
    std::string name;
    bool clientKeepsAlive;
    BodyPlan plan;
    bool want;
};

void PrintTo(const KeepCase& c, std::ostream* os) {
    *os << c.name;
}

class KeepAlive : public testing::TestWithParam<KeepCase> {};

// The client's wish is needed but does not suffice. After overLimit and unread the connection
// closes even if the client would keep it, since body bytes left on it could be taken for the next
// request. A drained body leaves nothing behind, so that connection can be used again.
TEST_P(KeepAlive, AfterTheAnswer) {
    EXPECT_EQ(web::keepAliveAfter(GetParam().clientKeepsAlive, GetParam().plan), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(Table,
                         KeepAlive,
                         testing::Values(KeepCase{"no_body", true, BodyPlan::none, true},
                                         KeepCase{"client_closes", false, BodyPlan::none, false},
                                         KeepCase{"body_read", true, BodyPlan::memory, true},
                                         KeepCase{"body_spooled", true, BodyPlan::spool, true},
                                         KeepCase{"drained", true, BodyPlan::drain, true},
                                         KeepCase{"over_limit", true, BodyPlan::overLimit, false},
                                         KeepCase{
                                             "too_long_to_drain", true, BodyPlan::unread, false}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
