#pragma once

#include "http/handler.hpp"
#include "logging/logger.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace web {

struct ServerOptions {
    std::string address;  // "host:port", ":port", "[v6]:port"; empty: all interfaces, port 80
    bool tcp4Only = false;
    std::chrono::seconds timeout{0};  // read and write time-out; 0: none
    unsigned threads = 0;             // I/O threads; 0: the CPUs this process may run on
    // Called by run() once the listener is open, before serving, with the port it is bound to
    // (the one the system chose for port 0).
    std::function<void(uint16_t port)> listening;
};

class HttpServer {
public:
    HttpServer(Handler& handler, logging::Logger& log, ServerOptions options);
    ~HttpServer();

    // Opens the listener and serves on the calling thread until listening or serving fails,
    // or stop() is called; returns the error's text.
    std::string run();

    // Closes the listener, so run() returns; connections still open end with the server.
    // Callable from any thread, also before run().
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace web
