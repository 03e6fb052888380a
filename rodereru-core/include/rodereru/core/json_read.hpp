#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace rodereru::core {

struct ParsedJson {
    nlohmann::json value;
    // JSON pointers (e.g. "/users/0/reseller") of every member name that occurred more than
    // once in its object. The value keeps the last occurrence.
    std::vector<std::string> duplicate_members;
};

// Parses exactly one JSON document. Only space, tab, carriage return and line feed may surround
// it; a byte-order mark or a NUL byte anywhere is a parse failure. The failure text describes the
// fault and is valid UTF-8.
[[nodiscard]] std::expected<ParsedJson, std::string> parse_json_document(std::string_view text);

} // namespace rodereru::core
