// The uid-map grammar: a map is the identity map exactly when a plain reference reading, over
// ICU's code points and White_Space property, finds one non-blank line with the fields 0, 0 and
// 4294967295.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "rodereru/core/userns.hpp"

namespace core = rodereru::core;
using namespace rodereru::fuzz;

namespace {

bool reference_is_identity(std::string_view text)
{
    if (!icu_valid(text)) {
        return false;
    }
    std::vector<std::string_view> mappings;
    while (!text.empty()) {
        const auto end = text.find('\n');
        // A carriage return before the line feed is White_Space, so trimming removes it.
        const std::string_view line = icu_trim(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (!line.empty()) {
            mappings.push_back(line);
        }
    }
    if (mappings.size() != 1) {
        return false;
    }
    const std::vector<std::string_view> expected {"0", "0", "4294967295"};
    return icu_fields(mappings.front()) == expected;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text = as_text(data, size);
    require(core::uid_map_is_identity(text) == reference_is_identity(text),
        "the uid-map grammar agrees with the reference");
    return 0;
}
