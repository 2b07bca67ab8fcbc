// The graceful mode under a client load: a drain on SIGTERM and SIGINT, its deadline, a restart
// on SIGHUP (also with settings that cannot start), and the signals with the mode off.
#include "support/load.hpp"
#include "support/server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using e2e::Connection;
using e2e::Reply;
using e2e::requestText;
using e2e::Service;

const std::string kVersion = R"({"version":"1"})";

// The version's answer, compact or indented (a run mode other than prod).
bool isVersion(const Reply& reply) {
    std::string compact;
    for (char c : reply.body) {
        if (c != ' ' && c != '\n') compact += c;
    }
    return reply.status == 200 && compact == kVersion;
}

// A successor started by the service is this test's to end: as the nearest subreaper it becomes
// the test's child once the service that started it exits, and is reaped here.
struct Subreaper {
    Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
} subreaper;

struct Successor {
    pid_t pid = -1;

    ~Successor() {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }

    // Its exit status (128 + the signal when one ended it), or -1 when it did not end in time.
    int wait(std::chrono::milliseconds timeout = 10s) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < until) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(5ms);
        }
        return -1;
    }
};

// What the clients saw.
struct Tally {
    std::atomic<int> answered{0};
    std::atomic<int> failed{0};   // sent on an open connection, and no whole answer came
    std::atomic<int> refused{0};  // no connection
    // A new connection that had nothing at all: one the system completed in the moment the last
    // handle of a listening socket closed, which resets it before the service could take it.
    // Only a drain that closes the socket for good (not a restart) can do that.
    std::atomic<int> resetUnaccepted{0};
    std::atomic<int> withServerHeader{0};
};

// Keeps the service busy: one client sends request after request on a keep-alive connection
// (a new one when the service closes it), another opens a connection per request.
class Load {
public:
    explicit Load(int port) : port_(port) {
        clients_.emplace_back([this] { keepAlive(); });
        clients_.emplace_back([this] { newConnections(); });
    }

    ~Load() { stop(); }

    void stop() {
        stop_ = true;
        for (auto& client : clients_) {
            if (client.joinable()) client.join();
        }
    }

    // Waits until the clients have had some answers.
    void warmUp() {
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (tally.answered < 20 && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(5ms);
        }
        ASSERT_GE(tally.answered.load(), 20) << "the clients got no answers";
    }

    Tally tally;

private:
    // One answer on `c`: false when the connection is to be replaced.
    bool exchange(Connection& c, bool first) {
        c.send(requestText("GET", "/kelvra/version"));
        const Reply reply = c.read();
        if (!isVersion(reply)) {
            ++(first && reply.status == 0 ? tally.resetUnaccepted : tally.failed);
            return false;
        }
        ++tally.answered;
        if (reply.has("Server")) ++tally.withServerHeader;
        return reply.header("Connection") != "close";
    }

    void keepAlive() {
        while (!stop_) {
            try {
                Connection c(port_);
                for (bool first = true; !stop_ && exchange(c, first); first = false) {
                }
            } catch (const std::runtime_error&) {
                ++tally.refused;
                std::this_thread::sleep_for(1ms);
            }
        }
    }

    void newConnections() {
        while (!stop_) {
            try {
                Connection c(port_);
                exchange(c, true);
            } catch (const std::runtime_error&) {
                ++tally.refused;
            }
            std::this_thread::sleep_for(1ms);
        }
    }

    const int port_;
    std::atomic<bool> stop_{false};
    std::vector<std::thread> clients_;
};

// A form whose body arrives in pieces: the request is in flight from its head on, and its answer
// comes once the body is whole.
class SlowPost {
public:
    static constexpr int kPieces = 8;

    explicit SlowPost(int port) : c_(port) {
        c_.send(
            "POST /kelvra/workflow HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
            std::to_string(kPieces * 8) + "\r\n\r\n");
        sendPieces(1);
    }

    void sendPieces(int count) {
        for (int i = 0; i < count; ++i) {
            std::this_thread::sleep_for(100ms);
            c_.send("field=xx");  // 8 bytes
            ++sent_;
        }
    }

    // The rest of the body, then the answer.
    Reply finish() {
        sendPieces(kPieces - sent_);
        return c_.read();
    }

    Connection& connection() { return c_; }

private:
    Connection c_;
    int sent_ = 0;
};

// A large file whose client reads nothing until `resume()`: the service is still writing it.
class PausedDownload {
public:
    explicit PausedDownload(int port) : c_(port, 4096) {
        c_.send(requestText("GET", "/swagger/large.bin"));
    }

    Reply resume() { return c_.read(false, 30s); }

private:
    Connection c_;
};

