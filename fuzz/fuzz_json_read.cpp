// The strict JSON reader: it never throws, accepts exactly what nlohmann accepts apart from a NUL
// byte or a leading byte-order mark, yields nlohmann's value, names repeated members by
// well-formed JSON pointers, and describes every failure in valid UTF-8.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_support.hpp"
#include "rodereru/core/json_read.hpp"
#include "rodereru/core/text.hpp"

namespace core = rodereru::core;
using namespace rodereru::fuzz;
using nlohmann::json;

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool is_json_pointer(const std::string& pointer)
{
    try {
        const json::json_pointer parsed(pointer);
        return !pointer.empty();
    } catch (const json::exception&) {
        return false;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text = as_text(data, size);
    const json reference = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    const bool accepted = !reference.is_discarded() && !core::has_nul(text) && !text.starts_with(kByteOrderMark);

    // An exception escaping here ends the run as a crash.
    const auto parsed = core::parse_json_document(text);
    require(parsed.has_value() == accepted, "the reader accepts what nlohmann accepts, less NUL and byte-order mark");
    if (!parsed) {
        require(
            !parsed.error().empty() && core::is_valid_utf8(parsed.error()), "a failure is described in valid UTF-8");
        return 0;
    }
    require(parsed->value == reference, "the value is nlohmann's value");
    for (const std::string& pointer : parsed->duplicate_members) {
        require(is_json_pointer(pointer), "a repeated member is named by a JSON pointer");
    }
    return 0;
}
