#pragma once

// What the load and fault tests share: a service that is measured before and after, clients run
// in parallel, and the files served under load. After each test the process must be alive,
// answer, and give back the descriptors (and, roughly, the memory) it took.
#include "support/server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// AddressSanitizer keeps freed memory in quarantine, and both sanitizers bring their own
// allocator and shadow memory: resident size says nothing there.
constexpr bool kMemoryIsMeasurable = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kMemoryIsMeasurable = false;
#else
constexpr bool kMemoryIsMeasurable = true;
#endif
#else
constexpr bool kMemoryIsMeasurable = true;
#endif

constexpr size_t kCacheLimit = 102400;  // the default StaticCacheFileSize

// swagger/large.bin: above the cache limit, so served from disk with sendfile on every
// request, and larger than twice what a send buffer holds: the kernel cannot take the whole
// answer off the service's hands, so a client that stops reading stalls the service's writes.
const std::string& largeFile();
// swagger/cached.bin: within the cache limit, served from memory with one gathered write.
const std::string& cachedFile();

struct Baseline {
    int descriptors = 0;
    long residentKiB = 0;
};

// What the idle process holds once every I/O thread has served a connection (each thread's
// event loop opens its descriptors with its first connection, and connections are handed to
// the threads in turn) and the cached file is in the cache (a larger entry keeps a memory
// file open).
Baseline settle(Service& service);

// Alive, answering, its descriptors back to the baseline (closing may take a moment) and its
// memory near it.
void expectRecovered(Service& service, const Baseline& baseline);

// A connection whose receive buffer is one page, so a large answer cannot be buffered whole
// on the client's side and the server is still sending when the client leaves.
std::unique_ptr<Connection> narrowConnection(int port);

// Options for a service whose memory is measured. A fixed allocation threshold keeps large
// buffers out of the heap: freed, they go back to the system at once, so resident size
// follows what the service holds rather than what the allocator keeps for reuse.
Options measured(std::string conf = "");

// measured(), with swagger/index.html, swagger/large.bin and swagger/cached.bin.
Options withSwagger(std::string conf = "");

// Runs `work(i)` for i in [0, count) on `threads` threads; a failure to connect fails the test.
template <class Work>
void inParallel(int count, int threads, Work work) {
    std::atomic<int> next{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            for (int i; (i = next++) < count;) {
                try {
                    work(i);
                } catch (const std::exception&) {
                    ++failures;
                }
            }
        });
    }
    for (auto& t : pool) t.join();
    EXPECT_EQ(failures.load(), 0) << "connections refused";
}

// One service with withSwagger() for a table of faults, settled once; each case checks that it
// recovered.
class SharedService : public testing::Test {
protected:
    static void SetUpTestSuite() {
        service_ = new Service(withSwagger());
        service_->start();
        baseline_ = settle(*service_);
    }

    static void TearDownTestSuite() {
        delete service_;
        service_ = nullptr;
    }

    static inline Service* service_ = nullptr;
    static inline Baseline baseline_;
};

}  // namespace e2e
