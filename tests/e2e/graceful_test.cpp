// The graceful mode under a client load: a master that stays for the life of the service and the
// worker that serves; a drain on SIGTERM and SIGINT, its delay and deadline, a restart on SIGHUP
// (also with settings that cannot start, and a new worker that never serves), a worker that
// dies, process 1 of a PID namespace; and the signals with the mode off.
#include "support/load.hpp"
#include "support/server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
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

// Sends `number` to process `pid`, never to a group or to every process (a pid of 0 or -1 from a
// look-up that found nothing); true when it was sent.
bool signal(pid_t pid, int number) {
    return pid > 0 && ::kill(pid, number) == 0;
}

// The worker that serves now, from the master's last "worker N serves" line: as the lines show
// it (inside the service's PID namespace, when it has one); -1 when none serves within the time.
pid_t servingWorker(Service& service, std::chrono::milliseconds timeout = 10s) {
    if (!service.waitForOutput(" serves", timeout)) return -1;
    const std::string out = service.out();
    static const std::regex serves("worker ([0-9]+) serves");
    pid_t worker = -1;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), serves);
         it != std::sregex_iterator();
         ++it) {
        worker = pid_t(std::stoi((*it)[1]));
    }
    return worker;
}

// The children of a process, from /proc.
std::vector<pid_t> childrenOf(pid_t parent) {
    const std::string pid = std::to_string(parent);
    std::ifstream children("/proc/" + pid + "/task/" + pid + "/children");
    std::vector<pid_t> pids;
    for (pid_t child; children >> child;) pids.push_back(child);
    return pids;
}

// A process's pid inside the innermost PID namespace it is in (the last of NSpid).
pid_t innerPid(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (!line.starts_with("NSpid:")) continue;
        std::istringstream fields(line.substr(6));
        pid_t inner = -1;
        for (pid_t each; fields >> each;) inner = each;
        return inner;
    }
    return -1;
}

// The child of `parent` whose pid in its namespace is `inner`; -1 when none is.
pid_t childByInnerPid(pid_t parent, pid_t inner) {
    for (const pid_t child : childrenOf(parent)) {
        if (innerPid(child) == inner) return child;
    }
    return -1;
}

// Whether process `pid` is a zombie, from /proc.
bool isZombie(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    const size_t end = text.rfind(')');
    return end != std::string::npos && text.substr(end + 1, 3) == " Z ";
}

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
    const std::string pid = std::to_string(servingWorker(service));
    Load load(service.port());
    load.warmUp();
    SlowPost post(service.port());
    PausedDownload download(service.port());
    std::this_thread::sleep_for(100ms);

    signal(service.pid(), GetParam().signal);
    ASSERT_TRUE(service.waitForOutput("process " + pid + " draining (" + GetParam().signalName))
        << service.out();
    EXPECT_TRUE(refusesConnections(service.port()));
    expectWholeAnswers(post, download);
    EXPECT_EQ(service.wait(), 0) << service.out();
    load.stop();

    EXPECT_EQ(load.tally.failed.load(), 0);
    EXPECT_TRUE(refusesConnections(service.port()));
    const std::string out = service.out();
    EXPECT_NE(out.find("process " + pid + " drained"), std::string::npos) << out;
    EXPECT_NE(out.find("master process " + std::to_string(service.pid()) + " stopping (" +
                       GetParam().signalName + "): worker " + pid + " drains"),
              std::string::npos)
        << out;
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

    signal(service.pid(), SIGTERM);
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

    signal(service.pid(), SIGTERM);
    EXPECT_TRUE(idle.closedByPeer(1s));
    EXPECT_EQ(service.wait(), 0) << service.out();
}

