// Readers of the control-panel helper's answers: they never crash, their failure texts are valid
// UTF-8, what they accept is what nlohmann reads from the same document, the administrator list
// is accepted whenever it is a plain array of strings, and the feature answer is "true" exactly
// when ICU's White_Space trimming leaves "true".

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_support.hpp"
#include "rodereru/core/text.hpp"
#include "rodereru/plugins/zidav.hpp"

namespace core = rodereru::core;
namespace plugins = rodereru::plugins;
using namespace rodereru::fuzz;
using nlohmann::json;

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// nlohmann's own reading of the answer: a discarded value when it does not parse. It skips a
// leading byte-order mark and stops at a NUL byte, both of which our reader refuses.
json reference_parse(std::string_view answer)
{
    return json::parse(answer.begin(), answer.end(), nullptr, /*allow_exceptions=*/false);
}

bool guarded(std::string_view answer)
{
    return !core::has_nul(answer) && !answer.starts_with(kByteOrderMark);
}

// The reseller of one UserInfo in either form.
const json* reseller_of(const json& user)
{
    if (user.is_object() && user.contains("reseller")) {
        return &user.at("reseller");
    }
    if (user.is_array() && user.size() == 1) {
        return &user.front();
    }
    return nullptr;
}

void check_lookup_result(std::string_view answer, const json& reference)
{
    const auto result = plugins::parse_lookup_result(answer);
    if (!result) {
        require(core::is_valid_utf8(result.error()), "a lookup failure text is valid UTF-8");
        return;
    }
    require(guarded(answer) && !reference.is_discarded(), "an accepted lookup answer is one JSON document");
    const json* users = nullptr;
    if (reference.is_object()) {
        require(reference.contains("users"), "an accepted LookupResult object has users");
        users = &reference.at("users");
    } else {
        require(reference.is_array() && reference.size() == 1, "a LookupResult is an object or a one-element array");
        users = &reference.front();
    }
    require(users->is_array() && users->size() == result->users.size(), "every users entry is read");
    for (std::size_t i = 0; i < users->size(); ++i) {
        const json* reseller = reseller_of((*users)[i]);
        require(reseller != nullptr && reseller->is_string(), "every reseller is a JSON string");
        require(reseller->get<std::string>() == result->users[i].reseller, "a reseller is read unchanged");
        require(core::is_valid_utf8(result->users[i].reseller), "a reseller is valid UTF-8");
    }
}

void check_admins(std::string_view answer, const json& reference)
{
    const auto result = plugins::parse_admins(answer);
    bool plain_list = guarded(answer) && reference.is_array();
    for (std::size_t i = 0; plain_list && i < reference.size(); ++i) {
        plain_list = reference[i].is_string();
    }
    require(result.has_value() == plain_list, "the admin list is read exactly when it is an array of strings");
    if (!result) {
        require(core::is_valid_utf8(result.error()), "an admin list failure text is valid UTF-8");
        return;
    }
    require(result->size() == reference.size(), "every administrator is read");
    for (std::size_t i = 0; i < reference.size(); ++i) {
        require(reference[i].get<std::string>() == (*result)[i], "administrators are read unchanged and in order");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view answer = as_text(data, size);
    const json reference = reference_parse(answer);
    check_lookup_result(answer, reference);
    check_admins(answer, reference);
    require(plugins::feature_answer_is_yes(answer) == (icu_valid(answer) && icu_trim(answer) == "true"),
        "the feature answer is yes exactly for \"true\" between White_Space");
    return 0;
}
