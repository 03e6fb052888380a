#include "answer.hpp"

#include <ctime>

#include <nlohmann/json.hpp>

namespace rodereru::cli {
namespace {

// An answer's object, to add members to, that neither its making nor its end can leave
// inconsistent when memory runs out. A value that starts as null and is turned into an object by
// its first member is marked an object before its map is allocated: when that allocation fails,
// its destructor frees a map that was never there. So the object is made by the constructor,
// which leaves nothing behind when it fails. And the destructor of a non-empty object moves the
// members into a vector that it allocates, inside a destructor, where a failed allocation ends
// the program; members without members of their own are freed without allocating, so the object
// is emptied first.
class Document {
public:
    Document() = default;
    Document(const Document&) = delete;
    Document(Document&&) = delete;
    Document& operator=(const Document&) = delete;
    Document& operator=(Document&&) = delete;
    ~Document() { object_.clear(); }

    nlohmann::ordered_json& operator[](const char* key) { return object_[key]; }

    // Members keep their insertion order; invalid UTF-8 in a text is replaced rather than thrown
    // on, so that no failure text can cost the caller the answer line.
    [[nodiscard]] std::string dump() const
    {
        return object_.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    }

private:
    nlohmann::ordered_json object_ = nlohmann::ordered_json(nlohmann::ordered_json::value_t::object);
};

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
    Document document;
    document["result"] = "success";
    document["timestamp"] = timestamp;
    document["notifyUser"] = notify_user;
    document["notificationsAllowed"] = notifications_allowed;
    return document.dump();
}

std::string update_document(std::uint64_t timestamp)
{
    Document document;
    document["result"] = "success";
    document["timestamp"] = timestamp;
    return document.dump();
}

std::string error_document(std::string_view failure, std::uint64_t timestamp)
{
    Document document;
    document["result"] = "error: " + std::string(failure);
    document["timestamp"] = timestamp;
    return document.dump();
}

int exit_status_for(std::string_view answer) noexcept
{
    return answer.starts_with('{') ? 0 : 255;
}

} // namespace rodereru::cli
