// The configs reader's answer: its output is read exactly when, lossy-decoded and trimmed at
// White_Space, it is one JSON document; the flag is the boolean member notification_allowed of an
// object and false for every other document; the failure texts are valid UTF-8.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "configs_reader.hpp"
#include "fuzz_support.hpp"
#include "rodereru/core/process.hpp"
#include "rodereru/core/text.hpp"

namespace cli = rodereru::cli;
namespace core = rodereru::core;
using namespace rodereru::fuzz;
using nlohmann::json;

namespace {

constexpr std::string_view kParseFailure = "failed to parse configs_reader output: ";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

void check_parse(std::string_view out)
{
    const std::string decoded = icu_lossy(out);
    const std::string_view trimmed = icu_trim(decoded);
    // nlohmann skips a leading byte-order mark and stops at a NUL byte; our reader refuses both.
    const json reference = json::parse(trimmed.begin(), trimmed.end(), nullptr, /*allow_exceptions=*/false);
    const bool document = !reference.is_discarded() && !core::has_nul(trimmed) && !trimmed.starts_with(kByteOrderMark);

    const auto allowed = cli::parse_configs_reader_output(out);
    require(allowed.has_value() == document, "the output is read exactly when it is one JSON document");
    if (!allowed) {
        require(allowed.error().starts_with(kParseFailure), "a parse failure text has its fixed prefix");
        require(core::is_valid_utf8(allowed.error()), "a parse failure text is valid UTF-8");
        return;
    }
    const auto member = reference.is_object() ? reference.find("notification_allowed") : reference.end();
    const bool expected = member != reference.end() && member->is_boolean() && member->get<bool>();
    require(*allowed == expected, "allowed is the boolean member notification_allowed, else false");
}

// A failed run: both outputs lossy-decoded and otherwise unchanged.
void check_failure_text(std::string_view input)
{
    const std::size_t half = input.size() / 2;
    const core::Finished run {
        .wait_status = 2 << 8, .out = std::string(input.substr(0, half)), .err = std::string(input.substr(half))};
    const std::string text = cli::configs_reader_failure_text(run);
    require(core::is_valid_utf8(text), "the failure text of a failed run is valid UTF-8");
    require(text
                == "Unable to get \"notifications_enabled\" parameter, reason: " + icu_lossy(run.out) + " \n "
                       + icu_lossy(run.err),
        "the failure text carries both outputs decoded and untrimmed");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input = as_text(data, size);
    check_parse(input);
    check_failure_text(input);
    return 0;
}
