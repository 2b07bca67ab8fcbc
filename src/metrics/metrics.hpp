#pragma once

#include "http/listener_name.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace metrics {

class Exposition;

// A count that one thread raises and any thread reads. The owner adds with a load and a store
// of its own cell, never a read-modify-write that threads share; the relaxed atomics only keep
// the metrics page's concurrent reads race-free (on x86 both are plain moves).
class ThreadCounter {
public:
    void add(uint64_t n = 1) {
        value_.store(value_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
    }

    uint64_t value() const { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<uint64_t> value_{0};
};

std::string_view listenerLabel(http::ListenerName name);

// The statuses the server refuses a request with itself; any other is counted as "other".
inline constexpr std::array<int, 4> kRefusalCodes = {400, 431, 501, 505};

// What the wire counts of one listener's connections, on one thread.
struct WireCounters {
    ThreadCounter bytesReceived;
    ThreadCounter bytesSent;
    ThreadCounter connectionsAccepted;
    ThreadCounter connectionsClosed;
    ThreadCounter requestsStarted;   // heads read
    ThreadCounter requestsFinished;  // of those, answered or given up
    ThreadCounter timeouts;          // waits that ServerTimeOut or HeaderTimeOut gave up
    // HTTP/2: connections that chose it, the streams their clients opened, those refused
    // (past the concurrent streams or after GOAWAY) and those reset by either side.
    ThreadCounter http2Connections;
    ThreadCounter http2Streams;
    ThreadCounter http2StreamsRefused;
    ThreadCounter http2StreamsReset;

    // A request the server answered itself, a head or body it could not take, and closed the
    // connection after.
    void refuse(int status);

    std::array<ThreadCounter, kRefusalCodes.size() + 1> refusals;  // by kRefusalCodes, then others
};

// Upper bounds of the request-duration buckets, in seconds; one more bucket takes the rest.
inline constexpr std::array<double, 19> kDurationBounds = {0.00001,
                                                           0.000025,
                                                           0.00005,
                                                           0.0001,
                                                           0.00025,
                                                           0.0005,
                                                           0.001,
                                                           0.0025,
                                                           0.005,
                                                           0.01,
                                                           0.025,
                                                           0.05,
                                                           0.1,
                                                           0.25,
                                                           0.5,
                                                           1,
                                                           2.5,
                                                           5,
                                                           10};

// One thread's counters, written by that thread alone; on cache lines of its own, so that no
// two threads' writes meet in one.
class alignas(64) MetricsBlock {
public:
    explicit MetricsBlock(size_t routeLabels);

    // One request dispatch answered: the listener it came in on, its route and method labels
    // (Metrics gives them), its status and the time dispatch took.
    void countRequest(http::ListenerName listener,
                      uint16_t route,
                      uint8_t method,
                      int status,
                      std::chrono::steady_clock::duration elapsed);

    WireCounters& wire(http::ListenerName name) { return wire_[size_t(name)]; }

    const WireCounters& wire(http::ListenerName name) const { return wire_[size_t(name)]; }

    ThreadCounter cacheHits;
    ThreadCounter cacheMisses;
    ThreadCounter cacheEvictions;

private:
    friend class Metrics;

    // Requests by label set: an open-addressed table whose cells only this thread fills. A key
    // is published after its count, so a reader that sees the key sees a count too.
    static constexpr size_t kRequestCells = 1024;

    struct RequestCell {
        std::atomic<uint64_t> key{0};  // 0: free
        ThreadCounter count;
    };

    struct Durations {
        std::array<ThreadCounter, kDurationBounds.size() + 1> buckets;
        ThreadCounter nanoseconds;
    };

    std::unique_ptr<RequestCell[]> requests_;
    ThreadCounter unlabelled_;                // requests met with the table full
    std::unique_ptr<Durations[]> durations_;  // by route label
    size_t routeLabels_;
    std::array<WireCounters, http::kListenerNames> wire_;
};

// The service's metrics: a block of counters per thread, summed when the page is rendered, and
// gauges read then. Made before serving; with the monitoring listener off there is none.
class Metrics {
public:
    static constexpr uint16_t kStaticRoute = 0;    // a static directory answered
    static constexpr uint16_t kNotFoundRoute = 1;  // neither a static directory nor a route row

    // The route labels: "static", "notfound", then each distinct pattern in the order given,
    // spelled as the path it matches: a namespace root's "/kelvra/version/" is "/kelvra/version".
    // The wire's figures are shown for the listeners given, those that are open.
    Metrics(std::span<const std::string> routePatterns, std::vector<http::ListenerName> listeners);
    ~Metrics();
    Metrics(const Metrics&) = delete;
    Metrics& operator=(const Metrics&) = delete;

    // The label of a registered pattern; kNotFoundRoute for any other text.
    uint16_t routeLabel(std::string_view pattern) const;

    // One of the sixteen recognised methods, or "other": the label set stays bounded.
    static uint8_t methodLabel(std::string_view method);

    // The calling thread's block: made on its first call, which alone takes a lock.
    MetricsBlock& local();

    // A value read whenever the page is rendered. Before serving only.
    void addGauge(std::string name, std::string help, std::function<double()> read);

    // The page in the text exposition format 0.0.4.
    std::string render() const;

private:
    struct Gauge {
        std::string name;
        std::string help;
        std::function<double()> read;
    };

    struct TextHash {
        using is_transparent = void;

        size_t operator()(std::string_view text) const {
            return std::hash<std::string_view>{}(text);
        }
    };

    using Blocks = std::vector<const MetricsBlock*>;

    // The blocks made so far. Blocks are never removed, so the list is read under the lock
    // and the counters without it: a gauge read meanwhile may take a lock of its own (the file
    // cache's) under which a thread registers its first block.
    Blocks blocks() const;
    void renderRequests(Exposition& out, const Blocks& blocks) const;
    void renderWire(Exposition& out, const Blocks& blocks) const;

    const uint64_t serial_;  // tells this registry from any other one a thread has used
    std::vector<std::string> routes_;
    const std::vector<http::ListenerName> listeners_;
    std::unordered_map<std::string, uint16_t, TextHash, std::equal_to<>> routeIndex_;
    std::vector<Gauge> gauges_;

    mutable std::mutex blocksMutex_;  // the list, not the counters
    std::vector<std::unique_ptr<MetricsBlock>> blocks_;
};

}  // namespace metrics
