// The strict JSON reader: it never throws, accepts exactly what nlohmann accepts apart from a NUL
// byte, a leading byte-order mark or nesting beyond its depth limit, yields nlohmann's value,
// records repeated members only of objects in that value and only for names they hold, and
// describes every failure in valid UTF-8, a syntax error at the line and column where nlohmann
// places it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_support.hpp"
#include "rodereru/core/json_read.hpp"
#include "rodereru/core/text.hpp"

namespace core = rodereru::core;
using namespace rodereru::fuzz;
using nlohmann::json;

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The deepest nesting of containers, counted without recursion: the reference may be nested far
// beyond what a recursive walk could take.
std::size_t depth_of(const json& value)
{
    std::size_t deepest = 0;
    std::vector<std::pair<const json*, std::size_t>> pending {{&value, 0}};
    while (!pending.empty()) {
        const auto [node, depth] = pending.back();
        pending.pop_back();
        if (!node->is_structured()) {
            continue;
        }
        deepest = std::max(deepest, depth + 1);
        for (const auto& element : *node) {
            pending.emplace_back(&element, depth + 1);
        }
    }
    return deepest;
}

// Every object inside `value`, by the address of its storage.
void collect_objects(const json& value, std::map<const void*, const json*>& out)
{
    std::vector<const json*> pending {&value};
    while (!pending.empty()) {
        const json* node = pending.back();
        pending.pop_back();
        if (node->is_object()) {
            out.emplace(&node->get_ref<const json::object_t&>(), node);
        }
        if (node->is_structured()) {
            for (const auto& element : *node) {
                pending.push_back(&element);
            }
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text = as_text(data, size);
    const json reference = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    const bool accepted = !reference.is_discarded() && !core::has_nul(text) && !text.starts_with(kByteOrderMark)
                          && depth_of(reference) <= core::kMaxJsonDepth;

    // An exception escaping here ends the run as a crash.
    const auto parsed = core::parse_json_document(text);
    require(parsed.has_value() == accepted,
        "the reader accepts what nlohmann accepts, less NUL, byte-order mark and too deep nesting");
    if (!parsed) {
        require(
            !parsed.error().empty() && core::is_valid_utf8(parsed.error()), "a failure is described in valid UTF-8");
        // A syntax error is placed where nlohmann places it in the same input, whatever the reader
        // leaves out of long runs of blanks before parsing.
        const std::string_view failure = parsed.error();
        if (failure.starts_with("parse error at line ")) {
            std::string expected;
            try {
                const json thrown_before_this = json::parse(text.begin(), text.end());
            } catch (const json::parse_error& error) {
                expected = error.what();
            }
            const std::string_view place = failure.substr(0, failure.find(": ") + 2);
            require(expected.find(place) != std::string::npos, "a failure is placed where nlohmann places it");
        }
        return 0;
    }
    require(parsed->value == reference, "the value is nlohmann's value");
    std::map<const void*, const json*> objects;
    collect_objects(parsed->value, objects);
    for (const auto& [address, names] : parsed->repeated_members) {
        const auto object = objects.find(address);
        require(object != objects.end(), "a repeated member is recorded for an object of the document");
        for (const std::string& name : names) {
            require(object->second->contains(name), "the object keeps the last occurrence of a repeated member");
            require(parsed->repeats(*object->second, name), "a recorded repetition is reported");
        }
    }
    return 0;
}
