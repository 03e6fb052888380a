#pragma once

#include <cstdint>

namespace rodereru::cli {

// The levels of log records, from the most to the least detailed.
enum class Level : std::uint8_t { trace, debug, info, warn, error };

} // namespace rodereru::cli
