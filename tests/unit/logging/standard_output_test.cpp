#include "logging/standard_output.hpp"

#include "logging/dropped_lines.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <future>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// Standard output replaced by a pipe for the life of the object.
class PipedStdout {
public:
    explicit PipedStdout(int capacity = 0) {
        if (::pipe(pipe_) != 0) std::abort();
        if (capacity > 0) ::fcntl(pipe_[1], F_SETPIPE_SZ, capacity);
        saved_ = ::dup(STDOUT_FILENO);
        ::dup2(pipe_[1], STDOUT_FILENO);
        ::close(pipe_[1]);
    }

    PipedStdout(const PipedStdout&) = delete;
    PipedStdout& operator=(const PipedStdout&) = delete;

    ~PipedStdout() {
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
        closeReadEnd();
    }

    void closeReadEnd() {
        if (pipe_[0] >= 0) ::close(pipe_[0]);
        pipe_[0] = -1;
    }

    // What is in the pipe now, without waiting for more.
    std::string drain() {
        std::string text;
        const int flags = ::fcntl(pipe_[0], F_GETFL);
        ::fcntl(pipe_[0], F_SETFL, flags | O_NONBLOCK);
        char buffer[4096];
        for (ssize_t n; (n = ::read(pipe_[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
        ::fcntl(pipe_[0], F_SETFL, flags);
        return text;
    }

    // Fills the pipe until it takes nothing more.
    void fill() {
        const int fd = ::open(("/proc/self/fd/" + std::to_string(STDOUT_FILENO)).c_str(),
                              O_WRONLY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        const std::string block(4096, 'f');
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        ::close(fd);
    }

private:
    int pipe_[2] = {-1, -1};
    int saved_ = -1;
};

// Runs `work` on a thread; true when it returned within the time-out. A blocked write is
// freed by draining the pipe, so the thread never outlives the test.
template <class Work>
bool returnsWithin(std::chrono::milliseconds timeout, PipedStdout& out, Work work) {
    std::packaged_task<void()> task(work);
    auto done = task.get_future();
    std::thread runner(std::move(task));
    const bool returned = done.wait_for(timeout) == std::future_status::ready;
    while (done.wait_for(10ms) != std::future_status::ready) out.drain();
    runner.join();
    return returned;
}

TEST(StandardOutput, WritesLinesInOrder) {
    PipedStdout out;
    logging::writeStandardOutput("first\n");
    logging::writeStandardOutput("second\n");
    EXPECT_EQ(out.drain(), "first\nsecond\n");
}

TEST(StandardOutput, LinesLongerThanAPipeWriteArriveWhole) {
    PipedStdout out;
    const std::string line = std::string(100000, 'x') + "\n";
    std::string received;
    std::thread reader([&] {
        while (received.size() < line.size()) {
            received += out.drain();
            std::this_thread::sleep_for(1ms);
        }
    });
    logging::writeStandardOutput(line);
    reader.join();
    EXPECT_EQ(received, line);
}

TEST(StandardOutput, AFullPipeNobodyReadsNeverHoldsTheCallerForLong) {
    PipedStdout out(4096);
    out.fill();
    // Lines that find no room are dropped, not held.
    EXPECT_TRUE(returnsWithin(10s, out, [] { logging::writeStandardOutput("lost\n"); }));
    EXPECT_TRUE(returnsWithin(10s, out, [] {
        for (int i = 0; i < 1000; ++i) logging::writeStandardOutput("lost as well\n");
    }));
    // Once there is room again, lines go out again.
    out.drain();
    logging::writeStandardOutput("back\n");
    EXPECT_EQ(out.drain(), "back\n");
}

// A reader that stopped holds no line back, not even the first: each is dropped at once, and
// counted.
TEST(StandardOutput, ALineThatFindsNoRoomIsDroppedAtOnceAndCounted) {
    PipedStdout out(4096);
    out.fill();
    const logging::DroppedLines& dropped = logging::DroppedLines::of(logging::kConsoleOutputName);
    const uint64_t before = dropped.count();
    EXPECT_TRUE(returnsWithin(500ms, out, [] {
        for (int i = 0; i < 3; ++i) logging::writeStandardOutput("lost\n");
    }));
    EXPECT_EQ(dropped.count(), before + 3);
    out.drain();
    logging::writeStandardOutput("back\n");
    EXPECT_EQ(out.drain(), "back\n");
}

// A line longer than the pipe takes at once, begun when the reader stops: the rest is dropped
// after a while, and the next line still starts on a line of its own.
TEST(StandardOutput, ALineCutShortLeavesTheNextOnALineOfItsOwn) {
    PipedStdout out(4096);
    const logging::DroppedLines& dropped = logging::DroppedLines::of(logging::kConsoleOutputName);
    const uint64_t before = dropped.count();
    logging::writeStandardOutput(std::string(10000, 'x') + "\n");
    EXPECT_EQ(dropped.count(), before + 1);
    EXPECT_EQ(out.drain(), std::string(4096, 'x'));
    logging::writeStandardOutput("next\n");
    EXPECT_EQ(out.drain(), "\nnext\n");
}

TEST(StandardOutput, AGoneReaderIsIgnored) {
    const auto previous = std::signal(SIGPIPE, SIG_IGN);
    {
        PipedStdout out;
        out.closeReadEnd();
        EXPECT_TRUE(returnsWithin(10s, out, [] { logging::writeStandardOutput("nobody\n"); }));
    }
    std::signal(SIGPIPE, previous);
}

}  // namespace