TEST(Restart, NewWorkerTakesOverWithoutAFailedOrRefusedRequest) {
    Service service(gracefulService());
    service.start();
    const pid_t old = servingWorker(service);
    ASSERT_GT(old, 0) << service.out();
    Load load(service.port());
    load.warmUp();
    SlowPost post(service.port());
    PausedDownload download(service.port());
    std::this_thread::sleep_for(100ms);
    appendSettings(service, "RunMode = dev\n");

    signal(service.pid(), SIGHUP);
    // That a SIGHUP during the restart is ignored shows with a new worker that never serves; one
    // that serves within milliseconds leaves no moment to hit.
    ASSERT_TRUE(service.waitForOutput("restarted: worker ")) << service.out();
    const pid_t fresh = servingWorker(service);
    EXPECT_NE(fresh, old);
    expectWholeAnswers(post, download);
    ASSERT_TRUE(service.waitForOutput("process " + std::to_string(old) + " drained"))
        << service.out();
    std::this_thread::sleep_for(200ms);  // the new worker alone serves the load
    load.stop();

    EXPECT_TRUE(service.running());  // the service's main process stays
    EXPECT_EQ(load.tally.failed.load(), 0);
    EXPECT_EQ(load.tally.resetUnaccepted.load(), 0);
    EXPECT_EQ(load.tally.refused.load(), 0);
    EXPECT_GT(load.tally.withServerHeader.load(), 0);
    EXPECT_TRUE(service.get("/kelvra/version").has("Server"));  // dev, from the new settings
    const std::string out = service.out();
    EXPECT_NE(out.find("restarted: worker " + std::to_string(fresh) + " serves now; worker " +
                       std::to_string(old) + " drains"),
              std::string::npos)
        << out;

    signal(service.pid(), SIGTERM);
    EXPECT_EQ(service.wait(), 0) << service.out();
}

TEST(Restart, BrokenSettingsKeepTheOldWorkerServing) {
    Service service(gracefulService());
    service.start();
    const pid_t worker = servingWorker(service);
    Load load(service.port());
    load.warmUp();
    appendSettings(service, "listen 9000\n");

    signal(service.pid(), SIGHUP);
    ASSERT_TRUE(service.waitForOutput("restart failed", 20s)) << service.out();
    std::this_thread::sleep_for(100ms);
    load.stop();

    EXPECT_TRUE(service.running());
    EXPECT_EQ(load.tally.failed.load(), 0);
    EXPECT_EQ(load.tally.resetUnaccepted.load(), 0);
    EXPECT_EQ(load.tally.refused.load(), 0);
    const std::string out = service.out();
    EXPECT_NE(out.find("(exit status 2): "), std::string::npos) << out;
    EXPECT_NE(out.find(R"(read the content error: "listen 9000", should key = val; worker )" +
                       std::to_string(worker) + " keeps serving"),
              std::string::npos)
        << out;
    EXPECT_EQ(service.get("/kelvra/version").status, 200);
    signal(service.pid(), SIGTERM);
    EXPECT_EQ(service.wait(), 0) << service.out();
}

// A new worker that never serves (its start hangs on reading a FIFO as its configuration file)
// is killed once GracefulTimeout has passed, and the old worker serves on.
TEST(Restart, NewWorkerThatNeverServesIsKilledAtTheDeadline) {
    Service service(gracefulService("GracefulTimeout = 2\n"));
    service.start();
    const pid_t worker = servingWorker(service);
    Load load(service.port());
    load.warmUp();
    ASSERT_EQ(::mkfifo((service.dir() / "workflow.json").c_str(), 0600), 0);

    signal(service.pid(), SIGHUP);
    ASSERT_TRUE(service.waitForOutput("restarting (SIGHUP)")) << service.out();
    std::this_thread::sleep_for(1s);
    signal(service.pid(), SIGHUP);  // still under way
    ASSERT_TRUE(service.waitForOutput("restart failed", 5s)) << service.out();
    load.stop();

    EXPECT_EQ(load.tally.failed.load(), 0);
    EXPECT_EQ(load.tally.refused.load(), 0);
    const std::string out = service.out();
    EXPECT_NE(out.find("a restart is under way"), std::string::npos) << out;
    EXPECT_NE(out.find("did not serve within 2s and is killed; worker " + std::to_string(worker) +
                       " keeps serving"),
              std::string::npos)
        << out;
    EXPECT_EQ(servingWorker(service), worker);
    // The next SIGHUP is heard again.
    std::filesystem::remove(service.dir() / "workflow.json");
    signal(service.pid(), SIGHUP);
    ASSERT_TRUE(service.waitForOutput("restarted: worker ")) << service.out();
    EXPECT_EQ(service.get("/kelvra/version").status, 200);
    signal(service.pid(), SIGTERM);
    EXPECT_EQ(service.wait(), 0) << service.out();
}