void expectWholeAnswers(SlowPost& post, PausedDownload& download) {
    const Reply posted = post.finish();
    EXPECT_EQ(posted.status, 200);
    EXPECT_EQ(posted.body, R"({"Id":"?"})");
    EXPECT_EQ(posted.header("Connection"), "close");
    // Its head left before the drain began.
    const Reply downloaded = download.resume();
    EXPECT_EQ(downloaded.status, 200);
    EXPECT_EQ(downloaded.body.size(), e2e::largeFile().size());
}

e2e::Options gracefulService(const std::string& conf = "") {
    return e2e::withSwagger("Graceful = true\n" + conf);
}

// Every I/O thread closes its handle of the listening socket in its own turn: a connection may
// still find one open for a moment.
bool refusesConnections(int port) {
    const auto until = std::chrono::steady_clock::now() + 2s;
    do {
        try {
            Connection c(port);
        } catch (const std::runtime_error&) {
            return true;
        }
        std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < until);
    return false;
}

void appendSettings(Service& service, const std::string& lines) {
    std::ofstream(service.dir() / "conf/app.conf", std::ios::app) << lines;
}

struct DrainCase {
    std::string name;
    int signal;
    std::string signalName;
};

class Drain : public testing::TestWithParam<DrainCase> {};

TEST_P(Drain, FinishesEveryStartedRequestThenExitsZero) {
    Service service(gracefulService());
    service.start();
    const std::string pid = std::to_string(service.pid());
    Load load(service.port());
    load.warmUp();
    SlowPost post(service.port());
    PausedDownload download(service.port());
    std::this_thread::sleep_for(100ms);

    ::kill(service.pid(), GetParam().signal);
    ASSERT_TRUE(service.waitForOutput("process " + pid + " draining (" + GetParam().signalName))
        << service.out();
    EXPECT_TRUE(refusesConnections(service.port()));
    expectWholeAnswers(post, download);
    EXPECT_EQ(service.wait(), 0) << service.out();
    load.stop();

    EXPECT_EQ(load.tally.failed.load(), 0);
    EXPECT_TRUE(refusesConnections(service.port()));
    EXPECT_NE(service.out().find("process " + pid + " drained"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Signals,
                         Drain,
                         testing::Values(DrainCase{"Term", SIGTERM, "SIGTERM"},
                                         DrainCase{"Interrupt", SIGINT, "SIGINT"}),
                         [](const auto& info) { return info.param.name; });

TEST(Drain, PastItsDeadlineCutsWhatIsLeftAndExitsOne) {
    Service service(gracefulService("GracefulTimeout = 1\n"));
    service.start();
    Load load(service.port());
    load.warmUp();
    SlowPost post(service.port());  // its body is never finished
    std::this_thread::sleep_for(100ms);

    ::kill(service.pid(), SIGTERM);
    EXPECT_EQ(service.wait(), 1) << service.out();
    load.stop();

    EXPECT_TRUE(post.connection().endedByPeer(1s));
    EXPECT_EQ(post.connection().readAll(100ms), "");
    EXPECT_EQ(load.tally.failed.load(), 0);
    EXPECT_NE(service.out().find("the drain outlasted GracefulTimeout (1s): 1 connections cut"),
              std::string::npos)
        << service.out();
}

TEST(Drain, IdleKeepAliveConnectionEndsAtOnce) {
    Service service(gracefulService());
    service.start();
    Connection idle(service.port());
    idle.send(requestText("GET", "/kelvra/version"));
    ASSERT_EQ(idle.read().status, 200);
    std::this_thread::sleep_for(300ms);  // longer than a connection that just answered is spared

    ::kill(service.pid(), SIGTERM);
    EXPECT_TRUE(idle.closedByPeer(1s));
    EXPECT_EQ(service.wait(), 0) << service.out();
}

// The restart's lines: the successor's pid, from "process <old> restarted: process <new> serves".
pid_t successorOf(Service& service) {
    const std::string old = std::to_string(service.pid());
    if (!service.waitForOutput("process " + old + " restarted: process ", 20s)) return -1;
    std::smatch match;
    const std::string out = service.out();
    if (!std::regex_search(out, match, std::regex("restarted: process ([0-9]+) serves now"))) {
        return -1;
    }
    return pid_t(std::stoi(match[1]));
}

TEST(Restart, NewProcessTakesOverWithoutAFailedOrRefusedRequest) {
    Service service(gracefulService());
    service.start();
    Load load(service.port());
    load.warmUp();
    SlowPost post(service.port());
    PausedDownload download(service.port());
    std::this_thread::sleep_for(100ms);
    appendSettings(service, "RunMode = dev\n");

    ::kill(service.pid(), SIGHUP);
    ASSERT_TRUE(service.waitForOutput("restarting (SIGHUP)")) << service.out();
    ::kill(service.pid(), SIGHUP);  // during the restart, or the drain that follows it
    Successor successor{successorOf(service)};
    ASSERT_GT(successor.pid, 0) << service.out();
    EXPECT_NE(successor.pid, service.pid());
    expectWholeAnswers(post, download);
    EXPECT_EQ(service.wait(), 0) << service.out();
    std::this_thread::sleep_for(200ms);  // the successor alone serves the load
    load.stop();

    EXPECT_EQ(load.tally.failed.load(), 0);
    EXPECT_EQ(load.tally.resetUnaccepted.load(), 0);
    EXPECT_EQ(load.tally.refused.load(), 0);
    EXPECT_GT(load.tally.withServerHeader.load(), 0);
    EXPECT_TRUE(service.get("/kelvra/version").has("Server"));  // dev, from the new settings
    const std::string out = service.out();
    EXPECT_NE(out.find("SIGHUP is ignored"), std::string::npos) << out;
    EXPECT_NE(out.find("process " + std::to_string(service.pid()) + " drained"), std::string::npos);

    ::kill(successor.pid, SIGTERM);
    EXPECT_EQ(successor.wait(), 0) << service.out();
}

TEST(Restart, BrokenSettingsKeepTheOldProcessServing) {
    Service service(gracefulService());
    service.start();
    Load load(service.port());
    load.warmUp();
    appendSettings(service, "listen 9000\n");

    ::kill(service.pid(), SIGHUP);
    ASSERT_TRUE(service.waitForOutput("restart failed", 20s)) << service.out();
    std::this_thread::sleep_for(100ms);
    load.stop();

    EXPECT_TRUE(service.running());
    EXPECT_EQ(load.tally.failed.load(), 0);
    EXPECT_EQ(load.tally.resetUnaccepted.load(), 0);
    EXPECT_EQ(load.tally.refused.load(), 0);
    const std::string out = service.out();
    EXPECT_NE(out.find("(exit status 2): "), std::string::npos) << out;
    EXPECT_NE(out.find(R"(read the content error: "listen 9000", should key = val; this process )"
                       "keeps serving"),
              std::string::npos)
        << out;
    EXPECT_EQ(service.get("/kelvra/version").status, 200);
    ::kill(service.pid(), SIGTERM);
    EXPECT_EQ(service.wait(), 0) << service.out();
}

struct StrayHandOverCase {
    std::string name;
    std::string variable;
    std::string value;
    std::string warning;
};

class StrayHandOver : public testing::TestWithParam<StrayHandOverCase> {};

// A copied environment may hold a hand-over meant for another process: a start that is no
// successor writes nothing to the descriptors it names, closes none and serves on.
TEST_P(StrayHandOver, IsIgnoredWithAWarning) {
    for (const bool graceful : {false, true}) {
        e2e::Options options =
            e2e::withSwagger(std::string(graceful ? "Graceful = true\n" : "") + "RunMode = dev\n");
        options.env[GetParam().variable] = GetParam().value;
        Service service(options);
        service.start();
        ASSERT_TRUE(service.running()) << service.out() << service.err();
        for (int i = 0; i < 2; ++i) {
            const Reply reply = service.get("/kelvra/version");
            EXPECT_TRUE(isVersion(reply)) << reply.status << reply.body;
        }
        ASSERT_TRUE(service.waitForOutput("/kelvra/version")) << service.out();
        const std::string out = service.out();
        EXPECT_NE(out.find(GetParam().variable + "=" + GetParam().value +
                           " ignored: " + GetParam().warning + ", and this is process " +
                           std::to_string(service.pid())),
                  std::string::npos)
            << out;
        EXPECT_EQ(out.find("ready"), std::string::npos) << out;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table,
    StrayHandOver,
    testing::Values(
        StrayHandOverCase{
            "ConsoleAsChannel", "KELVRA_READY_FD", "1", "KELVRA_LISTEN_PID is not set"},
        StrayHandOverCase{"ClosedChannel", "KELVRA_READY_FD", "3", "KELVRA_LISTEN_PID is not set"},
        StrayHandOverCase{"ConsoleAsListener",
                          "KELVRA_LISTEN_FDS",
                          "http=1@127.0.0.1:80",
                          "KELVRA_LISTEN_PID is not set"}),
    [](const auto& info) { return info.param.name; });

TEST(GracefulOff, TerminationEndsTheProcessAtOnce) {
    Service service(e2e::withSwagger());
    service.start();
    Load load(service.port());
    load.warmUp();
    SlowPost post(service.port());
    std::this_thread::sleep_for(100ms);

    ::kill(service.pid(), SIGTERM);
    EXPECT_EQ(service.wait(), 128 + SIGTERM);
    load.stop();

    EXPECT_TRUE(post.connection().endedByPeer(1s));
    EXPECT_EQ(post.connection().readAll(100ms), "");  // cut off: no answer
    EXPECT_EQ(service.out().find("draining"), std::string::npos);
}

}  // namespace
