#include "runtime/event_loop.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using runtime::EventLoop;
using runtime::Task;
using Clock = EventLoop::Clock;

// Both ends non-blocking, as the server's sockets are; `a` is the one the loop watches.
struct SocketPair {
    int a = -1, b = -1;

    SocketPair() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) {
            ADD_FAILURE() << "socketpair: errno " << errno;
            return;
        }
        a = fds[0];
        b = fds[1];
    }

    ~SocketPair() {
        if (a >= 0) ::close(a);
        closePeer();
    }

    SocketPair(const SocketPair&) = delete;
    SocketPair& operator=(const SocketPair&) = delete;

    void closePeer() {
        if (b >= 0) ::close(std::exchange(b, -1));
    }
};

void sendWhole(int fd, const std::string& bytes) {
    EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
}

// Reads as a connection does: it tries first and waits only after the watch said EAGAIN. Empty
// at the peer's end, nullopt when the wait gave up.
Task<std::optional<std::string>> readSome(EventLoop::Watch& watch, Clock::time_point until) {
    for (;;) {
        char buffer[256];
        const ssize_t n = watch.recv(buffer, sizeof buffer);
        if (n >= 0) co_return std::string(buffer, size_t(n));
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            ADD_FAILURE() << "recv: errno " << errno;
            co_return std::nullopt;
        }
        if (!co_await watch.readReady(until)) co_return std::nullopt;
    }
}

// However the task ends, the loop stops after it, so a broken wait fails the test instead of
// hanging it.
Task<void> stopAfter(EventLoop& loop, Task<void> task) {
    try {
        co_await task;
    } catch (const std::exception& e) {
        ADD_FAILURE() << "task threw: " << e.what();
    }
    loop.stop();
}

void spawnStopping(EventLoop& loop, Task<void> task) {
    loop.spawn(stopAfter(loop, std::move(task)));
}

TEST(EventLoop, RunsPostedWorkOnItsThreadInOrderUntilStopped) {
    EventLoop loop;
    constexpr int kPosts = 200;
    std::vector<int> order;  // touched only by the loop's thread until it is joined
    std::vector<std::thread::id> ranOn;
    std::promise<void> allRan;
    auto allRanFuture = allRan.get_future();
    std::thread runner([&] { loop.run(); });
    const std::thread::id loopThread = runner.get_id();
    for (int i = 0; i < kPosts; ++i) {
        loop.post([&, i] {
            order.push_back(i);
            ranOn.push_back(std::this_thread::get_id());
            if (i == kPosts - 1) allRan.set_value();
        });
    }
    const bool ran = allRanFuture.wait_for(10s) == std::future_status::ready;
    loop.stop();
    runner.join();

    ASSERT_TRUE(ran) << "posted work did not run";
    std::vector<int> want(kPosts);
    for (int i = 0; i < kPosts; ++i) want[size_t(i)] = i;
    EXPECT_EQ(order, want);
    EXPECT_EQ(ranOn, std::vector<std::thread::id>(kPosts, loopThread));
}

// The server stops its loops while their threads may not have reached run() yet.
TEST(EventLoop, KeepsAStopThatCameBeforeRun) {
    EventLoop loop;
    loop.stop();
    loop.run();
}

struct ReadWaits {
    std::optional<std::string> data, again;
    bool timedOut = false, cancelled = false;
    bool timedOutAtDeadline = false, cancelledBeforeDeadline = false;
};

Task<void> readWaits(EventLoop& loop, EventLoop::Watch& watch, int peer, ReadWaits& out) {
    out.data = co_await readSome(watch, Clock::now() + 10s);

    auto until = Clock::now() + 30ms;
    out.timedOut = !co_await watch.readReady(until);
    out.timedOutAtDeadline = Clock::now() >= until;

    loop.post([&watch] { watch.cancel(); });
    until = Clock::now() + 10s;
    out.cancelled = !co_await watch.readReady(until);
    out.cancelledBeforeDeadline = Clock::now() < until;

    // The watch still works after waits that gave up.
    loop.post([peer] { sendWhole(peer, "again"); });
    out.again = co_await readSome(watch, Clock::now() + 10s);
}

TEST(EventLoopWatch, ReadWaitEndsOnDataDeadlineOrCancel) {
    SocketPair sockets;
    EventLoop loop;
    EventLoop::Watch watch(loop, sockets.a);
    ReadWaits waits;
    spawnStopping(loop, readWaits(loop, watch, sockets.b, waits));
    // The task is now waiting: it found nothing to read.
    std::thread writer([&] { sendWhole(sockets.b, "ping"); });
    loop.run();
    writer.join();

    EXPECT_EQ(waits.data, "ping");
    EXPECT_TRUE(waits.timedOut);
    EXPECT_TRUE(waits.timedOutAtDeadline);
    EXPECT_TRUE(waits.cancelled);
    EXPECT_TRUE(waits.cancelledBeforeDeadline);
    EXPECT_EQ(waits.again, "again");
}

