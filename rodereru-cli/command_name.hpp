#pragma once

#include <string_view>

namespace rodereru::cli {

// The command's name, as its messages and help show it.
inline constexpr std::string_view kCommandName = "vornel-zeradirerezer";

} // namespace rodereru::cli
