#include "answer.hpp"

#include <ctime>

#include <nlohmann/json.hpp>

namespace rodereru::cli {
namespace {

// Members keep their insertion order; invalid UTF-8 in a text is replaced rather than thrown
// on, so that no failure text can cost the caller the answer line.
std::string dump(const nlohmann::ordered_json& document)
{
    return document.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

} // namespace

std::uint64_t current_timestamp()
{
    timespec now {};
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0) {
        return 0;
    }
    return timestamp_from_clock(now.tv_sec);
}

std::uint64_t timestamp_from_clock(std::int64_t seconds) noexcept
{
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

std::string query_document(std::uint64_t timestamp, bool notify_user, bool notifications_allowed)
{
    nlohmann::ordered_json document;
    document["result"] = "success";
    document["timestamp"] = timestamp;
    document["notifyUser"] = notify_user;
    document["notificationsAllowed"] = notifications_allowed;
    return dump(document);
}

std::string update_document(std::uint64_t timestamp)
{
    nlohmann::ordered_json document;
    document["result"] = "success";
    document["timestamp"] = timestamp;
    return dump(document);
}

std::string error_document(std::string_view failure, std::uint64_t timestamp)
{
    nlohmann::ordered_json document;
    document["result"] = "error: " + std::string(failure);
    document["timestamp"] = timestamp;
    return dump(document);
}

int exit_status_for(std::string_view answer) noexcept
{
    return answer.starts_with('{') ? 0 : 255;
}

} // namespace rodereru::cli
