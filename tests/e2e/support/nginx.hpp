#pragma once

#include "temp_directory.hpp"

#include <string>
#include <sys/types.h>

namespace e2e {

// nginx as a front server, started as an ordinary process (no daemon, no worker processes) in
// a temporary directory of its own, its configuration, logs and temporary files all there, on
// a port of 127.0.0.1 it picked. A port another process took first is given up for another.
class Nginx {
public:
    // `http` goes into the http block (an upstream), `location` into `location /`.
    Nginx(std::string http, std::string location);
    ~Nginx();
    Nginx(const Nginx&) = delete;
    Nginx& operator=(const Nginx&) = delete;

    int port() const { return port_; }

    std::string errorLog() const;

private:
    // Whether it came up on `port_`.
    bool launch();

    TempDirectory dir_;
    std::string http_;
    std::string location_;
    int port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace e2e
