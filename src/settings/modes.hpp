#pragma once

#include "settings/settings.hpp"

namespace web {

// Modes this build does not offer stop the start rather than serving something else: throws
// std::runtime_error naming the first such switch that is on, mutual TLS or automatic
// certificates without the TLS listener, or no listener at all.
void refuseUnofferedModes(const Settings& settings);

}  // namespace web
