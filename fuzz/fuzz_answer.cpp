// The answer documents, for any failure text, timestamp and booleans: one line without
// control characters, starting with "{", byte for byte the compact form (members in order,
// escapes as fixed), and parsing back with nlohmann to the same members and values, the result
// being the lossy-decoded text.
//
// Input: one byte of flags, eight bytes of timestamp (little-endian), the result text.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "answer.hpp"
#include "fuzz_support.hpp"
#include "rodereru/core/text.hpp"

namespace cli = rodereru::cli;
namespace core = rodereru::core;
using namespace rodereru::fuzz;
using nlohmann::ordered_json;

namespace {

// A JSON string: quotation mark and backslash escaped, \b \t \n \f \r for their controls, other
// controls below 0x20 as \u00xx in lower-case hex, everything else as it is.
std::string json_string(std::string_view text)
{
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20U) {
                std::array<char, 8> escape {};
                std::snprintf(escape.data(), escape.size(), "\\u%04x", static_cast<unsigned>(c));
                out += escape.data();
            } else {
                out += c;
            }
        }
    }
    return out + "\"";
}

std::string expected_document(std::string_view result, std::uint64_t timestamp, std::optional<bool> notify_user,
    std::optional<bool> notifications_allowed)
{
    std::string out = "{\"result\":" + json_string(result) + ",\"timestamp\":" + std::to_string(timestamp);
    if (notify_user) {
        out += std::string(",\"notifyUser\":") + (*notify_user ? "true" : "false");
    }
    if (notifications_allowed) {
        out += std::string(",\"notificationsAllowed\":") + (*notifications_allowed ? "true" : "false");
    }
    return out + "}";
}

void check_parses_back(const std::string& document, const std::string& result, std::uint64_t timestamp,
    std::optional<bool> notify_user, std::optional<bool> notifications_allowed)
{
    const ordered_json parsed = ordered_json::parse(document, nullptr, /*allow_exceptions=*/false);
    require(parsed.is_object(), "the document parses back as an object");
    auto member = parsed.begin();
    require(member != parsed.end() && member.key() == "result" && member->is_string()
                && member->get<std::string>() == result,
        "result comes first and parses back to the lossy-decoded text");
    ++member;
    require(member != parsed.end() && member.key() == "timestamp" && member->is_number_unsigned()
                && member->get<std::uint64_t>() == timestamp,
        "timestamp comes second and parses back to the same number");
    ++member;
    for (const auto& [name, flag] :
        {std::pair {"notifyUser", notify_user}, std::pair {"notificationsAllowed", notifications_allowed}}) {
        if (flag) {
            require(
                member != parsed.end() && member.key() == name && member->is_boolean() && member->get<bool>() == *flag,
                "a present boolean parses back in its place");
            ++member;
        }
    }
    require(member == parsed.end(), "an absent boolean leaves no member");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view input = as_text(data, size);
    const auto flags = input.empty() ? 0U : static_cast<unsigned char>(input.front());
    input.remove_prefix(input.empty() ? 0 : 1);
    std::uint64_t timestamp = 0;
    for (std::size_t i = 0; i < 8 && !input.empty(); ++i) {
        timestamp |= std::uint64_t {static_cast<unsigned char>(input.front())} << (8 * i);
        input.remove_prefix(1);
    }
    // Bit 0x10: an error document with the rest as its failure text; otherwise bit 0x01: a query
    // document with the booleans of bits 0x02 and 0x08; otherwise an update document.
    const bool error = (flags & 0x10U) != 0;
    const bool query = !error && (flags & 0x01U) != 0;
    const auto notify_user = query ? std::optional<bool>((flags & 0x02U) != 0) : std::nullopt;
    const auto notifications_allowed = query ? std::optional<bool>((flags & 0x08U) != 0) : std::nullopt;

    std::string document;
    std::string result = "success";
    if (error) {
        document = cli::error_document(input, timestamp);
        result = "error: " + core::decode_utf8_lossy(input);
    } else if (query) {
        document = cli::query_document(timestamp, *notify_user, *notifications_allowed);
    } else {
        document = cli::update_document(timestamp);
    }

    require(cli::exit_status_for(document) == 0, "every document begins with an opening brace");
    require(core::is_valid_utf8(document), "a document is valid UTF-8");
    for (const char c : document) {
        require(static_cast<unsigned char>(c) >= 0x20U, "a document holds no line break or other control byte");
    }
    require(document == expected_document(result, timestamp, notify_user, notifications_allowed),
        "the document has its exact compact form");
    check_parses_back(document, result, timestamp, notify_user, notifications_allowed);
    return 0;
}
