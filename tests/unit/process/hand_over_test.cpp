/*
 * Checks how a worker takes over listening sockets and a ready channel that are named to it by
 * descriptor number in environment variables. A table of descriptors of different kinds goes
 * through the two checks that accept or refuse a number. The fixture tests then play the master:
 * they set the variables, let readEnvironment take or refuse them, have handOver fill in listener
 * options, and read what ready sends on the channel. Those calls go in that order, because ready
 * reports the listeners that handOver was asked about. The last test covers the other side, where
 * the environment for a child is built.
 */
#include "process/hand_over.hpp"

#include "held_port.hpp"
#include "log_capture.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

using base::UniqueFd;

// The port is left at zero, so the kernel picks a free one and tests running side by side do not
// collide. Without `listening` the socket is bound but refused by whyNotListening.
UniqueFd tcpSocket(bool listening) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    if (listening) ::listen(fd.fd(), 4);
    return fd;
}

// The length given to bind covers the family alone, which is how Linux is asked to choose an
// abstract name, so no socket file has to be removed afterwards.
UniqueFd unixListener() {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;  // an autobound abstract address
    ::bind(fd.fd(), reinterpret_cast<sockaddr*>(&address), sizeof(sa_family_t));
    ::listen(fd.fd(), 4);
    return fd;
}

// The write end goes to `other`, so the pipe keeps both ends open for as long as the caller holds
// the two.
UniqueFd readEnd(UniqueFd& other) {
    int ends[2];
    ::pipe2(ends, O_CLOEXEC);
    other.reset(ends[1]);
    return UniqueFd(ends[0]);
}

// A channel as a master makes it: one end is returned, the worker's is `other`.
UniqueFd channelEnd(UniqueFd& other) {
    int ends[2];
    ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends);
    other.reset(ends[1]);
    return UniqueFd(ends[0]);
}

// Still open on return: the test needs its number first and closes it afterwards.
UniqueFd closedDescriptor() {
    return UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));  // closed by the case
}

const std::string kNoChannel = "is not a Unix-domain packet socket";

// The two answers hold only the end of the message, as the number in front of it is known only at
// run time. An empty answer means the check accepts the descriptor.
struct DescriptorCase {
    std::string name;
    std::function<UniqueFd(UniqueFd& held)> make;  // `held`: what must stay open with it
    bool close;                                    // test a descriptor number no longer open
    std::string listening;                         // whyNotListening's answer
    std::string channel;                           // whyNotReportChannel's answer
};

class Descriptors : public testing::TestWithParam<DescriptorCase> {};

TEST_P(Descriptors, AreCheckedForWhatTheyAreNamedAs) {
    UniqueFd held;
    UniqueFd fd = GetParam().make(held);
    ASSERT_TRUE(fd);
    const int number = fd.fd();
    // The number is noted before this, since a reset UniqueFd no longer holds it.
    if (GetParam().close) fd.reset();
    // Puts the number in front of a refusal and leaves acceptance empty: for descriptor 7, "is not
    // listening" becomes "descriptor 7 is not listening".
    const auto named = [number](std::string why) {
        return why.empty() ? why : "descriptor " + std::to_string(number) + " " + why;
    };
    EXPECT_EQ(process::whyNotListening(number), named(GetParam().listening));
    EXPECT_EQ(process::whyNotReportChannel(number), named(GetParam().channel));
}

// One row passes each check: TcpListening the first, Channel the second. UnixListening fails both,
// being neither TCP nor a packet socket.
INSTANTIATE_TEST_SUITE_P(
    Table,
    Descriptors,
    testing::Values(
        DescriptorCase{
            "TcpListening", [](UniqueFd&) { return tcpSocket(true); }, false, "", kNoChannel},
        DescriptorCase{"TcpNotListening",
                       [](UniqueFd&) { return tcpSocket(false); },
                       false,
                       "is not listening",
                       kNoChannel},
        DescriptorCase{"UnixListening",
                       [](UniqueFd&) { return unixListener(); },
                       false,
                       "is not a TCP socket",
                       kNoChannel},
        DescriptorCase{"Udp",
                       [](UniqueFd&) { return UniqueFd(::socket(AF_INET, SOCK_DGRAM, 0)); },
                       false,
                       "is not a TCP socket",
                       kNoChannel},
        DescriptorCase{"Channel", channelEnd, false, "is not a TCP socket", ""},
        DescriptorCase{"Pipe", readEnd, false, "is not a socket", kNoChannel},
        DescriptorCase{"File",
                       [](UniqueFd&) { return UniqueFd(::open("/dev/null", O_RDONLY)); },
                       false,
                       "is not a socket",
                       kNoChannel},
        DescriptorCase{"NotOpen",
                       [](UniqueFd&) { return closedDescriptor(); },
                       true,
                       "is not open",
                       "is not open"}),
    [](const auto& info) { return info.param.name; });

