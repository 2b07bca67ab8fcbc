/*
 * Runs the service as a child process with chosen settings and judges it from outside, by its
 * output, its exit status and its answers on the wire. Cases that should come up wait for the
 * "Running on" line before they read output or send a signal; cases that should fail wait for the
 * exit status instead. Status 2 means refused settings, 1 a failure to listen or to get threads or
 * memory, and 128 plus the signal number a termination signal. Cases that need a namespace or
 * prlimit skip themselves where the system does not provide it.
 */
#include "log_line.hpp"
#include "support/private_network.hpp"
#include "support/server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using e2e::Options;
using e2e::Service;

// The colour codes are part of each tag, so comparing against these also checks the colour and the
// reset after the letter.
const std::string kDebugTag = "\x1b[1;44m[D]\x1b[0m";
const std::string kInfoTag = "\x1b[1;34m[I]\x1b[0m";
const std::string kCriticalTag = "\x1b[1;35m[C]\x1b[0m";

// True once a request to port 8080 on loopback is answered with the version.
bool answersOnPort8080() {
    // Polls for at most about five seconds plus the last attempt. An exception counts as "not up
    // yet" and is retried after 5 ms, but the first reply that can be read decides: a wrong body
    // returns false at once.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        try {
            e2e::Connection c(8080);
            c.send(e2e::requestText("GET", "/kelvra/version"));
            return c.read().body == R"({"version":"1"})";
        } catch (const std::exception&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    return false;
}

// Without a settings file the service listens on all interfaces, port 8080: only ever in a
// network of this test's own.
TEST(Startup, BareStartWritesItsLinesInOrder) {
    // This has to come before the service is started, so that the child inherits the network and
    // the probe of port 8080 from this process reaches that same child. A returned text is the
    // reason why no such network could be had.
    if (auto why = e2e::enterPrivateNetwork()) GTEST_SKIP() << *why;
    Options options;
    options.noConf = true;
    Service service(options);
    service.start(false);
    ASSERT_TRUE(service.waitForOutput("Running on"));
    EXPECT_TRUE(answersOnPort8080()) << service.out();
    const auto lines = parseLogLines(service.out());
    // Guards the indexing below; lines after the third are tolerated.
    ASSERT_GE(lines.size(), 3u) << service.out();
    // Each line is whole from its tag on, after a time header "YYYY/MM/DD HH:MM:SS.mmm ".
    EXPECT_EQ(lines[0].afterTime,
              kDebugTag +
                  "  init global config instance failed. If you do not use this, just "
                  "ignore it.  open conf/app.conf: No such file or directory");
    EXPECT_EQ(lines[1].afterTime, kInfoTag + "  No config file found, using env");
    EXPECT_EQ(lines[2].afterTime, kInfoTag + "  http server Running on http://:8080");
    EXPECT_EQ(service.err(), "");
}

// With a settings file present the "open conf/app.conf" debug line must be gone, hence exactly two
// lines. The first is compared from its tag on, so it must carry no source position, while the
// second must name main.cpp; the number after the colon is left open so that edits to that source
// do not break the test.
TEST(Startup, SettingsFileDropsTheProbeLineAndShowsSourcePositions) {
    Service service;
    service.start();
    ASSERT_TRUE(service.waitForOutput("Running on"));
    const auto lines = parseLogLines(service.out());
    ASSERT_EQ(lines.size(), 2u) << service.out();
    EXPECT_EQ(lines[0].afterTime, kInfoTag + "  No config file found, using env");
    EXPECT_EQ(lines[1].tag, kInfoTag) << lines[1].afterTime;
    EXPECT_TRUE(lines[1].position.starts_with("main.cpp:")) << lines[1].afterTime;
    EXPECT_EQ(lines[1].message,
              "http server Running on http://127.0.0.1:" + std::to_string(service.port()));
    EXPECT_EQ(service.get("/kelvra/version").status, 200);
}

TEST(Startup, FileLineNumOffShowsNoSourcePosition) {
    Options options;
    options.conf = "FileLineNum = false\n";
    Service service(options);
    service.start();
    ASSERT_TRUE(service.waitForOutput("Running on"));
    // Tag and message are searched as one text, so a source position standing between them would
    // make this fail.
    EXPECT_NE(service.out().find(kInfoTag + "  http server Running on"), std::string::npos);
}

