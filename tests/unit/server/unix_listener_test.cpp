/*
 * Serves FastCGI on a Unix-domain socket and checks the life of its socket file: its mode, its
 * removal when serving ends, and the refusal when another file is in the way. The fixture runs the
 * server on a thread and waits for the socket file to appear. A test may call stop() itself and
 * then look at the path; TearDown stops the server only if that has not happened.
 */
#include "log_capture.hpp"
#include "server/http_server.hpp"
#include "temp_directory.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <thread>

namespace {

using namespace std::chrono_literals;

// The server needs a handler, but no test here sends a request, so this one asks for no body and
// answers 204.
class Nothing : public http::Handler {
public:
    uint64_t bodyWanted(const http::Request&) const override { return 0; }

    void serve(http::Context& ctx) override { ctx.response.writeHeader(204); }
};

// A FastCGI server on a Unix-domain socket in a directory of its own, serving on a thread.
class UnixListener : public testing::Test {
protected:
    void SetUp() override {
        LogCapture::into(log_);
        server::ServerOptions options;
        options.threads = 1;
        server::ListenerOptions fcgi;
        fcgi.address = path_;
        fcgi.protocol = server::Protocol::fastCgi;
        fcgi.source = server::SocketSource::unixPath;
        options.listeners.push_back(fcgi);
        server_ = std::make_unique<server::HttpServer>(handler_, log_, options);
        ASSERT_EQ(server_->refusal(), std::nullopt);
        serving_ = std::thread([this] { ended_ = server_->run(); });
        // Polls for the socket file 500 times at 2 ms, about a second, since the thread gives no
        // signal of its own.
        for (int i = 0; i < 500 && !isSocket(); ++i) std::this_thread::sleep_for(2ms);
        ASSERT_TRUE(isSocket());
    }

    void TearDown() override {
        // Not joinable when the test has already stopped the server, or when SetUp failed before
        // starting the thread.
        if (serving_.joinable()) stop();
    }

    void stop() {
        server_->stop();
        serving_.join();
    }

    bool isSocket() const {
        struct stat status {};

        // lstat looks at the path itself, so a symbolic link to a socket does not count.
        return ::lstat(path_.c_str(), &status) == 0 && S_ISSOCK(status.st_mode);
    }

    // path_ is built from dir_, so dir_ must stay declared above it.
    TempDirectory dir_;
    const std::string path_ = dir_.pathOf("fcgi.sock");
    Nothing handler_;
    logging::Logger log_;
    std::unique_ptr<server::HttpServer> server_;
    std::thread serving_;
    std::string ended_;
};

TEST_F(UnixListener, ItsSocketFileIsGoneWhenServingEnds) {
    struct stat status {};

    ASSERT_EQ(::lstat(path_.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0660u);
    stop();
    EXPECT_EQ(ended_, "http: Server closed");
    EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(UnixListener, AFilePutInItsPlaceMeanwhileIsLeft) {
    // Swaps the live socket file for a plain one of the same name, which stopping must not delete.
    std::filesystem::remove(path_);
    dir_.write("fcgi.sock", "another's");
    stop();
    EXPECT_TRUE(std::filesystem::exists(path_));
}

TEST(UnixListenerRefusal, AFileInTheWayIsNamedBeforeServing) {
    TempDirectory dir;
    const std::string path = dir.write("fcgi.sock", "not a socket");
    Nothing handler;
    logging::Logger log;
    server::ServerOptions options;
    server::ListenerOptions fcgi;
    fcgi.address = path;
    fcgi.protocol = server::Protocol::fastCgi;
    fcgi.source = server::SocketSource::unixPath;
    options.listeners.push_back(fcgi);
    server::HttpServer server(handler, log, options);
    EXPECT_EQ(server.refusal(), "listen unix " + path + ": the file there is not a socket");
    EXPECT_EQ(server::checkUnixListenPath(path, true), server.refusal());
}

}  // namespace