TEST(Worker, KilledIsReplacedOnTheSameSockets) {
    Service service(gracefulService());
    service.start();
    const pid_t worker = servingWorker(service);
    ASSERT_GT(worker, 0);
    Load load(service.port());
    load.warmUp();

    ASSERT_TRUE(signal(worker, SIGKILL));
    ASSERT_TRUE(service.waitForOutput("worker " + std::to_string(worker) +
                                      " ended unexpectedly (signal 9); a new worker starts now"))
        << service.out();
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (servingWorker(service) == worker && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(10ms);
    }
    const int before = load.tally.answered;
    std::this_thread::sleep_for(200ms);
    load.stop();

    EXPECT_NE(servingWorker(service), worker) << service.out();
    EXPECT_GT(load.tally.answered.load(), before);  // the new worker serves the load
    EXPECT_EQ(load.tally.refused.load(), 0);        // the master held the sockets meanwhile
    signal(service.pid(), SIGTERM);
    EXPECT_EQ(service.wait(), 0) << service.out();
}

TEST(Worker, WhoseMasterIsGoneDrainsAndEnds) {
    // The worker, orphaned, becomes this test's child, to be reaped here.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    Service service(gracefulService());
    service.start();
    const pid_t worker = servingWorker(service);
    ASSERT_GT(worker, 0);
    ASSERT_TRUE(signal(service.pid(), SIGKILL));
    ASSERT_EQ(service.wait(), 128 + SIGKILL);

    int status = 0;
    const auto until = std::chrono::steady_clock::now() + 5s;
    pid_t reaped = 0;
    while ((reaped = ::waitpid(worker, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(10ms);
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    if (reaped == 0) signal(worker, SIGKILL);
    ASSERT_EQ(reaped, worker) << service.out();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(
        service.out().find("process " + std::to_string(worker) + " draining (the master has gone)"),
        std::string::npos)
        << service.out();
}

// systemd's notification socket, as a Type=notify unit gives it: each datagram with the pid of
// the process that sent it.
class NotifySocket {
public:
    NotifySocket()
        : path_(std::filesystem::temp_directory_path() / ("notify." + std::to_string(::getpid()))) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
        std::filesystem::remove(path_);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        const int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    }

    ~NotifySocket() {
        ::close(fd_);
        std::filesystem::remove(path_);
    }

    std::string path() const { return path_.string(); }

    // The next datagram and its sender, or an empty text when none comes in time.
    std::pair<std::string, pid_t> next(std::chrono::milliseconds timeout) {
        pollfd watched{fd_, POLLIN, 0};
        if (::poll(&watched, 1, int(timeout.count())) != 1) return {"", 0};
        char text[256];
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
        iovec part{text, sizeof text};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(fd_, &message, 0);
        if (n < 0) return {"", 0};
        ucred sender{};
        if (const cmsghdr* header = CMSG_FIRSTHDR(&message);
            header && header->cmsg_type == SCM_CREDENTIALS) {
            std::memcpy(&sender, CMSG_DATA(header), sizeof sender);
        }
        return {std::string(text, size_t(n)), sender.pid};
    }

private:
    std::filesystem::path path_;
    int fd_ = -1;
};

// Type=notify: READY=1 comes from the main process once the first worker serves, and nothing
// more comes through a restart (no worker is told where systemd listens).
TEST(Systemd, HearsReadyFromTheMainProcessOnce) {
    NotifySocket notify;
    e2e::Options options = gracefulService();
    options.env["NOTIFY_SOCKET"] = notify.path();
    Service service(options);
    service.start();
    const auto [state, sender] = notify.next(5s);
    EXPECT_EQ(state, "READY=1");
    EXPECT_EQ(sender, service.pid());

    ASSERT_TRUE(signal(service.pid(), SIGHUP));
    ASSERT_TRUE(service.waitForOutput("restarted: worker ")) << service.out();
    EXPECT_EQ(notify.next(300ms).first, "");
    ASSERT_TRUE(signal(service.pid(), SIGTERM));
    EXPECT_EQ(service.wait(), 0);
}

// A worker that cannot start after one died: the master tries again, waiting longer each time,
// and gives up with status 1.
TEST(Worker, ThatKeepsDyingAtStartEndsTheService) {
    Service service(gracefulService());
    service.start();
    const pid_t worker = servingWorker(service);
    appendSettings(service, "listen 9000\n");
    ASSERT_TRUE(signal(worker, SIGKILL));

    EXPECT_EQ(service.wait(30s), 1) << service.out();
    const std::string out = service.out();
    EXPECT_NE(out.find("a new worker starts in 0.5s"), std::string::npos) << out;
    EXPECT_NE(out.find("a new worker starts in 4s"), std::string::npos) << out;
    EXPECT_NE(out.find("5 workers in a row ended before they served; the service stops"),
              std::string::npos)
        << out;
}

TEST(Worker, ThatCannotStartFirstEndsTheServiceWithItsStatus) {
    Service service(gracefulService("EnableHTTPS = true\nHTTPSCertFile = missing.pem\n"));
    service.start(false);
    EXPECT_EQ(service.wait(), 2) << service.out();
    EXPECT_NE(service.out().find("ended before it served (exit status 2): "), std::string::npos)
        << service.out();
}

// The service as process 1 of a PID namespace of its own, as in a container without an init.
class ProcessOne {
public:
    explicit ProcessOne(e2e::Options options) : service_(contained(std::move(options))) {
        service_.start(false);
    }

    // Whether the service serves as process 1; the reason to skip when it cannot.
    std::string started() {
        if (servingWorker(service_) < 0) {
            return service_.running() ? "the service did not serve: " + service_.out()
                                      : "no PID namespace here: " + service_.err();
        }
        const std::vector<pid_t> children = childrenOf(service_.pid());
        if (children.size() != 1 || innerPid(children[0]) != 1) return "no process 1 found";
        processOne_ = children[0];
        return "";
    }

    Service& service() { return service_; }

    // Its pid as this test sees it.
    pid_t pid() const { return processOne_; }

    // The worker that serves, as this test sees it.
    pid_t worker() { return childByInnerPid(processOne_, servingWorker(service_)); }

    // Whether the namespace is still there: unshare ends with its process 1.
    bool alive() { return service_.running(); }

private:
    static e2e::Options contained(e2e::Options options) {
        options.launcher = {"unshare", "--pid", "--fork", "--mount-proc", "--kill-child"};
        return options;
    }

    Service service_;
    pid_t processOne_ = -1;
};

TEST(ProcessOne, RestartsTwiceUnderLoadWithoutAFailedRequest) {
    e2e::Options options = gracefulService();
    options.admin = true;
    ProcessOne one(options);
    if (std::string why = one.started(); !why.empty()) GTEST_SKIP() << why;
    Service& service = one.service();
    Load load(service.port());
    load.warmUp();
    // A readiness probe: the service stays ready through its restarts.
    std::atomic<bool> probing{true};
    std::atomic<int> probes{0};
    std::atomic<int> notReady{0};
    std::thread probe([&] {
        while (probing) {
            try {
                Connection admin(service.adminPort());
                admin.send(requestText("GET", "/readyz"));
                ++(admin.read().status == 200 ? probes : notReady);
            } catch (const std::runtime_error&) {
                ++notReady;
            }
            std::this_thread::sleep_for(10ms);
        }
    });

    for (int restart = 1; restart <= 2; ++restart) {
        const pid_t old = one.worker();
        ASSERT_TRUE(signal(one.pid(), SIGHUP));
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (signal(old, 0) && !isZombie(old) && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_NE(one.worker(), old) << service.out();
        std::this_thread::sleep_for(200ms);
        EXPECT_TRUE(one.alive());
    }
    load.stop();
    probing = false;
    probe.join();
    EXPECT_GT(probes.load(), 10);
    EXPECT_EQ(notReady.load(), 0);

    EXPECT_GT(load.tally.answered.load(), 100);
    EXPECT_EQ(load.tally.failed.load(), 0);
    EXPECT_EQ(load.tally.resetUnaccepted.load(), 0);
    EXPECT_EQ(load.tally.refused.load(), 0);
    EXPECT_TRUE(one.alive()) << service.out();
    EXPECT_EQ(childrenOf(one.pid()).size(), 1u);  // the old workers are reaped

    signal(one.pid(), SIGTERM);
    EXPECT_EQ(service.wait(), 0) << service.out();
}

TEST(ProcessOne, KilledWorkerIsReplaced) {
    ProcessOne one(gracefulService());
    if (std::string why = one.started(); !why.empty()) GTEST_SKIP() << why;
    const pid_t worker = one.worker();
    ASSERT_GT(worker, 0);
    ASSERT_TRUE(signal(worker, SIGKILL));
    ASSERT_TRUE(one.service().waitForOutput("ended unexpectedly (signal 9)"));
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (one.worker() <= 0 || one.worker() == worker) {
        ASSERT_LT(std::chrono::steady_clock::now(), until) << one.service().out();
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(one.service().get("/kelvra/version").status, 200);
    EXPECT_TRUE(one.alive());
}

// Orphans of the namespace come to its process 1, which reaps them, with Graceful on (the
// master) or off (the one process).
class Orphans : public testing::TestWithParam<bool> {};

TEST_P(Orphans, AreReapedByProcessOne) {
    ProcessOne one(e2e::withSwagger(GetParam() ? "Graceful = true\n" : ""));
    if (GetParam()) {
        if (std::string why = one.started(); !why.empty()) GTEST_SKIP() << why;
    } else {
        ASSERT_TRUE(one.service().waitForOutput("Running on")) << one.service().err();
        const std::vector<pid_t> children = childrenOf(one.service().pid());
        if (children.size() != 1) GTEST_SKIP() << "no PID namespace here";
    }
    const pid_t processOne = childrenOf(one.service().pid()).at(0);
    // Three children whose parent leaves at once: they end a moment later as orphans.
    const std::string command = "nsenter --target " + std::to_string(processOne) +
                                " --pid -- sh -c 'for i in 1 2 3; do sleep 0.2 & done; exit 0'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::this_thread::sleep_for(100ms);
    const pid_t worker = GetParam() ? one.worker() : -1;
    std::vector<pid_t> orphans;
    for (const pid_t child : childrenOf(processOne)) {
        if (child != worker) orphans.push_back(child);
    }
    ASSERT_EQ(orphans.size(), 3u) << "they are process 1's";
    std::this_thread::sleep_for(600ms);
    for (const pid_t orphan : orphans) {
        EXPECT_FALSE(isZombie(orphan) || ::kill(orphan, 0) == 0) << orphan << " is left";
    }
    EXPECT_EQ(one.service().get("/kelvra/version").status, 200);
}

INSTANTIATE_TEST_SUITE_P(Modes, Orphans, testing::Bool(), [](const auto& info) {
    return info.param ? "Graceful" : "Alone";
});

TEST(ProcessOne, DrainDelayKeepsServingWhileReadyzSaysDraining) {
    e2e::Options options = gracefulService("DrainDelay = 2\n");
    options.admin = true;
    ProcessOne one(options);
    if (std::string why = one.started(); !why.empty()) GTEST_SKIP() << why;
    Service& service = one.service();
    {
        Connection admin(service.adminPort());
        admin.send(requestText("GET", "/readyz"));
        ASSERT_EQ(admin.read().status, 200);
    }

    const auto stopped = std::chrono::steady_clock::now();
    ASSERT_TRUE(signal(one.pid(), SIGTERM));
    // Polled every 100 ms as a readiness probe would: 503 at once, while the routes answer.
    int draining = 0;
    int served = 0;
    bool refused = false;
    while (!refused && std::chrono::steady_clock::now() - stopped < 5s) {
        std::this_thread::sleep_for(100ms);
        const bool inDelay = std::chrono::steady_clock::now() - stopped < 1800ms;
        Reply ready;
        try {
            Connection admin(service.adminPort());
            admin.send(requestText("GET", "/readyz"));
            ready = admin.read();
        } catch (const std::runtime_error&) {
        }
        if (ready.status == 503) ++draining;
        EXPECT_TRUE(ready.status == 503 || !inDelay) << ready.status;
        if (ready.status == 503) EXPECT_NE(ready.body.find("draining"), std::string::npos);
        try {
            Connection c(service.port());
            c.send(requestText("GET", "/kelvra/version"));
            const Reply reply = c.read();
            if (isVersion(reply)) ++served;
            if (inDelay) EXPECT_TRUE(isVersion(reply)) << reply.status;
        } catch (const std::runtime_error&) {
            refused = true;
            EXPECT_GE(std::chrono::steady_clock::now() - stopped, 2s);
        }
    }
    EXPECT_TRUE(refused);
    EXPECT_GE(draining, 15);
    EXPECT_GE(served, 15);
    EXPECT_EQ(service.wait(), 0) << service.out();
    EXPECT_NE(service.out().find("/readyz answers 503, every listener serves for DrainDelay (2s)"),
              std::string::npos)
        << service.out();
}

// The lines of a file that hold `text`.
int linesHolding(const std::filesystem::path& file, const std::string& text) {
    std::ifstream in(file);
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line.find(text) != std::string::npos;
    return n;
}

// A log file rotated as logrotate's `create` and `postrotate kill -USR1` do, while requests run:
// every access line is in the old file or the new one, and the new one gets the new lines.
class Rotation : public testing::TestWithParam<bool> {};

TEST_P(Rotation, LosesNoLineAndTheNewFileGetsTheNewLines) {
    Service service(e2e::withSwagger(std::string(GetParam() ? "Graceful = true\n" : "") +
                                     "AccessLogs = true\n"
                                     "LogOutputs = file,{\"filename\":\"logs/app.log\"}\n"));
    std::filesystem::create_directories(service.dir() / "logs");
    service.start();
    const std::filesystem::path log = service.dir() / "logs/app.log";
    Load load(service.port());
    load.warmUp();

    constexpr int kRotations = 3;
    for (int i = 1; i <= kRotations; ++i) {
        std::this_thread::sleep_for(100ms);
        const std::filesystem::path old = log.string() + "." + std::to_string(i);
        std::filesystem::rename(log, old);
        std::ofstream{log};  // create
        ASSERT_TRUE(signal(service.pid(), SIGUSR1));
        const auto until = std::chrono::steady_clock::now() + 5s;
        while (linesHolding(log, "/kelvra/version") == 0 ||
               linesHolding(log, "reopened its log files (SIGUSR1)") == 0) {
            ASSERT_LT(std::chrono::steady_clock::now(), until) << "no new line in the new file";
            std::this_thread::sleep_for(10ms);
        }
    }
    std::this_thread::sleep_for(100ms);
    load.stop();
    ASSERT_EQ(load.tally.failed.load(), 0);

    int written = linesHolding(log, "/kelvra/version");
    for (int i = 1; i <= kRotations; ++i) {
        const int inOld = linesHolding(log.string() + "." + std::to_string(i), "/kelvra/version");
        EXPECT_GT(inOld, 0);
        written += inOld;
    }
    EXPECT_EQ(written, load.tally.answered.load());
    EXPECT_TRUE(service.running());
}

INSTANTIATE_TEST_SUITE_P(Modes, Rotation, testing::Bool(), [](const auto& info) {
    return info.param ? "Graceful" : "Alone";
});

struct StrayHandOverCase {
    std::string name;
    std::string variable;
    std::string value;
    std::string warning;
};

class StrayHandOver : public testing::TestWithParam<StrayHandOverCase> {};

// A copied environment may hold a hand-over meant for another process: a start that is no
// worker writes nothing to the descriptors it names, closes none and serves on.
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

class GracefulOff : public testing::TestWithParam<DrainCase> {};

TEST_P(GracefulOff, TerminationEndsTheProcessAtOnceWithALine) {
    Service service(e2e::withSwagger());
    service.start();
    Load load(service.port());
    load.warmUp();
    SlowPost post(service.port());
    std::this_thread::sleep_for(100ms);

    signal(service.pid(), GetParam().signal);
    EXPECT_EQ(service.wait(), 128 + GetParam().signal);
    EXPECT_TRUE(WIFSIGNALED(service.waitStatus()));
    load.stop();

    EXPECT_TRUE(post.connection().endedByPeer(1s));
    EXPECT_EQ(post.connection().readAll(100ms), "");  // cut off: no answer
    const std::string out = service.out();
    EXPECT_EQ(out.find("draining"), std::string::npos);
    EXPECT_NE(out.find("process " + std::to_string(service.pid()) + " ended by " +
                       GetParam().signalName + "\n"),
              std::string::npos)
        << out;
}

INSTANTIATE_TEST_SUITE_P(Signals,
                         GracefulOff,
                         testing::Values(DrainCase{"Term", SIGTERM, "SIGTERM"},
                                         DrainCase{"Interrupt", SIGINT, "SIGINT"},
                                         DrainCase{"HangUp", SIGHUP, "SIGHUP"}),
                         [](const auto& info) { return info.param.name; });

// SIGUSR1 and SIGUSR2 end nothing: the first reopens the log files, the second is ignored, each
// with a line, whether the service is one process or a master and its worker (which both hear
// SIGUSR1: the master hands it on).
class UserSignals : public testing::TestWithParam<bool> {};

TEST_P(UserSignals, LeaveTheServiceServingWithALine) {
    Service service(e2e::withSwagger(GetParam() ? "Graceful = true\n" : ""));
    service.start();
    const std::string serving = std::to_string(GetParam() ? servingWorker(service) : service.pid());
    const std::string master = "master process " + std::to_string(service.pid());
    signal(service.pid(), SIGUSR2);
    signal(service.pid(), SIGUSR1);
    ASSERT_TRUE(service.waitForOutput("process " + serving + " reopened its log files (SIGUSR1)"))
        << service.out();
    EXPECT_TRUE(service.running());
    EXPECT_EQ(service.get("/kelvra/version").status, 200);
    const std::string out = service.out();
    if (GetParam()) {
        EXPECT_NE(out.find(master + ": SIGUSR2 ignored"), std::string::npos) << out;
        EXPECT_NE(out.find(master + " reopened its log files (SIGUSR1)"), std::string::npos);
    } else {
        EXPECT_NE(out.find("process " + serving + ": SIGUSR2 ignored"), std::string::npos) << out;
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, UserSignals, testing::Bool(), [](const auto& info) {
    return info.param ? "Graceful" : "Alone";
});

}  // namespace