// The refusal goes by number alone, so the answer is the same for both checks whatever the test
// runner has attached to these descriptors.
TEST(Descriptors, StandardOnesAreNeverAHandOver) {
    for (int fd : {0, 1, 2}) {
        EXPECT_EQ(process::whyNotListening(fd),
                  "descriptor " + std::to_string(fd) + " is a standard descriptor");
        EXPECT_EQ(process::whyNotReportChannel(fd),
                  "descriptor " + std::to_string(fd) + " is a standard descriptor");
    }
}

// Sets the hand-over variables for one case and clears them again.
class HandOverVariables : public testing::Test {
protected:
    // The environment belongs to the whole process, so a variable left behind would reach the
    // tests that run later.
    void TearDown() override {
        for (auto name :
             {process::kListenPidVariable, process::kListenersVariable, process::kReadyVariable}) {
            ::unsetenv(std::string(name).c_str());
        }
    }

    static void set(std::string_view name, const std::string& value) {
        ::setenv(std::string(name).c_str(), value.c_str(), 1);
    }

    // A variable set to an empty value still counts as present, since getenv returns null only for
    // one that is unset.
    static bool variablesGone() {
        for (auto name :
             {process::kListenPidVariable, process::kListenersVariable, process::kReadyVariable}) {
            if (std::getenv(std::string(name).c_str())) return false;
        }
        return true;
    }

    // The capture is not cleared within a test, so a loop leaves its warnings here in order, and
    // comparing the whole vector also catches one too many.
    std::vector<std::string> warnings() const {
        std::vector<std::string> texts;
        for (const auto& line : capture.lines()) {
            if (line.level == logging::Level::warning) texts.push_back(line.plain.message);
        }
        return texts;
    }

    logging::Logger log;
    // Has to stay below `log`, because members are initialised in the order of their declaration
    // and this one uses it.
    LogCapture& capture = LogCapture::into(log);
    process::HandOver handOver;
};

TEST_F(HandOverVariables, NamingAnotherProcessIsIgnoredWithAWarning) {
    HeldPort port;
    UniqueFd writeEnd;
    UniqueFd readEnd = channelEnd(writeEnd);
    const std::string listeners = "http=" + std::to_string(port.fd()) + "@127.0.0.1:1";
    // An empty string stands for leaving the pid variable unset. The worker's own pid is passed in
    // as 4711, so the real one plays no part.
    for (const char* pid : {"", "1"}) {
        if (*pid) set(process::kListenPidVariable, pid);
        set(process::kReadyVariable, std::to_string(writeEnd.fd()));
        set(process::kListenersVariable, listeners);
        // A new object for each turn, hiding the fixture's, so nothing carries over from the turn
        // before.
        process::HandOver handOver;
        handOver.readEnvironment(log, 4711);
        EXPECT_FALSE(handOver.handedOver());
        EXPECT_TRUE(variablesGone());
        handOver.ready({port.fd()});
        server::ListenerOptions listener;
        handOver.handOver("http", listener, log);
        EXPECT_EQ(listener.inherited, -1);
    }
    const std::string named = "KELVRA_READY_FD=" + std::to_string(writeEnd.fd()) +
                              " and KELVRA_LISTEN_FDS=" + listeners + " ignored: ";
    EXPECT_EQ(
        warnings(),
        (std::vector<std::string>{named + "KELVRA_LISTEN_PID is not set, and this is process 4711",
                                  named + "KELVRA_LISTEN_PID is 1, and this is process 4711"}));
    // Nothing was written to the channel, nor closed.
    EXPECT_EQ(::fcntl(writeEnd.fd(), F_GETFD), FD_CLOEXEC);
    ::fcntl(readEnd.fd(), F_SETFL, O_NONBLOCK);
    char byte;
    // With the read end non-blocking, -1 means an open but empty channel: a message would give 1
    // and a closed write end 0.
    EXPECT_EQ(::read(readEnd.fd(), &byte, 1), -1);
}

