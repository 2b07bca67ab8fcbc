/*
 * Counts known events in a metrics registry and reads the results back from the page it renders. A
 * route pattern is first turned into a number by routeLabel; a thread then counts into the block
 * that local() gives it, and render() sums the blocks. Figures of the connections sit in a part of
 * the block kept for each listener, reached through wire(). sampleValue and familySum pick a
 * single sample or the total of a family out of the page.
 */
#include "metrics/metrics.hpp"

#include "logging/dropped_lines.hpp"
#include "metric_samples.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The first pattern is repeated at the end on purpose, to show that a duplicate gets no second
// label.
const std::vector<std::string> kPatterns = {
    "/kelvra/workflow/:workflowId", "/kelvra/version/", "/kelvra/workflow/:workflowId"};
// Https is left out, so a test that counts requests on it shows that request counts don't depend
// on this list.
const std::vector<http::ListenerName> kListeners = {http::ListenerName::http,
                                                    http::ListenerName::admin};

TEST(Metrics, RouteLabelsAreTheDistinctPatternsAndAnyOtherTextIsNotFound) {
    const metrics::Metrics metrics(kPatterns, kListeners);
    const uint16_t workflow = metrics.routeLabel("/kelvra/workflow/:workflowId");
    const uint16_t version = metrics.routeLabel("/kelvra/version/");
    EXPECT_NE(workflow, version);
    EXPECT_NE(workflow, metrics::Metrics::kStaticRoute);
    EXPECT_NE(workflow, metrics::Metrics::kNotFoundRoute);
    // routeLabel looks up the text of a pattern and does no matching: a real path that :workflowId
    // would match is still unknown to it.
    EXPECT_EQ(metrics.routeLabel("/kelvra/workflow/abc"), metrics::Metrics::kNotFoundRoute);

    const std::string page = metrics.render();
    // One histogram per label, the repeated pattern once.
    for (const char* route :
         {"static", "notfound", "/kelvra/workflow/:workflowId", "/kelvra/version"}) {
        const std::string count =
            std::string("kelvra_http_request_duration_seconds_count{route=\"") + route + "\"}";
        // The histograms are on the page with a count of 0 before any request has come in.
        EXPECT_EQ(sampleValue(page, count), 0) << route;
    }
    EXPECT_EQ(familySum(page, "kelvra_http_request_duration_seconds_count"), 0);
    size_t histograms = 0;
    // Finds each "_count{" on the page: static, notfound and the two distinct patterns make four.
    // Another histogram with labels would raise the number.
    for (size_t at = page.find("_count{"); at != std::string::npos;
         at = page.find("_count{", at + 1)) {
        ++histograms;
    }
    EXPECT_EQ(histograms, 4u);
}

// A namespace root's pattern ends in "/"; its label is spelled as the path, and a pattern that
// differs only by that "/" shares it.
TEST(Metrics, RouteLabelsAreSpelledAsThePathsTheyMatch) {
    const std::vector<std::string> patterns = {"/kelvra/version/", "/kelvra/version", "/"};
    metrics::Metrics metrics(patterns, kListeners);
    EXPECT_EQ(metrics.routeLabel("/kelvra/version/"), metrics.routeLabel("/kelvra/version"));
    metrics::MetricsBlock& block = metrics.local();
    // The 0 after the route is the method label; the expected samples show that it stands for GET.
    block.countRequest(
        http::ListenerName::http, metrics.routeLabel("/kelvra/version/"), 0, 200, 1us);
    block.countRequest(
        http::ListenerName::http, metrics.routeLabel("/kelvra/version"), 0, 200, 1us);
    // The root keeps its slash, as without it the label would be empty.
    block.countRequest(http::ListenerName::http, metrics.routeLabel("/"), 0, 200, 1us);
    const std::string page = metrics.render();
    EXPECT_EQ(sampleValue(page,
                          "kelvra_http_requests_total{listener=\"http\",method=\"GET\",route=\"/"
                          "kelvra/version\",code=\"200\"}"),
              2)
        << page;
    EXPECT_EQ(sampleValue(page,
                          "kelvra_http_requests_total{listener=\"http\",method=\"GET\",route=\"/\","
                          "code=\"200\"}"),
              1);
    EXPECT_EQ(page.find("/kelvra/version/"), std::string::npos) << page;
    // The first and the last place found are the same, so the text does not occur twice.
    EXPECT_EQ(page.find("_count{route=\"/kelvra/version\"}"),
              page.rfind("_count{route=\"/kelvra/version\"}"));  // one histogram
}

