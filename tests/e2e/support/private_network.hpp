#pragma once

#include <optional>
#include <string>

namespace e2e {

// Moves this test process into a network namespace of its own with the loopback interface up,
// so a service it starts on all interfaces, port 8080, is reachable from nowhere else and
// clashes with nothing else. The reason when the machine does not allow it.
std::optional<std::string> enterPrivateNetwork();

}  // namespace e2e
