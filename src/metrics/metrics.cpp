/*
 * Counts requests and connection events in blocks, one per serving thread, and adds the blocks up
 * when a page is rendered. A thread fetches its block with local() and counts there without a
 * lock; blocksMutex_ guards the list of blocks alone. Request counts sit in a fixed hash table
 * whose 64-bit key packs listener, route, method and status, and render unpacks the key into
 * labels again. Route and method labels are small indexes, looked up through routeLabel and
 * methodLabel before countRequest is called.
 */
#include "metrics/metrics.hpp"

#include "http/methods.hpp"
#include "logging/dropped_lines.hpp"
#include "metrics/exposition.hpp"
#include "metrics/process_metrics.hpp"

#include <algorithm>
#include <map>

namespace metrics {

namespace {

// One past the last recognised method, which is also what methodLabel returns for a method it does
// not find.
constexpr uint8_t kOtherMethod = uint8_t(http::kRecognisedMethods.size());
// Set in every key, so that a key is never 0 even when all its fields are: 0 marks a free cell.
constexpr uint64_t kUsedKey = uint64_t(1) << 63;

// The status takes bits 0 to 15, the method starts at bit 16, the route at 32 and the listener at
// 48; renderRequests takes them apart by the same shifts. The clamp keeps a status inside its
// field: a negative one, widened to 64 bits, would overwrite all the others.
uint64_t requestKey(http::ListenerName listener, uint16_t route, uint8_t method, int status) {
    return kUsedKey | uint64_t(listener) << 48 | uint64_t(route) << 32 | uint64_t(method) << 16 |
           uint64_t(std::clamp(status, 0, 0xffff));
}

// A namespace root's pattern ends in "/", the path it matches need not: the label reads as the
// routes are listed.
std::string_view routeLabelText(std::string_view pattern) {
    // "/api/" becomes "/api", while the bare "/" stays, as it would otherwise leave an empty
    // label.
    if (pattern.size() > 1 && pattern.ends_with('/')) pattern.remove_suffix(1);
    return pattern;
}

// The bounds in whole nanoseconds, so that placing a duration takes integer compares only.
constexpr auto kDurationBoundsNs = [] {
    std::array<int64_t, kDurationBounds.size()> ns{};
    // Adding 0.5 rounds to the nearest nanosecond, since the cast alone would cut a product that
    // falls just short of a whole number.
    for (size_t i = 0; i < ns.size(); ++i) ns[i] = int64_t(kDurationBounds[i] * 1e9 + 0.5);
    return ns;
}();

// Gives the first bucket whose bound is not below the duration, so the bounds must ascend. A
// duration equal to a bound belongs to that bucket, as le means less or equal; one above every
// bound gets the index after the last, the +Inf bucket.
size_t bucketOf(int64_t nanoseconds) {
    size_t i = 0;
    while (i < kDurationBoundsNs.size() && nanoseconds > kDurationBoundsNs[i]) ++i;
    return i;
}

// Starts at 1 because 0 in a thread's cache means that it has no block yet.
std::atomic<uint64_t> nextSerial{1};

}  // namespace

std::string_view listenerLabel(http::ListenerName name) {
    switch (name) {
        case http::ListenerName::http:
            return "http";
        case http::ListenerName::https:
            return "https";
        case http::ListenerName::admin:
            return "admin";
    }
    // Reached by a value outside the enumerators, which a cast from a number can produce.
    return "unknown";
}

void WireCounters::refuse(int status) {
    const auto* code = std::find(kRefusalCodes.begin(), kRefusalCodes.end(), status);
    // For a status not in the list, find gives the end, and the index is then the extra slot after
    // the listed codes, which renderWire shows as "other".
    refusals[size_t(code - kRefusalCodes.begin())].add();
}

// Each route label gets its own set of duration buckets; routeLabels_ keeps their number for the
// range check in countRequest.
MetricsBlock::MetricsBlock(size_t routeLabels)
    : requests_(std::make_unique<RequestCell[]>(kRequestCells)),
      durations_(std::make_unique<Durations[]>(routeLabels)),
      routeLabels_(routeLabels) {}

// Finds the request's cell by open addressing, or claims a free one, then records the duration
// under the route. Cells are claimed by a plain store with no compare-and-swap, so a block may
// have one writing thread only; a render may read it meanwhile.
void MetricsBlock::countRequest(http::ListenerName listener,
                                uint16_t route,
                                uint8_t method,
                                int status,
                                std::chrono::steady_clock::duration elapsed) {
    const uint64_t key = requestKey(listener, route, method, status);
    // The multiplication spreads the key's bits upwards and the shift keeps the top ten, a number
    // from 0 to 1023, which the remainder brings into the table.
    size_t i = size_t((key * 0x9e3779b97f4a7c15ull) >> 54) % kRequestCells;
    bool counted = false;
    // Probes cell after cell, wrapping at the end, and visits each at most once. Keys are never
    // removed, so the first free cell proves that the key is not in the table.
    for (size_t probes = 0; probes < kRequestCells; ++probes, i = (i + 1) % kRequestCells) {
        RequestCell& cell = requests_[i];
        const uint64_t found = cell.key.load(std::memory_order_relaxed);
        if (found == key) {
            cell.count.add();
            counted = true;
            break;
        }
        if (found == 0) {
            // The count goes in before the key is published: a render that loads this key with
            // acquire then sees at least this first request, never a labelled zero.
            cell.count.add();
            cell.key.store(key, std::memory_order_release);
            counted = true;
            break;
        }
    }
    // With the table full of other keys the request still counts, without its labels, so the total
    // over all samples stays right.
    if (!counted) unlabelled_.add();

    // A route index out of range has been counted above, but has no duration buckets to go into.
    if (route >= routeLabels_) return;
    Durations& durations = durations_[route];
    // A negative duration would turn into a huge number in the unsigned sum, so it counts as 0.
    const int64_t nanoseconds =
        std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
    durations.buckets[bucketOf(nanoseconds)].add();
    durations.nanoseconds.add(uint64_t(nanoseconds));
}

// The two fixed labels take the indexes 0 and 1, and those of the patterns follow in the order
// given.
Metrics::Metrics(std::span<const std::string> routePatterns,
                 std::vector<http::ListenerName> listeners)
    : serial_(nextSerial.fetch_add(1, std::memory_order_relaxed)),
      routes_{"static", "notfound"},
      listeners_(std::move(listeners)) {
    for (const std::string& pattern : routePatterns) {
        if (routeIndex_.contains(pattern)) continue;
        const std::string_view text = routeLabelText(pattern);
        // "/a/" and "/a" share a label, or the page would show one label set twice.
        const auto same = std::find(routes_.begin(), routes_.end(), text);
        // When the label is new, the distance to the end is the index it is about to get, so it
        // must be taken before routes_ grows, which also invalidates the iterator. With "/a/" and
        // then "/a" as the first patterns, both map to 2.
        routeIndex_.emplace(pattern, uint16_t(same - routes_.begin()));
        if (same == routes_.end()) routes_.emplace_back(text);
    }
}

Metrics::~Metrics() = default;

// Expects the pattern as it was registered, with any trailing slash; an unknown one counts as not
// found.
uint16_t Metrics::routeLabel(std::string_view pattern) const {
    const auto it = routeIndex_.find(pattern);
    return it == routeIndex_.end() ? kNotFoundRoute : it->second;
}

uint8_t Metrics::methodLabel(std::string_view method) {
    const auto it =
        std::find(http::kRecognisedMethods.begin(), http::kRecognisedMethods.end(), method);
    return uint8_t(it - http::kRecognisedMethods.begin());
}

// Returns the calling thread's block, taking the lock only when the thread's cache belongs to
// another registry or is empty. The registry owns the block, so the counts of a thread that has
// ended stay in the totals.
MetricsBlock& Metrics::local() {
    struct Cached {
        uint64_t registry = 0;
        MetricsBlock* block = nullptr;
    };

    thread_local Cached cached;
    // Serials are not reused, unlike addresses: a registry built where a destroyed one lay cannot
    // match a stale cache and hand out a dangling block.
    if (cached.registry == serial_) return *cached.block;
    std::lock_guard lock(blocksMutex_);
    // The block is sized by the labels the constructor collected; renderRequests reads durations
    // for each of them, so routes_ must not grow afterwards.
    blocks_.push_back(std::make_unique<MetricsBlock>(routes_.size()));
    cached = {serial_, blocks_.back().get()};
    return *cached.block;
}

// No lock guards gauges_, so gauges must be added before another thread can render. The function
// is called anew for each page, on the rendering thread.
void Metrics::addGauge(std::string name, std::string help, std::function<double()> read) {
    gauges_.push_back({std::move(name), std::move(help), std::move(read)});
}

std::string Metrics::render() const {
    std::string page;
    Exposition out(page);
    out.family("kelvra_build_info", "gauge", "The version of this build; the value is always 1.");
    const Label version[] = {{"version", KELVRA_VERSION}};
    // The cast picks the integer overload; a plain 1 would be ambiguous between uint64_t and
    // double.
    out.sample("kelvra_build_info", version, uint64_t(1));

    // One list of blocks serves the whole page; a thread that gets its block after this shows up
    // on the next page. Counting goes on meanwhile, so figures on one page may be moments apart.
    const Blocks counted = blocks();
    renderRequests(out, counted);
    renderWire(out, counted);

    // Sums one counter, named by a pointer to member, over the blocks, and writes it as a family
    // with a single unlabelled sample.
    auto counter = [&](std::string_view name, std::string_view help, auto field) {
        uint64_t sum = 0;
        for (const MetricsBlock* block : counted) sum += (block->*field).value();
        out.family(name, "counter", help);
        out.sample(name, {}, sum);
    };
    counter("kelvra_static_cache_hits_total",
            "Static files answered from the file cache.",
            &MetricsBlock::cacheHits);
    counter("kelvra_static_cache_misses_total",
            "Static files read into the file cache because it held no current copy.",
            &MetricsBlock::cacheMisses);
    counter("kelvra_static_cache_evictions_total",
            "Entries the full file cache dropped, least recently used first.",
            &MetricsBlock::cacheEvictions);

    out.family("kelvra_log_lines_dropped_total",
               "counter",
               "Log lines an output dropped whole for want of room (a full disk, a console nobody "
               "reads), by output.");
    for (const auto& [output, count] : logging::DroppedLines::counts()) {
        const Label labels[] = {{"output", output}};
        out.sample("kelvra_log_lines_dropped_total", labels, count);
    }

    for (const Gauge& gauge : gauges_) {
        out.family(gauge.name, "gauge", gauge.help);
        out.sample(gauge.name, {}, gauge.read());
    }
    writeProcessMetrics(out);
    return page;
}

// Copies the pointers so that the page is built without the lock and a thread asking for its first
// block need not wait for it. They stay valid when blocks_ grows, as only the owning pointers
// move.
Metrics::Blocks Metrics::blocks() const {
    std::lock_guard lock(blocksMutex_);
    Blocks list;
    for (const auto& block : blocks_) list.push_back(block.get());
    return list;
}

void Metrics::renderRequests(Exposition& out, const Blocks& blocks) const {
    std::map<uint64_t, uint64_t> requests;  // by key: ordered, so the page reads the same way
    uint64_t unlabelled = 0;
    for (const MetricsBlock* block : blocks) {
        for (size_t i = 0; i < MetricsBlock::kRequestCells; ++i) {
            const MetricsBlock::RequestCell& cell = block->requests_[i];
            const uint64_t key = cell.key.load(std::memory_order_acquire);
            // Merges the threads: 3 requests in one block and 4 in another under the same key give
            // one sample of 7.
            if (key != 0) requests[key] += cell.count.value();
        }
        unlabelled += block->unlabelled_.value();
    }
    out.family("kelvra_http_requests_total",
               "counter",
               "Requests dispatch answered, by listener, method, route pattern and status code.");
    for (const auto& [key, count] : requests) {
        // The narrowing casts cut out the fields; this one also drops the marker in bit 63, which
        // the shift leaves at bit 15.
        const auto listener = http::ListenerName(uint8_t(key >> 48));
        const auto route = uint16_t(key >> 32);
        const auto method = uint8_t(key >> 16);
        const std::string code = std::to_string(key & 0xffff);
        const Label labels[] = {
            {"listener", listenerLabel(listener)},
            {"method", method < kOtherMethod ? http::kRecognisedMethods[method] : "other"},
            {"route", route < routes_.size() ? std::string_view(routes_[route]) : "other"},
            {"code", code}};
        out.sample("kelvra_http_requests_total", labels, count);
    }
    if (unlabelled > 0) {
        const Label labels[] = {
            {"listener", "other"}, {"method", "other"}, {"route", "other"}, {"code", "other"}};
        out.sample("kelvra_http_requests_total", labels, unlabelled);
    }

    out.family("kelvra_http_request_duration_seconds",
               "histogram",
               "Time from dispatch taking a request to its answer being complete, by route "
               "pattern.");
    // Each route label gets a histogram, all zeros before its first request, so its series exists
    // from the start.
    for (size_t route = 0; route < routes_.size(); ++route) {
        std::array<uint64_t, kDurationBounds.size() + 1> counts{};
        uint64_t nanoseconds = 0;
        for (const MetricsBlock* block : blocks) {
            const MetricsBlock::Durations& durations = block->durations_[route];
            for (size_t i = 0; i < counts.size(); ++i) counts[i] += durations.buckets[i].value();
            nanoseconds += durations.nanoseconds.value();
        }
        const Label labels[] = {{"route", routes_[route]}};
        // The histogram's count comes from the buckets alone, so it agrees with the +Inf line even
        // while requests are being counted. The sum goes from nanoseconds to seconds: 1500000000
        // becomes 1.5.
        out.histogram("kelvra_http_request_duration_seconds",
                      labels,
                      kDurationBounds,
                      counts,
                      double(nanoseconds) / 1e9);
    }
}

void Metrics::renderWire(Exposition& out, const Blocks& blocks) const {
    using Field = ThreadCounter WireCounters::*;
    auto sum = [&](http::ListenerName listener, Field field) {
        uint64_t total = 0;
        for (const MetricsBlock* block : blocks) total += (block->wire(listener).*field).value();
        return total;
    };
    // Writes a sample for each of the registry's listeners, at zero too.
    auto perListener = [&](std::string_view name, std::string_view help, Field field) {
        out.family(name, "counter", help);
        for (http::ListenerName listener : listeners_) {
            const Label labels[] = {{"listener", listenerLabel(listener)}};
            out.sample(name, labels, sum(listener, field));
        }
    };
    // What is open: ends are read before starts, so a start counted meanwhile can only raise
    // the difference, never take it below zero.
    auto open = [&](std::string_view name, std::string_view help, Field starts, Field ends) {
        out.family(name, "gauge", help);
        for (http::ListenerName listener : listeners_) {
            const uint64_t ended = sum(listener, ends);
            const uint64_t started = sum(listener, starts);
            const Label labels[] = {{"listener", listenerLabel(listener)}};
            // The subtraction is unsigned: were the starts fewer, it would wrap to an enormous
            // number, so the gauge shows 0 then.
            out.sample(name, labels, started > ended ? started - ended : 0);
        }
    };
    perListener("kelvra_http_received_bytes_total",
                "Bytes read from connections.",
                &WireCounters::bytesReceived);
    perListener(
        "kelvra_http_sent_bytes_total", "Bytes written to connections.", &WireCounters::bytesSent);
    perListener("kelvra_http_connections_accepted_total",
                "Connections accepted.",
                &WireCounters::connectionsAccepted);
    perListener("kelvra_http_connections_closed_total",
                "Connections closed.",
                &WireCounters::connectionsClosed);
    open("kelvra_http_connections_open",
         "Connections open now.",
         &WireCounters::connectionsAccepted,
         &WireCounters::connectionsClosed);
    open("kelvra_http_requests_in_flight",
         "Requests whose head was read and whose answer is not yet written.",
         &WireCounters::requestsStarted,
         &WireCounters::requestsFinished);
    perListener("kelvra_http_timeouts_total",
                "Waits given up after ServerTimeOut or HeaderTimeOut; an idle close is none.",
                &WireCounters::timeouts);
    perListener("kelvra_http2_connections_total",
                "Connections that speak HTTP/2.",
                &WireCounters::http2Connections);
    perListener("kelvra_http2_streams_total",
                "HTTP/2 streams the clients opened.",
                &WireCounters::http2Streams);
    perListener("kelvra_http2_refused_streams_total",
                "HTTP/2 streams refused: past the concurrent streams, or after GOAWAY.",
                &WireCounters::http2StreamsRefused);
    perListener("kelvra_http2_reset_streams_total",
                "HTTP/2 streams reset before their answer ended, by the client or the server.",
                &WireCounters::http2StreamsReset);

    out.family("kelvra_http_rejected_requests_total",
               "counter",
               "Requests the server answered itself, a head or body it could not take, and "
               "closed the connection after, by status code.");
    for (http::ListenerName listener : listeners_) {
        // Runs one past the listed codes, to the slot where refuse counts the others.
        for (size_t i = 0; i <= kRefusalCodes.size(); ++i) {
            uint64_t count = 0;
            for (const MetricsBlock* block : blocks)
                count += block->wire(listener).refusals[i].value();
            const bool other = i == kRefusalCodes.size();
            // Listed codes appear even at zero; "other" appears only once something was counted
            // there.
            if (other && count == 0) continue;
            const std::string code = other ? "other" : std::to_string(kRefusalCodes[i]);
            const Label labels[] = {{"listener", listenerLabel(listener)}, {"code", code}};
            out.sample("kelvra_http_rejected_requests_total", labels, count);
        }
    }
}

}  // namespace metrics
