// Where the FastCGI listener listens: a host and port, a Unix-domain socket, or the listening
// socket a process manager hands over as standard input; cgi-fcgi as the web server.
#include "held_port.hpp"
#include "support/fcgi_client.hpp"
#include "support/pki.hpp"
#include "support/server.hpp"
#include "temp_directory.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <signal.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

namespace fcgi = e2e::fcgi;
using e2e::Options;
using e2e::Service;

// The socket's path stands where a host would, with the port at 0. The text ends in a newline, so
// a test can append further settings to it.
std::string socketConf(const std::string& path) {
    return "HTTPAddr = " + path + "\nHTTPPort = 0\nEnableFcgi = true\n";
}

// writeListen is off because this conf brings its own HTTPAddr and HTTPPort.
Options onSocket(const std::string& path) {
    Options options;
    options.writeListen = false;
    options.conf = socketConf(path);
    return options;
}

// cgi-fcgi as a web server for one request: the CGI variables from its environment, the body
// from its standard input, the CGI answer on its standard output.
e2e::CommandResult cgiFcgi(const std::string& connect,
                           const std::string& method,
                           const std::string& uri,
                           const std::string& body = "") {
    // These words are pasted into a shell command. The quotes keep a ? or & in the URI from the
    // shell; a single quote in `uri` or `body` would end the quoting, so callers must pass none.
    std::string env = "REQUEST_METHOD=" + method + " REQUEST_URI='" + uri +
                      "' SERVER_PROTOCOL=HTTP/1.1 REMOTE_ADDR=192.0.2.9 REMOTE_PORT=4000";
    if (!body.empty()) {
        env += " CONTENT_TYPE=application/x-www-form-urlencoded CONTENT_LENGTH=" +
               std::to_string(body.size());
    }
    // printf '%s' adds no newline and expands nothing in the body, so the bytes piped match
    // CONTENT_LENGTH: "_method=DELETE" gives 14. env -i keeps the test's own environment out of
    // the request. The pipeline's status is that of its last command, so an exchange that hangs
    // ends after 10 seconds with timeout's 124 instead of blocking the test.
    return e2e::runCommand("printf '%s' '" + body + "' | env -i " + env +
                           " timeout 10 cgi-fcgi -bind -connect " + connect);
}

