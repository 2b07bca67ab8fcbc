/*
 * Builds the large response bodies for load tests and measures a service before and after the
 * load. A test makes its options with withSwagger(), starts the service, takes a baseline with
 * settle(), applies its load and ends with expectRecovered(), which compares against that
 * baseline. settle() needs a service that already listens, because it connects to its port.
 */
#include "support/load.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <utility>

namespace e2e {

using namespace std::chrono_literals;

namespace {

constexpr long kMemorySlackKiB = 16 * 1024;

// The most a socket's send buffer may grow to on this machine.
size_t largestSendBuffer() {
    std::ifstream in("/proc/sys/net/ipv4/tcp_wmem");
    size_t least = 0, initial = 0, most = 0;
    in >> least >> initial >> most;
    // 4 MiB is the floor, and also the answer when the file cannot be read and `most` stays 0.
    return std::max<size_t>(most, 4 << 20);
}

}  // namespace

const std::string& largeFile() {
    // Built once, on the first call. With a 4 MiB buffer this is 2 * 4194304 + 102400 = 8491008
    // bytes.
    static const std::string file(2 * largestSendBuffer() + kCacheLimit, 'L');
    return file;
}

const std::string& cachedFile() {
    static const std::string file(kCacheLimit, 'C');
    return file;
}

Baseline settle(Service& service) {
    // Eight hardware threads give 18 connections. hardware_concurrency() may return 0, which
    // counts as 1.
    const int count = 2 * int(std::max(1u, std::thread::hardware_concurrency())) + 2;
    {
        std::vector<std::unique_ptr<Connection>> clients;
        for (int i = 0; i < count; ++i) {
            clients.push_back(std::make_unique<Connection>(service.port()));
        }
        for (auto& c : clients) c->send(requestText("GET", "/kelvra/version"));
        for (auto& c : clients) EXPECT_EQ(c->read().status, 200);
    }
    service.get("/swagger/cached.bin");
    // The clients closed at the end of the block above; the pause lets the service close its ends
    // before they are counted.
    std::this_thread::sleep_for(200ms);
    return {service.openDescriptors(), service.residentKiB()};
}

void expectRecovered(Service& service, const Baseline& baseline) {
    ASSERT_TRUE(service.running()) << service.err();
    EXPECT_EQ(service.get("/kelvra/version").status, 200);
    EXPECT_LE(service.waitForDescriptorsAtMost(baseline.descriptors), baseline.descriptors);
    if (kMemoryIsMeasurable) {
        EXPECT_LE(service.residentKiB(), baseline.residentKiB + kMemorySlackKiB)
            << "baseline " << baseline.residentKiB << " KiB";
    }
}

std::unique_ptr<Connection> narrowConnection(int port) {
    return std::make_unique<Connection>(port, 4096);
}

Options measured(std::string conf) {
    Options options;
    options.conf = std::move(conf);
    // In bytes, so buffers of 128 KiB and more are mapped on their own.
    options.env["GLIBC_TUNABLES"] = "glibc.malloc.mmap_threshold=131072";
    return options;
}

Options withSwagger(std::string conf) {
    Options options = measured(std::move(conf));
    options.files["swagger/index.html"] = "<p>docs</p>";
    options.files["swagger/large.bin"] = largeFile();
    options.files["swagger/cached.bin"] = cachedFile();
    return options;
}

}  // namespace e2e
