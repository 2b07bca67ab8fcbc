#pragma once

#include <string_view>

namespace controllers {

// Module path and unit of this service's controllers; with a class name it forms the key under
// which that controller's route rows are filed.
inline constexpr std::string_view kUnitPath = "kelvra-workflow/controllers";

}  // namespace controllers
