#pragma once

#include <cstddef>
#include <cstdint>

namespace http {

// The listening sockets whose traffic is counted apart, by the name their samples carry.
enum class ListenerName : uint8_t { http, https, admin };
inline constexpr size_t kListenerNames = 3;

}  // namespace http