// Each request is counted under the listener it came in on, so HTTP and HTTPS traffic split.
TEST(Metrics, RequestsAreCountedByListener) {
    metrics::Metrics metrics(kPatterns, kListeners);
    metrics::MetricsBlock& block = metrics.local();
    const uint16_t version = metrics.routeLabel("/kelvra/version/");
    block.countRequest(http::ListenerName::http, version, 0, 200, 1us);
    block.countRequest(http::ListenerName::https, version, 0, 200, 1us);
    block.countRequest(http::ListenerName::https, version, 0, 200, 1us);
    const std::string page = metrics.render();
    // Starts with the quote that closes the listener's value, so "http" and "https" can each be
    // put in front without one matching the other.
    const std::string tail = "\",method=\"GET\",route=\"/kelvra/version\",code=\"200\"}";
    EXPECT_EQ(sampleValue(page, "kelvra_http_requests_total{listener=\"http" + tail), 1) << page;
    EXPECT_EQ(sampleValue(page, "kelvra_http_requests_total{listener=\"https" + tail), 2) << page;
    EXPECT_EQ(familySum(page, "kelvra_http_requests_total"), 3);
}

// The log outputs' dropped lines, which logging counts, are on the page by output.
TEST(Metrics, DroppedLogLinesAreShownByOutput) {
    const metrics::Metrics metrics(kPatterns, kListeners);
    // The registry is never given this counter; render() finds it by itself, so it is shared
    // across the process. A name that no other test here uses keeps the count at exactly 2.
    logging::DroppedLines& dropped = logging::DroppedLines::of("file:metrics-test.log");
    dropped.drop(ENOSPC);
    dropped.drop(ENOSPC);
    const std::string page = metrics.render();
    EXPECT_EQ(sampleValue(page, "kelvra_log_lines_dropped_total{output=\"file:metrics-test.log\"}"),
              2)
        << page;
    EXPECT_NE(page.find("# TYPE kelvra_log_lines_dropped_total counter"), std::string::npos);
}

struct MethodCase {
    std::string name, method, label;
};

class MethodLabels : public testing::TestWithParam<MethodCase> {};

// Methods outside the known list share the label "other", so odd requests can't add label sets
// without end. The comparison is case-sensitive, which makes "get" unknown.
TEST_P(MethodLabels, AreTheRecognisedMethodsOrOther) {
    metrics::Metrics metrics(kPatterns, kListeners);
    metrics.local().countRequest(http::ListenerName::http,
                                 metrics::Metrics::kNotFoundRoute,
                                 metrics::Metrics::methodLabel(GetParam().method),
                                 405,
                                 1us);
    EXPECT_EQ(sampleValue(metrics.render(),
                          "kelvra_http_requests_total{listener=\"http\",method=\"" +
                              GetParam().label + "\",route=\"notfound\",code=\"405\"}"),
              1);
}

INSTANTIATE_TEST_SUITE_P(Table,
                         MethodLabels,
                         testing::Values(MethodCase{"get", "GET", "GET"},
                                         MethodCase{"last_recognised", "UNLOCK", "UNLOCK"},
                                         MethodCase{"unknown", "PURGE", "other"},
                                         MethodCase{"lower_case", "get", "other"},
                                         MethodCase{"empty", "", "other"}),
                         [](const auto& info) { return info.param.name; });

TEST(Metrics, DurationsFallIntoTheFirstBucketTheyDoNotExceed) {
    metrics::Metrics metrics(kPatterns, kListeners);
    metrics::MetricsBlock& block = metrics.local();
    block.countRequest(http::ListenerName::http,
                       metrics::Metrics::kStaticRoute,
                       0,
                       200,
                       10us);  // on the bound: le="1e-05"
    block.countRequest(http::ListenerName::http, metrics::Metrics::kStaticRoute, 0, 200, 11us);
    block.countRequest(http::ListenerName::http,
                       metrics::Metrics::kStaticRoute,
                       0,
                       200,
                       20s);  // above every bound
    const std::string page = metrics.render();
    const std::string bucket = "kelvra_http_request_duration_seconds_bucket{route=\"static\",le=";
    // Buckets are cumulative: the 10 us request is in the first, the 11 us one joins it at
    // 2.5e-05, and the 20 s one appears in +Inf alone.
    EXPECT_EQ(sampleValue(page, bucket + "\"1e-05\"}"), 1);
    EXPECT_EQ(sampleValue(page, bucket + "\"2.5e-05\"}"), 2);
    EXPECT_EQ(sampleValue(page, bucket + "\"10\"}"), 2);
    EXPECT_EQ(sampleValue(page, bucket + "\"+Inf\"}"), 3);
    EXPECT_EQ(sampleValue(page, "kelvra_http_request_duration_seconds_count{route=\"static\"}"), 3);
    // The sum is in seconds: 0.00001 + 0.000011 + 20 = 20.000021. The comparison leaves room for
    // the rounding of the last digits.
    EXPECT_DOUBLE_EQ(
        sampleValue(page, "kelvra_http_request_duration_seconds_sum{route=\"static\"}"), 20.000021);
}

