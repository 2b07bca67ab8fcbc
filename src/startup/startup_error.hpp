#pragma once

#include <stdexcept>

namespace startup {

// What stops the start: a setting, a file or an address the service cannot serve with. Its text
// is the service's own message; the service writes it on standard error and exits with status 2,
// kelvra-check reports it as an error.
struct StartupError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace startup
