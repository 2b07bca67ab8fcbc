#include "settings/modes.hpp"

#include <stdexcept>
#include <string>
#include <utility>

namespace web {

void refuseUnofferedModes(const Settings& s) {
    const std::pair<bool, const char*> modes[] = {
        {s.Listen.EnableFcgi, "EnableFcgi"},
    };
    for (const auto& [on, name] : modes) {
        if (on)
            throw std::runtime_error(std::string(name) +
                                     " is switched on, but this build does not offer it");
    }
    if (s.Listen.EnableMutualHTTPS && !s.Listen.EnableHTTPS) {
        throw std::runtime_error(
            "EnableMutualHTTPS is switched on, but the TLS listener it checks "
            "client certificates for is not (EnableHTTPS is off)");
    }
    if (s.Listen.AutoTLS && !s.Listen.EnableHTTPS) {
        throw std::runtime_error(
            "AutoTLS is switched on, but the TLS listener it obtains certificates for is not "
            "(EnableHTTPS is off)");
    }
    if (!s.Listen.EnableHTTP && !s.Listen.EnableHTTPS) {
        throw std::runtime_error("no listener is enabled (EnableHTTP and EnableHTTPS are off)");
    }
}

}  // namespace web