// A Unix-domain socket bound at `path`; listening when asked. The caller closes it.
int unixSocket(const std::string& path, bool listening) {
    // Close-on-exec keeps this descriptor itself out of programs started later; a service gets the
    // socket only when it is handed over as standard input.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address was zeroed and the copy stops one byte short, so sun_path stays terminated. On
    // Linux that leaves 107 bytes for the path.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    // Binding creates the socket file, and listen is tried only after a successful bind. If
    // socket() itself failed, bind fails on -1 and the caller still gets -1.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        (listening && ::listen(fd, 16) != 0)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

TEST(FastCgiStart, TcpListenerNamesTheMode) {
    Options options;
    options.conf = "EnableFcgi = true\n";
    Service service(options);
    service.start();
    EXPECT_TRUE(service.waitForOutput(
        "fcgi server Running on fcgi://127.0.0.1:" + std::to_string(service.port()) + "\n"));
    // Looked at only after the FastCGI line has arrived, so an empty output cannot pass for a
    // missing HTTP line.
    EXPECT_EQ(service.out().find("http server Running"), std::string::npos);
    fcgi::Client client(service.port());
    client.send(fcgi::request(1, fcgi::variables("GET", "/kelvra/version")));
    EXPECT_EQ(fcgi::parseCgi(client.answer(1).stdoutBytes).body, "{\"version\":\"1\"}");
}

TEST(FastCgiStart, CgiFcgiOverTheUnixSocket) {
    TempDirectory sockets;
    const std::string path = sockets.pathOf("k.sock");
    Service service(onSocket(path));
    // start(false) is used wherever no TCP port of the service's own is expected to answer, or the
    // start is meant to fail; the test then does its own waiting.
    service.start(false);
    ASSERT_TRUE(service.waitForOutput("fcgi server Running on fcgi://" + path + "\n"));
    ASSERT_TRUE(service.waitForUnixListener(path));
    e2e::CommandResult r = cgiFcgi(path, "GET", "/kelvra/version");
    EXPECT_EQ(r.status, 0);
    // The whole output is compared, so an extra header or a changed order fails too. 15 is the
    // length of {"version":"1"} in bytes.
    EXPECT_EQ(r.output,
              "Status: 200 OK\r\nContent-Type: application/json; charset=utf-8\r\n"
              "Content-Length: 15\r\n\r\n{\"version\":\"1\"}");
    // The form field has to reach the service through standard input for the answer to be null.
    r = cgiFcgi(path, "POST", "/kelvra/workflow", "_method=DELETE");
    EXPECT_TRUE(r.output.ends_with("\r\n\r\nnull")) << r.output;
    // The reply is not checked here: the last path segment showing up in the service's own output
    // proves that the URI came through.
    r = cgiFcgi(path, "GET", "/kelvra/workflow/over-cgi-fcgi");
    EXPECT_TRUE(service.waitForOutput("over-cgi-fcgi\n"));
}

TEST(FastCgiStart, ATerminationSignalTakesTheSocketFileAlong) {
    TempDirectory sockets;
    const std::string path = sockets.pathOf("k.sock");
    Service service(onSocket(path));
    service.start(false);
    ASSERT_TRUE(service.waitForUnixListener(path));
    // Without this check, the file's absence at the end would prove nothing.
    ASSERT_TRUE(std::filesystem::exists(path));
    ::kill(service.pid(), SIGTERM);
    // 128 + 15 = 143, the shell's way of reporting an end by signal.
    EXPECT_EQ(service.wait(), 128 + SIGTERM);
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(FastCgiStart, ADrainEndsAKeptConnectionOnceItsRequestIsAnswered) {
    Options options;
    options.conf = "EnableFcgi = true\nGraceful = true\n";
    Service service(options);
    service.start();
    fcgi::Client kept(service.port());
    kept.send(fcgi::request(1, fcgi::variables("GET", "/kelvra/version")));
    // The answer is complete before the signal goes out, so the drain meets an open connection
    // with no request in progress.
    ASSERT_TRUE(kept.answer(1).ended);
    ::kill(service.pid(), SIGTERM);
    EXPECT_TRUE(kept.closedByPeer());
    // A finished drain exits 0, where the same signal without Graceful gives 143.
    EXPECT_EQ(service.wait(), 0) << service.out();
}

TEST(FastCgiStart, GracefulTakesNoSocketItCannotHandOver) {
    TempDirectory sockets;
    Options options = onSocket(sockets.pathOf("k.sock"));
    options.conf += "Graceful = true\n";
    Service service(options);
    service.start(false);
    EXPECT_EQ(service.wait(), 2);
    EXPECT_EQ(service.err(),
              "Graceful is switched on, but a restart hands over TCP sockets only, and FastCGI "
              "listens on a Unix-domain socket\n");
}

TEST(FastCgiStart, ASocketFileLeftBehindIsReplaced) {
    TempDirectory sockets;
    const std::string path = sockets.pathOf("k.sock");
    ::close(unixSocket(path, false));  // bound, never listened on, its process gone
    // Closing a bound socket does not remove its file, so the path is taken although nobody
    // listens there.
    Service service(onSocket(path));
    service.start(false);
    ASSERT_TRUE(service.waitForUnixListener(path)) << service.err();
    EXPECT_EQ(cgiFcgi(path, "GET", "/kelvra/version").status, 0);
}

TEST(FastCgiStart, ASocketInUseIsLeftToItsOwner) {
    TempDirectory sockets;
    const std::string path = sockets.pathOf("k.sock");
    Service first(onSocket(path));
    first.start(false);
    // The first service must be listening before the second starts, or its file could look like
    // one left behind.
    ASSERT_TRUE(first.waitForUnixListener(path));
    Service second(onSocket(path));
    second.start(false);
    // Status 1 marks an address that could not be bound; settings or files refused at startup give
    // 2 in the other tests.
    EXPECT_EQ(second.wait(), 1);
    EXPECT_TRUE(second.waitForOutput("fcgi server ListenAndServe:  listen unix " + path +
                                     ": bind: address already in use"))
        << second.out();
    // The second one's end took nothing of the first's.
    EXPECT_TRUE(cgiFcgi(path, "GET", "/kelvra/version").output.ends_with("{\"version\":\"1\"}"));
}

TEST(FastCgiStart, AFileThatIsNoSocketStopsTheStart) {
    TempDirectory sockets;
    const std::string path = sockets.write("k.sock", "keep me");
    Service service(onSocket(path));
    service.start(false);
    EXPECT_EQ(service.wait(), 2);
    EXPECT_EQ(service.err(), "listen unix " + path + ": the file there is not a socket\n");
    EXPECT_EQ(service.out().find("Running on"), std::string::npos);

    struct stat status {};

    // The path must still exist and be a regular file, which shows that the service neither
    // removed it nor put a socket in its place.
    EXPECT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
}

TEST(FastCgiStart, FastCgiNeedsThePlainListener) {
    Options options;
    options.conf = "EnableFcgi = true\nEnableHTTP = false\n";
    Service service(options);
    service.start(false);
    EXPECT_EQ(service.wait(), 2);
    EXPECT_NE(service.err().find("EnableFcgi is switched on, but the plain listener"),
              std::string::npos)
        << service.err();
}

Options onStandardInput(int fd) {
    Options options;
    options.writeListen = false;
    options.conf = "EnableFcgi = true\nEnableStdIo = true\n";
    // The descriptor is only lent: the caller still owns its copy and closes it once the service
    // has started.
    options.standardInput = fd;
    return options;
}

TEST(FastCgiStdIo, ServesTheSocketHandedOverAsStandardInput) {
    TempDirectory sockets;
    const std::string path = sockets.pathOf("manager.sock");
    const int listening = unixSocket(path, true);
    ASSERT_GE(listening, 0);
    Service service(onStandardInput(listening));
    service.start(false);
    ::close(listening);
    ASSERT_TRUE(service.waitForOutput("fcgi server Running on stdin\n")) << service.err();
    e2e::CommandResult r = cgiFcgi(path, "GET", "/kelvra/version");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.output.starts_with("Status: 200 OK\r\n")) << r.output;
    EXPECT_TRUE(r.output.ends_with("{\"version\":\"1\"}"));
    r = cgiFcgi(path, "GET", "/nowhere");
    EXPECT_TRUE(r.output.starts_with("Status: 404 Not Found\r\n")) << r.output;
}

TEST(FastCgiStdIo, ATcpSocketHandedOverIsServedToo) {
    HeldPort listening;
    ASSERT_NE(listening.port(), 0);
    Service service(onStandardInput(listening.fd()));
    service.start(false);
    // Released only after the start, when the service already holds the socket as its standard
    // input. From then on the service alone can accept on that port.
    listening.release();
    ASSERT_TRUE(service.waitForOutput("fcgi server Running on stdin\n"));
    fcgi::Client client(listening.port());
    client.send(fcgi::request(1, fcgi::variables("GET", "/kelvra/version")));
    EXPECT_EQ(fcgi::parseCgi(client.answer(1).stdoutBytes).status, 200);
}

TEST(FastCgiStdIo, StandardInputThatIsNoListeningSocketStopsTheStart) {
    TempDirectory sockets;
    const int file = ::open(sockets.write("plain", "").c_str(), O_RDONLY | O_CLOEXEC);
    const int bound = unixSocket(sockets.pathOf("bound.sock"), false);
    // Each descriptor fails a different check: the first is a plain file, the second a socket that
    // was bound but never put into listening. A fresh service is started for each.
    for (const auto& [fd, reason] : std::vector<std::pair<int, std::string>>{
             {file, "descriptor 0 is not a socket"},
             {bound, "descriptor 0 is a socket that does not listen"}}) {
        Service service(onStandardInput(fd));
        service.start(false);
        EXPECT_EQ(service.wait(), 2);
        EXPECT_EQ(service.err(), "standard input is not a listening socket: " + reason + "\n");
    }
    ::close(file);
    ::close(bound);
}

}  // namespace
