#include "process/master.hpp"

#include "log_capture.hpp"
#include "process/signals.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A master whose workers are bash scripts: `ready` says so on the channel, as a worker that
// serves does (with no listening sockets).
class Master : public testing::Test {
protected:
    static void SetUpTestSuite() { process::holdSignals(); }

    void SetUp() override {
        std::filesystem::create_directories(directory);
        options.readyTimeout = 2s;
        options.firstBackOff = 10ms;
        options.largestBackOff = 40ms;
    }

    void TearDown() override { std::filesystem::remove_all(directory); }

    int run(const std::string& script) {
        options.invocation = {"/bin/bash", {"bash", "-c", script}, directory.string()};
        return process::runMaster(log, options);
    }

    // Sends `signal` to this process once the master has written `line`, from another thread.
    std::thread signalAfter(const std::string& line, int signal) {
        return std::thread([this, line, signal] {
            const auto until = std::chrono::steady_clock::now() + 10s;
            while (!said(line) && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(5ms);
            }
            ::kill(::getpid(), signal);
        });
    }

    bool said(const std::string& text) const {
        for (const auto& line : capture.lines()) {
            if (line.plain.message.find(text) != std::string::npos) return true;
        }
        return false;
    }

    // The lines so far that end with `end`.
    int linesEndingWith(const std::string& end) const {
        int n = 0;
        for (const auto& line : capture.lines()) n += line.plain.message.ends_with(end);
        return n;
    }

    // The "worker N serves" lines so far.
    int servings() const { return linesEndingWith(" serves"); }

    std::string lines() const {
        std::string all;
        for (const auto& line : capture.lines()) all += line.plain.message + "\n";
        return all;
    }

    static constexpr const char* kReady = "printf ready >&$KELVRA_READY_FD; ";
    static constexpr const char* kServeUntilTerm =
        "trap 'exit 0' TERM; while :; do sleep 0.02; done";

    const std::filesystem::path directory =
        std::filesystem::temp_directory_path() / ("master_test." + std::to_string(::getpid()));
    logging::Logger log;
    LogCapture& capture = LogCapture::into(log);
    process::MasterOptions options;
};

TEST_F(Master, StopRelaysTheSignalAndEndsWithTheWorkersStatus) {
    std::thread stop = signalAfter(" serves", SIGTERM);
    const int status = run(std::string(kReady) + kServeUntilTerm);
    stop.join();
    EXPECT_EQ(status, 0) << lines();
    EXPECT_TRUE(said(" stopping (SIGTERM): worker ")) << lines();
}

TEST_F(Master, FirstWorkerThatEndsBeforeItServesEndsTheMasterWithItsStatus) {
    EXPECT_EQ(run("printf 'the settings are broken' >&$KELVRA_READY_FD; exit 3"), 3);
    EXPECT_TRUE(said("ended before it served (exit status 3): the settings are broken")) << lines();
}

TEST_F(Master, FirstWorkerThatNeverServesIsKilledAtTheDeadline) {
    options.readyTimeout = 300ms;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(run("sleep 30"), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_TRUE(said("did not serve within 0.3s and is killed")) << lines();
}

// The first worker serves and dies; each replacement dies at start, after a wait that grows,
// until the master gives up.
TEST_F(Master, WorkersThatKeepDyingAtStartEndTheMaster) {
    options.startFailures = 3;
    EXPECT_EQ(run("if [ -e served ]; then exit 2; fi; touch served; " + std::string(kReady) +
                  "sleep 0.05; exit 1"),
              1);
    const std::string all = lines();
    EXPECT_TRUE(said("ended unexpectedly (exit status 1); a new worker starts now")) << all;
    EXPECT_TRUE(said("a new worker starts in 0s")) << all;  // 10 ms, as a line shows it
    EXPECT_TRUE(said("3 workers in a row ended before they served; the service stops")) << all;
}

// A worker killed while it serves is replaced at once, and the replacement serves.
TEST_F(Master, KilledWorkerIsReplaced) {
    std::thread killer([this] {
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (servings() < 1 && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(5ms);
        }
        pid_t worker = 0;
        std::ifstream(directory / "worker.pid") >> worker;
        if (worker > 0) ::kill(worker, SIGKILL);
        while (servings() < 2 && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(5ms);
        }
        ::kill(::getpid(), SIGTERM);
    });
    const int status = run("echo $$ > worker.pid; " + std::string(kReady) + kServeUntilTerm);
    killer.join();
    EXPECT_EQ(status, 0) << lines();
    EXPECT_EQ(servings(), 2) << lines();
    EXPECT_TRUE(said("ended unexpectedly (signal 9); a new worker starts now")) << lines();
}

// The serving worker dies while a restart's new worker starts: that one takes its place, and no
// third one starts.
TEST_F(Master, WorkerThatDiesDuringARestartIsSucceededByTheNewOne) {
    std::thread driver([this] {
        const auto until = std::chrono::steady_clock::now() + 10s;
        const auto waitFor = [&](auto done) {
            while (!done() && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(5ms);
            }
        };
        waitFor([&] { return servings() >= 1; });
        ::kill(::getpid(), SIGHUP);
        waitFor([&] { return said("restarting (SIGHUP)"); });
        pid_t first = 0;
        std::ifstream(directory / "first.pid") >> first;
        if (first > 0) ::kill(first, SIGKILL);
        waitFor([&] { return servings() >= 2; });
        std::this_thread::sleep_for(100ms);
        ::kill(::getpid(), SIGTERM);
    });
    const int status = run("if [ -e first.pid ]; then sleep 0.3; else echo $$ > first.pid; fi; " +
                           std::string(kReady) + kServeUntilTerm);
    driver.join();
    EXPECT_EQ(status, 0) << lines();
    EXPECT_TRUE(said("ended unexpectedly (signal 9); worker ")) << lines();
    EXPECT_TRUE(said(", starting, takes its place")) << lines();
    EXPECT_EQ(linesEndingWith(" starts"), 1) << lines();  // the first worker's, no third
    EXPECT_EQ(servings(), 2) << lines();
}

}  // namespace
