/*
 * Runs nginx as a child process for as long as an Nginx object lives. The constructor calls
 * launch() up to ten times; each call picks a port, writes the configuration for it, forks and
 * polls until the child itself listens there. A failed launch() has already reaped its child and
 * set pid_ back to -1, so neither the next attempt nor the destructor has a process left to deal
 * with.
 */
#include "support/nginx.hpp"

#include "support/server.hpp"

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <signal.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace e2e {

using namespace std::chrono_literals;

namespace {

std::string nginxBinary() {
    // Without the absolute path, the bare name leaves the search along PATH to execlp.
    return std::filesystem::exists("/usr/sbin/nginx") ? "/usr/sbin/nginx" : "nginx";
}

}  // namespace

Nginx::Nginx(std::string http, std::string location)
    : http_(std::move(http)), location_(std::move(location)) {
    constexpr int kAttempts = 10;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (launch()) return;
    }
    // The log is read here because the temporary directory goes away with the members once the
    // constructor throws.
    throw std::runtime_error("nginx did not start:\n" + errorLog());
}

Nginx::~Nginx() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // 200 polls of 10 ms give nginx about two seconds to end on SIGTERM; after that it is killed,
    // and the blocking wait collects it so no zombie stays behind.
    for (int i = 0; i < 200; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
        std::this_thread::sleep_for(10ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
}

std::string Nginx::errorLog() const {
    std::ifstream in(dir_.path() / "error.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool Nginx::launch() {
    // Chosen anew on each attempt, since the port is merely free at this moment and may be gone
    // when nginx binds it.
    port_ = unusedPort();
    const std::string dir = dir_.path().string();
    dir_.write("nginx.conf",
               "master_process off;\n"
               "error_log " +
                   dir +
                   "/error.log info;\n"
                   "events { worker_connections 1024; }\n"
                   "http {\n"
                   "    access_log off;\n"
                   "    client_max_body_size 16m;\n"
                   "    client_body_temp_path " +
                   dir +
                   "/client_body;\n"
                   "    proxy_temp_path " +
                   dir +
                   "/proxy;\n"
                   "    fastcgi_temp_path " +
                   dir +
                   "/fastcgi;\n"
                   "    uwsgi_temp_path " +
                   dir +
                   "/uwsgi;\n"
                   "    scgi_temp_path " +
                   dir + "/scgi;\n" + http_ +
                   "\n"
                   "    server {\n"
                   "        listen 127.0.0.1:" +
                   std::to_string(port_) +
                   ";\n"
                   "        location / {\n" +
                   location_ +
                   "\n        }\n"
                   "    }\n"
                   "}\n");
    pid_ = ::fork();
    if (pid_ == 0) {
        const int out = ::open((dir + "/stderr.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(out, 1);
        ::dup2(out, 2);
        const std::string binary = nginxBinary();
        // With the daemon mode off, the forked process stays nginx itself, so pid_ remains the
        // process to poll and to signal.
        const std::string global = "daemon off; pid " + dir + "/nginx.pid;";
        ::execlp(binary.c_str(),
                 binary.c_str(),
                 "-p",
                 dir.c_str(),
                 "-c",
                 (dir + "/nginx.conf").c_str(),
                 "-e",
                 (dir + "/error.log").c_str(),
                 "-g",
                 global.c_str(),
                 static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        // Looks for the listener among this child's own sockets, so another process that took the
        // port does not pass for nginx.
        if (processListensOn(pid_, port_)) return true;
        // An nginx that could not bind, or an exec that failed with 127, ends here at once instead
        // of using up the ten seconds.
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return false;
}

}  // namespace e2e