Task<void> writeUntilFullThenOnce(
    EventLoop& loop, EventLoop::Watch& watch, int peer, bool& resumed, bool& wroteAfter) {
    const std::string chunk(64 * 1024, 'x');
    while (watch.send(chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
    }
    EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << "send: errno " << errno;
    loop.post([peer] {
        char buffer[64 * 1024];
        while (::recv(peer, buffer, sizeof buffer, 0) > 0) {
        }
    });
    resumed = co_await watch.writeReady(Clock::now() + 10s);
    wroteAfter = watch.send(chunk.data(), 1, MSG_NOSIGNAL) == 1;
}

TEST(EventLoopWatch, WriteWaitEndsWhenThePeerDrains) {
    SocketPair sockets;
    EventLoop loop;
    EventLoop::Watch watch(loop, sockets.a);
    bool resumed = false, wroteAfter = false;
    spawnStopping(loop, writeUntilFullThenOnce(loop, watch, sockets.b, resumed, wroteAfter));
    loop.run();

    EXPECT_TRUE(resumed);
    EXPECT_TRUE(wroteAfter);
}

// A connection reads while a write of its own waits: the read waiter resumes on the peer's
// bytes with the write waiter still suspended, which resumes once the peer drains.
struct BothWaits {
    std::vector<std::string> order;
    std::optional<std::string> read;
    bool writeResumed = false;
};

Task<void> readWhileWriteWaits(EventLoop::Watch& watch, BothWaits& out) {
    out.read = co_await readSome(watch, Clock::now() + 10s);
    out.order.push_back("read");
}

Task<void> writeWaitingForRoom(EventLoop& loop, EventLoop::Watch& watch, int peer, BothWaits& out) {
    const std::string chunk(64 * 1024, 'x');
    while (watch.send(chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
    }
    loop.spawn(readWhileWriteWaits(watch, out));
    // The reader waits now; the peer's bytes come first, its drain after.
    loop.post([peer] { sendWhole(peer, "ping"); });
    loop.post([&loop, peer] {
        loop.post([peer] {
            char buffer[64 * 1024];
            while (::recv(peer, buffer, sizeof buffer, 0) > 0) {
            }
        });
    });
    out.writeResumed = co_await watch.writeReady(Clock::now() + 10s);
    out.order.push_back("write");
}

TEST(EventLoopWatch, AReadWaiterAndAWriteWaiterWaitAtOnce) {
    SocketPair sockets;
    EventLoop loop;
    EventLoop::Watch watch(loop, sockets.a);
    BothWaits out;
    spawnStopping(loop, writeWaitingForRoom(loop, watch, sockets.b, out));
    loop.run();

    EXPECT_EQ(out.read, "ping");
    EXPECT_TRUE(out.writeResumed);
    EXPECT_EQ(out.order, (std::vector<std::string>{"read", "write"}));
}

// One task waiting for either direction resumes once on whichever comes, and leaves both
// slots, so a cancel afterwards or the watch's end finds nothing to resume.
Task<void> waitEither(EventLoop::Watch& watch, int peer, std::vector<bool>& results) {
    const std::string chunk(64 * 1024, 'x');
    while (watch.send(chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
    }
    char buffer[16];
    EXPECT_LT(watch.recv(buffer, sizeof buffer), 0);
    sendWhole(peer, "x");
    results.push_back(co_await watch.eitherReady(Clock::now() + 10s));
    EXPECT_EQ(watch.recv(buffer, sizeof buffer), 1);
    EXPECT_LT(watch.recv(buffer, sizeof buffer), 0);
    // Neither direction ready: the deadline ends it.
    results.push_back(co_await watch.eitherReady(Clock::now() + 20ms));
    watch.loop().post([&watch] { watch.cancel(); });
    results.push_back(co_await watch.eitherReady(Clock::now() + 10s));
}

TEST(EventLoopWatch, AWaitForEitherDirectionEndsOnceOnDataDeadlineOrCancel) {
    SocketPair sockets;
    EventLoop loop;
    EventLoop::Watch watch(loop, sockets.a);
    std::vector<bool> results;
    spawnStopping(loop, waitEither(watch, sockets.b, results));
    loop.run();

    EXPECT_EQ(results, (std::vector<bool>{true, false, false}));
}

struct ReadSteps {
    ssize_t dry = 0, beforeEdge = 0, afterEdge = 0, afterShortRead = 0;
    bool ready = false;
    std::optional<std::string> last;
};

Task<void> readAroundEdges(EventLoop::Watch& watch, int peer, ReadSteps& out) {
    char buffer[16];
    out.dry = watch.recv(buffer, sizeof buffer);
    sendWhole(peer, "x");
    // The bytes are there, but the poller has not said so yet: no call is made for them.
    out.beforeEdge = watch.recv(buffer, sizeof buffer);
    out.ready = co_await watch.readReady(Clock::now() + 10s);
    out.afterEdge = watch.recv(buffer, sizeof buffer);
    // That read was short: the socket ran dry, so the next bytes wait for their own edge.
    sendWhole(peer, "y");
    out.afterShortRead = watch.recv(buffer, sizeof buffer);
    out.last = co_await readSome(watch, Clock::now() + 10s);
}

// A connection waiting for its next request costs no failed read: after a read found the
// socket dry, the watch reads again only once the poller has seen new bytes.
TEST(EventLoopWatch, ReadsOnlyAfterTheEdgeThatFollowsADryRead) {
    SocketPair sockets;
    EventLoop loop;
    EventLoop::Watch watch(loop, sockets.a);
    ReadSteps steps;
    spawnStopping(loop, readAroundEdges(watch, sockets.b, steps));
    loop.run();

    EXPECT_EQ(steps.dry, -1);
    EXPECT_EQ(steps.beforeEdge, -1);
    EXPECT_TRUE(steps.ready);
    EXPECT_EQ(steps.afterEdge, 1);
    EXPECT_EQ(steps.afterShortRead, -1);
    EXPECT_EQ(steps.last, "y");
}

struct PeekSteps {
    std::string first, grown, read;
    int waits = 0;
};

Task<void> peekUntilGrown(EventLoop& loop, EventLoop::Watch& watch, int peer, PeekSteps& out) {
    char buffer[16];
    out.first.assign(buffer, size_t(std::max<ssize_t>(0, watch.peek(buffer, sizeof buffer))));
    loop.post([peer] { sendWhole(peer, "T /"); });
    // The first wake may come from the edge of the bytes already seen.
    while (out.grown.size() <= out.first.size() && out.waits < 5) {
        ++out.waits;
        if (!co_await watch.moreReady(Clock::now() + 10s)) break;
        out.grown.assign(buffer, size_t(std::max<ssize_t>(0, watch.peek(buffer, sizeof buffer))));
    }
    out.read = (co_await readSome(watch, Clock::now() + 10s)).value_or("");
}

// A peek leaves the bytes for the reads that follow, and a wait after it ends with more bytes.
TEST(EventLoopWatch, PeekLeavesTheBytesAndWaitsForMore) {
    SocketPair sockets;
    EventLoop loop;
    EventLoop::Watch watch(loop, sockets.a);
    sendWhole(sockets.b, "GE");
    PeekSteps steps;
    spawnStopping(loop, peekUntilGrown(loop, watch, sockets.b, steps));
    loop.run();

    EXPECT_EQ(steps.first, "GE");
    EXPECT_EQ(steps.grown, "GET /");
    EXPECT_LE(steps.waits, 2);
    EXPECT_EQ(steps.read, "GET /");
}

// The peer's end arrives in the same poll as its last bytes and brings no edge of its own: the
// short read must not make the next wait miss it.
struct PeerEndCase {
    std::string name;
    bool closes;  // or shuts its writing down only
};

void PrintTo(const PeerEndCase& c, std::ostream* os) {
    *os << c.name;
}

class PeerEnd : public testing::TestWithParam<PeerEndCase> {};

Task<void> readTwice(EventLoop::Watch& watch,
                     std::optional<std::string>& last,
                     std::optional<std::string>& end) {
    last = co_await readSome(watch, Clock::now() + 10s);
    end = co_await readSome(watch, Clock::now() + 5s);
}

TEST_P(PeerEnd, IsSeenAfterTheShortReadOfTheLastBytes) {
    SocketPair sockets;
    EventLoop loop;
    EventLoop::Watch watch(loop, sockets.a);
    std::optional<std::string> last, end;
    spawnStopping(loop, readTwice(watch, last, end));
    // Both before the loop first polls, so one event reports them together.
    sendWhole(sockets.b, "last");
    if (GetParam().closes) {
        sockets.closePeer();
    } else {
        ::shutdown(sockets.b, SHUT_WR);
    }
    loop.run();

    EXPECT_EQ(last, "last");
    EXPECT_EQ(end, "") << "the wait after the short read gave up";
}

INSTANTIATE_TEST_SUITE_P(Table,
                         PeerEnd,
                         testing::Values(PeerEndCase{"close", true},
                                         PeerEndCase{"shutdown_write", false}),
                         [](const auto& info) { return info.param.name; });

Task<void> sleepUntil(EventLoop& loop,
                      Clock::time_point at,
                      int id,
                      std::vector<int>& woke,
                      bool& early,
                      size_t sleepers) {
    co_await loop.sleepFor(at - Clock::now());
    if (Clock::now() < at) early = true;
    woke.push_back(id);
    if (woke.size() == sleepers) loop.stop();
}

TEST(EventLoop, WakesSleepersInTheOrderOfTheirDeadlines) {
    EventLoop loop;
    // Spawned out of order, so deadlines go in at the front, the middle and the end.
    const std::vector<int> offsetsMs = {40, 0, 30, 10, 20};
    const auto base = Clock::now();
    std::vector<int> woke;
    bool early = false;
    for (int ms : offsetsMs) {
        const auto at = base + std::chrono::milliseconds(ms);
        loop.spawn(sleepUntil(loop, at, ms, woke, early, offsetsMs.size()));
    }
    loop.run();

    EXPECT_EQ(woke, (std::vector<int>{0, 10, 20, 30, 40}));
    EXPECT_FALSE(early);
}

Task<int> twice(EventLoop& loop, int n) {
    co_await loop.yield();
    co_return 2 * n;
}

Task<int> sumOfTwice(EventLoop& loop, int a, int b) {
    const int x = co_await twice(loop, a);
    const int y = co_await twice(loop, b);
    co_return x + y;
}

Task<int> failing(EventLoop& loop, bool suspendFirst) {
    if (suspendFirst) co_await loop.yield();
    throw std::runtime_error(suspendFirst ? "after a wait" : "at once");
}

// Lets the failure through to its own awaiter.
Task<int> passesOn(EventLoop& loop, bool suspendFirst) {
    co_return co_await failing(loop, suspendFirst) + 1;
}

Task<std::unique_ptr<int>> boxed(int n) {
    co_return std::make_unique<int>(n);
}

struct Outcomes {
    int sum = 0;
    std::vector<std::string> caught;
    int unboxed = 0;
};

Task<void> awaitAll(EventLoop& loop, Outcomes& out) {
    out.sum = co_await sumOfTwice(loop, 3, 4);
    for (bool suspendFirst : {false, true}) {
        try {
            co_await passesOn(loop, suspendFirst);
            out.caught.push_back("nothing");
        } catch (const std::runtime_error& e) {
            out.caught.push_back(e.what());
        }
    }
    const std::unique_ptr<int> box = co_await boxed(5);
    out.unboxed = box ? *box : -1;
}

TEST(Task, HandsValuesAndExceptionsToTheAwaitingTask) {
    EventLoop loop;
    Outcomes out;
    spawnStopping(loop, awaitAll(loop, out));
    loop.run();

    EXPECT_EQ(out.sum, 14);
    EXPECT_EQ(out.caught, (std::vector<std::string>{"at once", "after a wait"}));
    EXPECT_EQ(out.unboxed, 5);
}

// Twice the number: at once, or from a task that waits a turn first.
runtime::Soon<int> twiceSoon(EventLoop& loop, int n, bool atOnce) {
    if (atOnce) return 2 * n;
    return twice(loop, n);
}

Task<void> awaitsSoon(EventLoop& loop, std::vector<std::string>& seen) {
    seen.push_back("at once " + std::to_string(co_await twiceSoon(loop, 2, true)));
    seen.push_back("later " + std::to_string(co_await twiceSoon(loop, 3, false)));
    loop.stop();
}

Task<void> notes(std::vector<std::string>& seen, std::string note) {
    seen.push_back(std::move(note));
    co_return;
}

TEST(Soon, GivesAResultAtHandWithoutSuspendingAndATasksOnceItEnds) {
    EventLoop loop;
    std::vector<std::string> seen;
    loop.spawn(awaitsSoon(loop, seen));  // runs up to its first suspension
    loop.spawn(notes(seen, "suspended"));
    loop.run();

    EXPECT_EQ(seen, (std::vector<std::string>{"at once 4", "suspended", "later 6"}));
}

// Counts its own end under its name, to tell which task's locals were destroyed, and how often.
struct Token {
    std::map<std::string, int>& ended;
    std::string name;

    ~Token() { ++ended[name]; }
};

using Ended = std::map<std::string, int>;

Task<void> waitsToRead(EventLoop& loop, int fd, Ended& ended, std::string name, bool deadline) {
    const Token token{ended, std::move(name)};
    EventLoop::Watch watch(loop, fd);
    char byte;
    EXPECT_EQ(watch.recv(&byte, 1), -1);  // nothing to read: the wait below waits
    co_await watch.readReady(deadline ? Clock::now() + 24h : Clock::time_point::max());
    ADD_FAILURE() << token.name << " was resumed";
}

Task<void> sleepsLong(EventLoop& loop, Ended& ended) {
    const Token token{ended, "sleeps"};
    co_await loop.sleepFor(24h);
    ADD_FAILURE() << "the sleep ended";
}

Task<void> awaitsAWaitingTask(EventLoop& loop, int fd, Ended& ended) {
    const Token token{ended, "outer"};
    co_await waitsToRead(loop, fd, ended, "inner", false);
}

Task<void> returns(Ended& ended) {
    const Token token{ended, "returns"};
    co_return;
}

Task<void> throwsAfterAWait(EventLoop& loop, Ended& ended) {
    const Token token{ended, "throws"};
    co_await loop.yield();
    throw std::runtime_error("escapes the spawned task");
}

Task<void> stopsAfterAFewTurns(EventLoop& loop) {
    for (int i = 0; i < 3; ++i) co_await loop.yield();
    loop.stop();
}

TEST(EventLoop, DestroyingItEndsOnlyTheTasksStillSuspended) {
    SocketPair sockets[3];  // outlive the loop: the watches leave the poller as the tasks end
    Ended ended;
    {
        EventLoop loop;
        loop.spawn(waitsToRead(loop, sockets[0].a, ended, "reads", false));
        loop.spawn(waitsToRead(loop, sockets[1].a, ended, "reads_with_deadline", true));
        loop.spawn(sleepsLong(loop, ended));
        loop.spawn(awaitsAWaitingTask(loop, sockets[2].a, ended));
        loop.spawn(returns(ended));
        loop.spawn(throwsAfterAWait(loop, ended));
        loop.spawn(stopsAfterAFewTurns(loop));
        loop.run();
        // A failure escaping a spawned task ends that task only, not the loop.
        EXPECT_EQ(ended, (Ended{{"returns", 1}, {"throws", 1}}));
    }
    EXPECT_EQ(ended,
              (Ended{{"reads", 1},
                     {"reads_with_deadline", 1},
                     {"sleeps", 1},
                     {"outer", 1},
                     {"inner", 1},
                     {"returns", 1},
                     {"throws", 1}}));
}

// Resident memory of this process in KiB.
long residentKiB() {
    long pages = 0, resident = 0;
    FILE* statm = std::fopen("/proc/self/statm", "r");
    if (!statm) return -1;
    const bool read = std::fscanf(statm, "%ld %ld", &pages, &resident) == 2;
    std::fclose(statm);
    return read ? resident * (::sysconf(_SC_PAGESIZE) / 1024) : -1;
}

// Memory a loop's work freed stays in the allocator's arenas until something hands it back; a
// loop that falls idle does, so an idle service returns near its start size.
TEST(EventLoop, AnIdleLoopHandsFreedHeapBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's allocator keeps its own heap";
#endif
    constexpr size_t kBlocks = 2048;
    constexpr size_t kBlockBytes = 32 * 1024;  // below the threshold for mmap'ed blocks
    EventLoop loop;
    std::thread running([&] { loop.run(); });
    std::promise<long> grown;
    std::vector<char*> blocks;
    char* pin = nullptr;
    // Posted, so the loop has been busy; the last block keeps the others from the heap's top,
    // where freeing alone would give them back.
    loop.post([&] {
        for (size_t i = 0; i < kBlocks; ++i) {
            blocks.push_back(new char[kBlockBytes]);
            std::fill_n(blocks.back(), kBlockBytes, 'x');
        }
        pin = new char[64];
        grown.set_value(residentKiB());
        for (char* block : blocks) delete[] block;
    });
    const long peak = grown.get_future().get();
    const long freed = long(kBlocks * kBlockBytes / 1024);
    long now = residentKiB();
    for (auto end = Clock::now() + 5s; now > peak - freed / 2 && Clock::now() < end;) {
        std::this_thread::sleep_for(50ms);
        now = residentKiB();
    }
    loop.stop();
    running.join();
    delete[] pin;
    EXPECT_LT(now, peak - freed / 2) << "peak " << peak << " KiB";
}

}  // namespace
