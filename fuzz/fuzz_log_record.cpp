// One log record with the input as a text value and as a display value: it is exactly one line
// ending in a line feed, valid UTF-8, free of control and line-separator characters; the quoted
// text value unescapes back to the lossy-decoded input; a display value without control or
// line-separator characters is written as it is (backslashes included).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <unicode/uchar.h>

#include "fuzz_support.hpp"
#include "log.hpp"
#include "rodereru/core/text.hpp"

namespace cli = rodereru::cli;
namespace core = rodereru::core;
using namespace rodereru::fuzz;

namespace {

constexpr std::string_view kTime = "2024-05-01T12:00:00.123456Z";

// A character that must never appear raw in a record: it could end a line in some reader, carry a
// terminal control sequence, or reorder the text a terminal shows (explicit bidirectional
// embeddings, overrides and isolates, by their bidirectional class).
bool breaks_lines(UChar32 c)
{
    switch (u_charDirection(c)) {
    case U_LEFT_TO_RIGHT_EMBEDDING:
    case U_RIGHT_TO_LEFT_EMBEDDING:
    case U_LEFT_TO_RIGHT_OVERRIDE:
    case U_RIGHT_TO_LEFT_OVERRIDE:
    case U_POP_DIRECTIONAL_FORMAT:
    case U_LEFT_TO_RIGHT_ISOLATE:
    case U_RIGHT_TO_LEFT_ISOLATE:
    case U_FIRST_STRONG_ISOLATE:
    case U_POP_DIRECTIONAL_ISOLATE: return true;
    default: return u_charType(c) == U_CONTROL_CHAR || c == 0x2028 || c == 0x2029;
    }
}

// A character that a text value must show escaped: one that ICU does not call printable (the
// other categories, C*), a separator other than the plain space (Z*), or a combining mark that
// would attach itself to what precedes it. Written with ICU's printability test and category
// masks, not with the product's own list of categories, so that a slip in that list shows here.
bool needs_escape_in_text(UChar32 c)
{
    const bool separator = (U_GET_GC_MASK(c) & U_GC_Z_MASK) != 0;
    return u_isprint(c) == 0 || (separator && c != ' ') || u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND) != 0;
}

// Reads a quoted text value from the start of `rest` and undoes its escapes; the end of the
// value is the first quotation mark without a backslash. Gives nothing on a malformed escape.
std::optional<std::string> unescape_text(std::string_view& rest)
{
    require(rest.starts_with('"'), "a text value starts with a quotation mark");
    rest.remove_prefix(1);
    std::string value;
    while (!rest.empty()) {
        const char c = rest.front();
        rest.remove_prefix(1);
        if (c == '"') {
            return value;
        }
        if (c != '\\') {
            value += c;
            continue;
        }
        if (rest.empty()) {
            return std::nullopt;
        }
        const char escape = rest.front();
        rest.remove_prefix(1);
        switch (escape) {
        case '"': value += '"'; break;
        case '\\': value += '\\'; break;
        case 't': value += '\t'; break;
        case 'r': value += '\r'; break;
        case 'n': value += '\n'; break;
        case '0': value += '\0'; break;
        case 'u': {
            const auto close = rest.find('}');
            if (!rest.starts_with('{') || close == std::string_view::npos || close < 2 || close > 7) {
                return std::nullopt;
            }
            const std::string digits(rest.substr(1, close - 1));
            if (digits.find_first_not_of("0123456789abcdef") != std::string::npos || digits.starts_with('0')) {
                return std::nullopt; // lower-case hex digits without leading zeros
            }
            const auto code_point = static_cast<UChar32>(std::stoul(digits, nullptr, 16));
            if (code_point > 0x10FFFF || U_IS_SURROGATE(code_point) || !needs_escape_in_text(code_point)) {
                return std::nullopt; // only what must be escaped is escaped
            }
            append_utf8(value, code_point);
            rest.remove_prefix(close + 1);
            break;
        }
        default: return std::nullopt;
        }
    }
    return std::nullopt;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input = as_text(data, size);
    const std::string record = cli::render_record(kTime, cli::Level::error, "pendrel command failed",
        {{"uid", std::uint64_t {1001}}, {"notify", false}, {"msg", cli::QuotedText {input}},
            {"error", cli::UnquotedText {input}}});

    require(record.ends_with('\n') && record.find('\n') == record.size() - 1, "a record is exactly one line");
    require(core::is_valid_utf8(record), "a record is valid UTF-8");
    const std::string_view line(record.data(), record.size() - 1);
    for (const IcuChar& c : icu_decode(line)) {
        require(!breaks_lines(c.code_point), "a record holds no control or line-separator character");
    }

    std::string_view rest = line;
    const std::string prefix = std::string(kTime) + " ERROR pendrel command failed uid=1001 notify=false msg=";
    require(rest.starts_with(prefix), "time, level, message and plain fields come first");
    rest.remove_prefix(prefix.size());

    const std::string_view quoted = rest;
    const auto text = unescape_text(rest);
    require(text.has_value(), "the text value is quoted and its escapes are well formed");
    require(*text == core::decode_utf8_lossy(input), "the text value unescapes to the lossy-decoded input");
    for (const IcuChar& c : icu_decode(quoted.substr(0, quoted.size() - rest.size()))) {
        require(!needs_escape_in_text(c.code_point), "a text value shows no non-printable character raw");
    }

    require(rest.starts_with(" error="), "the display field follows the text field");
    rest.remove_prefix(std::string_view(" error=").size());
    const std::string lossy = core::decode_utf8_lossy(input);
    bool plain = true;
    for (const IcuChar& c : icu_decode(lossy)) {
        plain = plain && !breaks_lines(c.code_point);
    }
    if (plain) {
        require(rest == lossy, "a display value without control characters is written as it is");
    }
    return 0;
}
