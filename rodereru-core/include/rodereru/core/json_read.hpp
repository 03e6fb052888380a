#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace rodereru::core {

// Deeper nesting than any real answer holds; a document that goes deeper is refused as
// unparsable, so that no input can make the reader's memory or stack grow without bound.
inline constexpr std::size_t kMaxJsonDepth = 512;

struct ParsedJson {
    nlohmann::json value;

    // Whether `object` (an object inside `value`) held the member `key` more than once. The
    // value keeps the last occurrence.
    [[nodiscard]] bool repeats(const nlohmann::json& object, std::string_view key) const;

    // Member names that occurred more than once, per object of `value`, by the address of the
    // object's storage (which stays put when the value is moved).
    std::map<const void*, std::set<std::string, std::less<>>> repeated_members;
};

// Parses exactly one JSON document. Only space, tab, carriage return and line feed may surround
// it; a byte-order mark or a NUL byte anywhere is a parse failure, and so is nesting deeper than
// kMaxJsonDepth. The failure text describes the fault and is valid UTF-8. Time and memory grow
// linearly with the input.
[[nodiscard]] std::expected<ParsedJson, std::string> parse_json_document(std::string_view text);

} // namespace rodereru::core