// More label sets than one thread's table holds: the rest are still counted, under "other".
TEST(Metrics, LabelSetsPastTheTableAreCountedAsOther) {
    metrics::Metrics metrics(kPatterns, kListeners);
    metrics::MetricsBlock& block = metrics.local();
    // Each status makes a label set of its own. If the table grows to hold this many, the number
    // must grow too, or nothing overflows and the last check fails.
    constexpr int kStatuses = 1100;
    for (int status = 0; status < kStatuses; ++status) {
        block.countRequest(
            http::ListenerName::http, metrics::Metrics::kNotFoundRoute, 0, status, 1us);
    }
    // Status 200 was counted early in the loop, before the table filled up. A full table must
    // still find it, which gives 2 and not one more under "other".
    block.countRequest(http::ListenerName::http,
                       metrics::Metrics::kNotFoundRoute,
                       0,
                       200,
                       1us);  // a set already held
    const std::string page = metrics.render();
    // The overflow loses nothing: 1100 requests from the loop and one more make 1101.
    EXPECT_EQ(familySum(page, "kelvra_http_requests_total"), kStatuses + 1);
    EXPECT_EQ(sampleValue(page,
                          "kelvra_http_requests_total{listener=\"http\",method=\"GET\",route="
                          "\"notfound\",code=\"200\"}"),
              2);
    EXPECT_GT(sampleValue(page,
                          "kelvra_http_requests_total{listener=\"other\",method=\"other\",route="
                          "\"other\",code=\"other\"}"),
              0);
}

// Every thread counts into its own block while the page is read; the sums are exact once the
// threads are done, and never go down meanwhile.
TEST(Metrics, ThreadsCountApartAndThePageSumsThem) {
    metrics::Metrics metrics(kPatterns, kListeners);
    const uint16_t version = metrics.routeLabel("/kelvra/version/");
    constexpr int kThreads = 8;
    constexpr int kEach = 5000;
    std::atomic<bool> done{false};
    // Renders pages for as long as the workers count. A sum may miss the newest requests, but one
    // lower than the sum before it would mean that a count was lost or read half-written.
    std::thread reader([&] {
        double last = 0;
        while (!done.load()) {
            const double now = familySum(metrics.render(), "kelvra_http_requests_total");
            EXPECT_GE(now, last);
            last = now;
        }
    });
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&] {
            // Has to be called on the worker itself, since the block belongs to the calling
            // thread; fetched outside, one block would be shared by all eight.
            metrics::MetricsBlock& block = metrics.local();
            metrics::WireCounters& wire = block.wire(http::ListenerName::http);
            for (int i = 0; i < kEach; ++i) {
                wire.connectionsAccepted.add();
                wire.requestsStarted.add();
                block.countRequest(http::ListenerName::http, version, 0, 200, 1us);
                block.cacheHits.add();
                wire.bytesSent.add(10);
                wire.requestsFinished.add();
            }
            wire.requestsStarted.add();  // one left in flight per thread
        });
    }
    for (auto& w : workers) w.join();
    // Set only after the workers have been joined, so the reader runs alongside them to the end;
    // it then finishes its round and stops.
    done = true;
    reader.join();

    const std::string page = metrics.render();
    EXPECT_EQ(sampleValue(page,
                          "kelvra_http_requests_total{listener=\"http\",method=\"GET\",route=\"/"
                          "kelvra/version\",code=\"200\"}"),
              kThreads * kEach);
    EXPECT_EQ(sampleValue(page, "kelvra_static_cache_hits_total"), kThreads * kEach);
    EXPECT_EQ(sampleValue(page, "kelvra_http_sent_bytes_total{listener=\"http\"}"),
              10.0 * kThreads * kEach);
    // No connection is ever counted as closed, so all 8 * 5000 accepted ones are still open.
    EXPECT_EQ(sampleValue(page, "kelvra_http_connections_open{listener=\"http\"}"),
              kThreads * kEach);
    // In flight is started minus finished: 5001 - 5000 for each of the 8 threads.
    EXPECT_EQ(sampleValue(page, "kelvra_http_requests_in_flight{listener=\"http\"}"), kThreads);
    EXPECT_EQ(sampleValue(page, "kelvra_http_requests_in_flight{listener=\"admin\"}"), 0);
}

TEST(Metrics, EachRegistryHasItsOwnBlocks) {
    metrics::Metrics first(kPatterns, kListeners);
    metrics::Metrics second(kPatterns, kListeners);
    // One thread switches between two registries and back. Remembering just one block per thread
    // would mix them up; kept apart, the first shows 1 + 1 and the second a single 2.
    first.local().cacheMisses.add();
    second.local().cacheMisses.add(2);
    first.local().cacheMisses.add();
    EXPECT_EQ(sampleValue(first.render(), "kelvra_static_cache_misses_total"), 2);
    EXPECT_EQ(sampleValue(second.render(), "kelvra_static_cache_misses_total"), 2);
}