// The port is known before the service starts, which lets a socket of the test's own occupy it
// first. The service then has to fail at listening, not at reading its settings, and so ends with
// 1 rather than 2.
TEST(Startup, PortInUseWritesACriticalLineAndExitsWithFailure) {
    Options options;
    Service service(options);
    int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(service.port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    service.start(false);
    EXPECT_EQ(service.wait(), 1);
    ::close(holder);
    const std::string out = service.out();
    const size_t running = out.find("http server Running on");
    const size_t critical = out.find(kCriticalTag);
    ASSERT_NE(running, std::string::npos) << out;
    ASSERT_NE(critical, std::string::npos) << out;
    // The "Running on" line is written before the attempt to listen has failed, so it appears here
    // too and proves nothing about success by itself.
    EXPECT_LT(running, critical);
    EXPECT_NE(out.find("ListenAndServe:  listen tcp 127.0.0.1:"), std::string::npos) << out;
    EXPECT_NE(out.find("address already in use"), std::string::npos) << out;
}

// The resolver alone would take 70000 as 4464 and listen there.
TEST(Startup, PortOutOfRangeWithAHostIsRefusedRatherThanWrapped) {
    Options options;
    // The conf text below sets address and port itself. 70000 does not fit in 16 bits: 70000 -
    // 65536 = 4464 is what would be left of it.
    options.writeListen = false;
    options.conf = "HTTPAddr = 127.0.0.1\nHTTPPort = 70000\n";
    Service service(options);
    service.start(false);
    EXPECT_EQ(service.wait(), 1);
    EXPECT_NE(service.out().find("ListenAndServe:  listen tcp 127.0.0.1:70000: invalid port"),
              std::string::npos)
        << service.out();
}

// One settings text that must stop the start. The name becomes part of the test's name, so it may
// hold only letters, digits and underscores; stderrText is a fragment that must occur somewhere in
// standard error.
struct RefusedStart {
    std::string name;
    std::string conf;
    std::string stderrText;
};

class RefusedStarts : public testing::TestWithParam<RefusedStart> {};

// The reason is expected on standard error, unlike the failures to listen, which are logged to
// standard output. The absent "Running on" shows that the refusal came before the service
// announced a listener.
TEST_P(RefusedStarts, WriteTheReasonAndExitWithTwo) {
    Options options;
    options.conf = GetParam().conf;
    Service service(options);
    service.start(false);
    EXPECT_EQ(service.wait(), 2);
    EXPECT_NE(service.err().find(GetParam().stderrText), std::string::npos) << service.err();
    EXPECT_EQ(service.out().find("Running on"), std::string::npos);
}

// The fragments pin the part of each message that helps the reader find the fault: the quoted
// line, the setting's name, or the output and its config. For "syslog,{}" the message shows the
// value split at the comma into "syslog" and "{}".
INSTANTIATE_TEST_SUITE_P(
    Table,
    RefusedStarts,
    testing::Values(RefusedStart{"bad_line",
                                 "listen 9000\n",
                                 "read the content error: \"listen 9000\", should key = val"},
                    RefusedStart{
                        "integer_in_listen_section", "[listen]\nHTTPPort = 1\n", "HTTPPort"},
                    RefusedStart{"unknown_log_output",
                                 "LogOutputs = syslog,{}\n",
                                 "syslog with the config \"{}\" got err:"},
                    RefusedStart{"https_without_certificate",
                                 "EnableHTTPS = true\n",
                                 "HTTPSCertFile is empty: name a PEM file"},
                    RefusedStart{"mutual_without_https",
                                 "EnableMutualHTTPS = true\n",
                                 "EnableMutualHTTPS is switched on, but the TLS listener"},
                    RefusedStart{"no_listener", "EnableHTTP = false\n", "no listener"},
                    RefusedStart{"xsrf_without_key", "EnableXSRF = true\n", "XSRFKey"}),
    [](const auto& info) { return info.param.name; });

// The number gives the expected status, for example 128 + 15 = 143 for SIGTERM; signalName is the
// spelling expected in the log line.
struct SignalCase {
    std::string name;
    int signal;
    std::string signalName;
};

// What a termination signal leaves in the output after `before`: one line naming it.
void expectOneLineNaming(const std::string& out,
                         const std::string& before,
                         const std::string& pid,
                         const SignalCase& signal) {
    // The prefix check must come first: substr throws when its start lies beyond the end of the
    // text, and a matching prefix rules that out.
    ASSERT_TRUE(out.starts_with(before)) << out;
    const std::string added = out.substr(before.size());
    EXPECT_EQ(std::count(added.begin(), added.end(), '\n'), 1) << added;
    EXPECT_TRUE(added.ends_with("  process " + pid + " ended by " + signal.signalName + "\n"))
        << added;
}

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the
// bytes of the struct.
void PrintTo(const SignalCase& c, std::ostream* os) {
    *os << c.name;
}

class TerminationSignals : public testing::TestWithParam<SignalCase> {};

// The status alone could also come from a plain exit(143). WIFSIGNALED tells the two apart: the
// process must really have died of the signal, after writing its line. The output is copied before
// the kill so that only what the signal added is examined.
TEST_P(TerminationSignals, EndTheProcessAtOnceAsIfKilledByThem) {
    Service service;
    service.start();
    ASSERT_TRUE(service.waitForOutput("Running on"));
    const std::string before = service.out();
    ASSERT_EQ(::kill(service.pid(), GetParam().signal), 0);
    ASSERT_EQ(service.wait(std::chrono::seconds(3)), 128 + GetParam().signal);
    EXPECT_TRUE(WIFSIGNALED(service.waitStatus()));
    expectOneLineNaming(service.out(), before, std::to_string(service.pid()), GetParam());
}

// The first child of a process, from /proc; 0 when it has none.
pid_t childOf(pid_t parent) {
    // The list under task/<pid> holds the children of the main thread, whose thread id equals the
    // process id. If the file is missing or empty, nothing is read and child stays 0.
    const std::string pid = std::to_string(parent);
    std::ifstream children("/proc/" + pid + "/task/" + pid + "/children");
    pid_t child = 0;
    children >> child;
    return child;
}

// In a container without an init the service is process 1, which the kernel spares every
// signal left to its default action.
TEST_P(TerminationSignals, EndProcessOneWithTheirExitStatus) {
    // Here service.pid() is unshare, and the service is its child, with number 1 inside the new
    // namespace. The signal must go to that child by its number outside, while the log line names
    // the process as "1", the number it sees itself.
    Options options;
    options.launcher = {"unshare", "--pid", "--fork", "--kill-child"};
    Service service(options);
    service.start();
    // Creating the namespace may be forbidden, in which case unshare ends early and there is
    // nothing to test.
    if (!service.running()) {
        GTEST_SKIP() << "no PID namespace for the service here: " << service.err();
    }
    ASSERT_TRUE(service.waitForOutput("Running on"));
    const std::string before = service.out();
    const pid_t processOne = childOf(service.pid());
    // A pid of 0 must not reach kill, which would signal the test's whole process group.
    ASSERT_GT(processOne, 0);
    ASSERT_EQ(::kill(processOne, GetParam().signal), 0);
    // unshare hands on the exit status of its child.
    ASSERT_EQ(service.wait(std::chrono::seconds(3)), 128 + GetParam().signal);
    // An exit, not a death by signal: process 1 cannot kill itself through a default action, so it
    // has to pass the status on by exiting.
    EXPECT_TRUE(WIFEXITED(service.waitStatus()));
    expectOneLineNaming(service.out(), before, "1", GetParam());
}

INSTANTIATE_TEST_SUITE_P(Table,
                         TerminationSignals,
                         testing::Values(SignalCase{"term", SIGTERM, "SIGTERM"},
                                         SignalCase{"interrupt", SIGINT, "SIGINT"},
                                         SignalCase{"hang_up", SIGHUP, "SIGHUP"}),
                         [](const auto& info) { return info.param.name; });

// Under an address-space limit the threads (each with its stack) and the arenas of the start
// are refused: each such refusal is a critical line naming what could not start, and status 1,
// never an abort. The limits run from barely enough to load the binary to enough for a small
// machine; at least one of them must be refused.
TEST(Startup, RefusedThreadsAndMemoryEndWithACriticalLineAndStatus1) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers reserve more address space than any limit here leaves";
#endif
    // A trial run with a generous limit separates "prlimit does not work here" from a real refusal
    // in the loop.
    if (std::system("prlimit --as=1000000000 true >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "prlimit cannot limit the address space here";
    }
    int refused = 0;
    for (const int mebibytes : {14, 18, 24, 32, 48, 64}) {
        SCOPED_TRACE(std::to_string(mebibytes) + " MiB");
        Options options;
        // The shift turns MiB into bytes: 14 << 20 is 14680064. prlimit sets the limit on itself
        // and then becomes the service, so the status waited for below is the service's own.
        options.launcher = {"prlimit", "--as=" + std::to_string(mebibytes << 20)};
        options.admin = true;
        Service service(options);
        service.start(false);
        const int status = service.wait(std::chrono::seconds(3));
        if (status == -1) continue;  // it serves
        // An abort would end the process by a signal and fail here.
        ASSERT_TRUE(WIFEXITED(service.waitStatus())) << service.out() << service.err();
        if (status == 127) continue;  // the loader found no room for the libraries
        EXPECT_EQ(status, 1) << service.out() << service.err();
        const auto lines = parseLogLines(service.out());
        ASSERT_FALSE(lines.empty()) << service.out();
        // The last line is the one that counts, since ordinary lines may have been written before
        // the refusal.
        const std::string& last = lines.back().afterTime;
        EXPECT_TRUE(last.starts_with(kCriticalTag)) << last;
        EXPECT_TRUE(last.find("could not start: ") != std::string::npos ||
                    last.find("start-up failed") != std::string::npos)
            << last;
        // The C++ runtime prints this text when an exception goes uncaught.
        EXPECT_EQ(service.err().find("terminate called"), std::string::npos) << service.err();
        ++refused;
    }
    // Without this the test would pass even if each limit led to one of the two continues above.
    EXPECT_GT(refused, 0);
}

}  // namespace