// Of the four items one is good, one names a socket that does not listen, one repeats a descriptor
// and one is malformed. Each bad item costs only itself, and the good one is still taken.
TEST_F(HandOverVariables, NamingThisProcessTakesWhatChecksOutAndWarnsOfTheRest) {
    UniqueFd listening = tcpSocket(true);
    UniqueFd notListening = tcpSocket(false);
    UniqueFd writeEnd;
    UniqueFd readEnd = channelEnd(writeEnd);
    // Used by both the http and the admin item: the first keeps the descriptor, the second is
    // refused.
    const std::string fd = std::to_string(listening.fd());
    set(process::kListenPidVariable, "4711");
    set(process::kReadyVariable, std::to_string(writeEnd.release()));
    set(process::kListenersVariable,
        "http=" + fd + "@:8080;https=" + std::to_string(notListening.fd()) + "@:10443;admin=" + fd +
            "@:8088;bad");
    handOver.readEnvironment(log, 4711);
    EXPECT_TRUE(handOver.handedOver());
    EXPECT_TRUE(variablesGone());
    EXPECT_EQ(warnings(),
              (std::vector<std::string>{
                  "KELVRA_LISTEN_FDS item \"https=" + std::to_string(notListening.fd()) +
                      "@:10443\" ignored: descriptor " + std::to_string(notListening.fd()) +
                      " is not listening",
                  "KELVRA_LISTEN_FDS item \"admin=" + fd + "@:8088\" ignored: descriptor " + fd +
                      " is named twice",
                  "KELVRA_LISTEN_FDS item \"bad\" ignored: it is not name=descriptor@address"}));

    server::ListenerOptions http;
    http.address = ":8080";
    handOver.handOver("http", http, log);
    // Compares the number and gives up ownership in one step, so that `served` below is the one
    // owner that closes it.
    EXPECT_EQ(http.inherited, listening.release());
    server::ListenerOptions https;
    handOver.handOver("https", https, log);
    EXPECT_EQ(https.inherited, -1);
    const UniqueFd served(http.inherited);

    // The master hears "ready" with the sockets as they serve now: the one handed over, and one
    // the listener opened afresh.
    UniqueFd fresh = tcpSocket(true);
    handOver.ready({http.inherited, fresh.fd()});
    // Zero-filled and longer than the 23 characters expected, so the received text ends in a null
    // byte for the string comparison.
    char said[64] = {};
    // Room for two descriptors, aligned as the control message header at its start requires.
    alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))];
    iovec part{said, sizeof said};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ASSERT_GT(::recvmsg(readEnd.fd(), &message, MSG_CMSG_CLOEXEC), 0);
    // Names follow the order of the handOver calls, matching the order of the sockets given to
    // ready. The https options were given no address, so nothing follows its "@", not even the
    // ":10443" of the refused item.
    EXPECT_STREQ(said, "ready\nhttp@:8080\nhttps@");
    const cmsghdr* header = CMSG_FIRSTHDR(&message);
    ASSERT_NE(header, nullptr);
    ASSERT_EQ(header->cmsg_len, CMSG_LEN(2 * sizeof(int)));
    int received[2];
    // Copied out because the data of a control message need not be aligned for int.
    std::memcpy(received, CMSG_DATA(header), sizeof received);
    // These are new numbers for the same sockets, so closing them leaves `served` and `fresh`
    // open.
    for (int fd : received) {
        EXPECT_EQ(process::whyNotListening(fd), "");
        ::close(fd);
    }
    EXPECT_NE(handOver.channel(), -1);  // open for the master's word
}

// Each value fails at a different step: 1 is a standard descriptor, 3x is not a number, and 999 is
// a number with nothing open behind it.
TEST_F(HandOverVariables, ChannelThatIsNoChannelIsIgnored) {
    for (const std::string value : {"1", "3x", "999"}) {
        set(process::kListenPidVariable, "4711");
        set(process::kReadyVariable, value);
        process::HandOver handOver;
        handOver.readEnvironment(log, 4711);
        handOver.failed("never written");
    }
    EXPECT_EQ(warnings(),
              (std::vector<std::string>{
                  "KELVRA_READY_FD=1 ignored: descriptor 1 is a standard descriptor",
                  "KELVRA_READY_FD=3x ignored: it is not a descriptor number",
                  "KELVRA_READY_FD=999 ignored: descriptor 999 is not open"}));
    // By now the object that was given 1 is destroyed, so this also shows that a refused
    // descriptor is not closed.
    EXPECT_NE(::fcntl(1, F_GETFD), -1);
}

TEST(WorkerEnvironment, ReplacesTheHandOverAndNamesTheChild) {
    // KELVRA_READY_FDX begins like a variable that is replaced, yet must be kept, so names have to
    // match up to the "=".
    std::string entries[] = {"PATH=/bin",
                             "KELVRA_LISTEN_FDS=http=9@:1",
                             "KELVRA_READY_FD=8",
                             "KELVRA_LISTEN_PID=12",
                             "KELVRA_READY_FDX=kept",
                             "TZ=UTC"};
    std::vector<char*> current;
    // The pointers lead into `entries`, which therefore has to stay unchanged while they are in
    // use.
    for (std::string& entry : entries) current.push_back(entry.data());
    current.push_back(nullptr);

    process::WorkerEnvironment environment(current.data(), "http=5@:8080", 6);
    // The longest pid comes first, so a shorter one written after it must leave no old digits:
    // after 4194304, naming 7 has to give "KELVRA_LISTEN_PID=7".
    for (pid_t pid : {pid_t(4194304), pid_t(7), pid_t(0)}) {
        environment.namePid(pid);
        std::vector<std::string> seen;
        for (char** entry = environment.entries(); *entry; ++entry) seen.emplace_back(*entry);
        EXPECT_EQ(seen,
                  (std::vector<std::string>{"PATH=/bin",
                                            "KELVRA_READY_FDX=kept",
                                            "TZ=UTC",
                                            "KELVRA_LISTEN_FDS=http=5@:8080",
                                            "KELVRA_READY_FD=6",
                                            "KELVRA_LISTEN_PID=" + std::to_string(pid)}));
    }
}

}  // namespace