TEST(Metrics, RefusedRequestsAreCountedByTheirCode) {
    metrics::Metrics metrics(kPatterns, kListeners);
    metrics::WireCounters& admin = metrics.local().wire(http::ListenerName::admin);
    admin.refuse(431);
    admin.refuse(400);
    admin.refuse(400);
    const std::string page = metrics.render();
    const std::string family = "kelvra_http_rejected_requests_total";
    EXPECT_EQ(sampleValue(page, family + "{listener=\"admin\",code=\"400\"}"), 2);
    EXPECT_EQ(sampleValue(page, family + "{listener=\"admin\",code=\"431\"}"), 1);
    // A code that refusals use is listed with 0 before it first occurs, and under each open
    // listener.
    EXPECT_EQ(sampleValue(page, family + "{listener=\"admin\",code=\"505\"}"), 0);
    EXPECT_EQ(sampleValue(page, family + "{listener=\"http\",code=\"400\"}"), 0);
    // sampleValue gives -1 when the page has no such sample: "other" stays away until something is
    // counted under it.
    EXPECT_EQ(sampleValue(page, family + "{listener=\"admin\",code=\"other\"}"), -1);
    admin.refuse(418);  // a code no refusal has: still counted
    EXPECT_EQ(sampleValue(metrics.render(), family + "{listener=\"admin\",code=\"other\"}"), 1);
}

TEST(Metrics, WireFiguresShowOnlyTheListenersThatAreOpen) {
    metrics::Metrics metrics(kPatterns, {http::ListenerName::https, http::ListenerName::admin});
    const std::string page = metrics.render();
    EXPECT_EQ(sampleValue(page, "kelvra_http_connections_open{listener=\"https\"}"), 0);
    EXPECT_EQ(sampleValue(page, "kelvra_http_connections_open{listener=\"admin\"}"), 0);
    // The closing quote is part of the text searched for, so the samples of https don't match.
    EXPECT_EQ(page.find("listener=\"http\""), std::string::npos);
}

TEST(Metrics, GaugesAreReadWhenThePageIs) {
    metrics::Metrics metrics(kPatterns, kListeners);
    double sessions = 3;
    // The callable is kept and run on each render(), and it holds a reference, so sessions must be
    // alive whenever a page is rendered.
    metrics.addGauge("kelvra_sessions_open", "Sessions.", [&] { return sessions; });
    EXPECT_EQ(sampleValue(metrics.render(), "kelvra_sessions_open"), 3);
    sessions = 0;
    EXPECT_EQ(sampleValue(metrics.render(), "kelvra_sessions_open"), 0);
}

// The file cache's gauges take its lock, under which a thread may count its first miss: the
// page must not hold the list of blocks while it reads them.
TEST(Metrics, AGaugeMayWaitForAThreadCountingForTheFirstTime) {
    metrics::Metrics metrics(kPatterns, kListeners);
    metrics.addGauge("kelvra_waits", "Waits for a thread that counts.", [&] {
        // A thread that has not counted yet needs a new block added to the list. If render() held
        // the lock of that list here, the join would wait for the thread and the thread for the
        // lock, and the test would hang.
        std::thread first([&] { metrics.local().cacheMisses.add(); });
        first.join();
        return 1.0;
    });
    EXPECT_EQ(sampleValue(metrics.render(), "kelvra_waits"), 1);
}

TEST(Metrics, ThePageNamesTheVersionAndTheProcess) {
    const std::string page = metrics::Metrics(kPatterns, kListeners).render();
    // KELVRA_VERSION is joined to the text around it by the preprocessor's rules for neighbouring
    // literals, so it must be defined as a string literal.
    EXPECT_EQ(sampleValue(page, "kelvra_build_info{version=\"" KELVRA_VERSION "\"}"), 1);
    // These figures describe the running test process and vary from run to run, so only their
    // ranges are checked.
    EXPECT_GT(sampleValue(page, "process_resident_memory_bytes"), 0);
    EXPECT_GT(sampleValue(page, "process_open_fds"), 0);
    EXPECT_GE(sampleValue(page, "process_threads"), 1);
    EXPECT_GE(sampleValue(page, "process_cpu_seconds_total"), 0);
    const double started = sampleValue(page, "process_start_time_seconds");
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    // The start must be a time since the epoch: at most a day ago, and no more than one second
    // ahead, which leaves room for rounding.
    EXPECT_GT(started, now - 24 * 3600);
    EXPECT_LE(started, now + 1);
}

}  // namespace
