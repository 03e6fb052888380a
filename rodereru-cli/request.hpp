#pragma once

#include <string>

#include "cli_args.hpp"

namespace rodereru::cli {

// Validates the parsed command line, runs the query or the update and returns the answer text
// (a JSON document or one of the two plain refusals), without the newline.
[[nodiscard]] std::string handle_request(const Cli& cli);

} // namespace rodereru::cli
