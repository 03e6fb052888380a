#include "rodereru/core/json_read.hpp"

#include <cstddef>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "rodereru/core/text.hpp"

namespace rodereru::core {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Escapes one member name as a JSON pointer token ("~" -> "~0", "/" -> "~1").
void append_pointer_token(std::string& pointer, std::string_view token)
{
    pointer += '/';
    for (const char c : token) {
        if (c == '~') {
            pointer += "~0";
        } else if (c == '/') {
            pointer += "~1";
        } else {
            pointer += c;
        }
    }
}

// Follows the parser's events to know where it is in the document, and notes every member name
// that an object repeats. The parser itself keeps only the last occurrence of such a member.
class DuplicateTracker {
public:
    bool on_event(nlohmann::json::parse_event_t event, const nlohmann::json& parsed)
    {
        using Event = nlohmann::json::parse_event_t;
        switch (event) {
        case Event::object_start: open_container(true); break;
        case Event::array_start: open_container(false); break;
        case Event::key: on_key(parsed.get_ref<const std::string&>()); break;
        case Event::object_end:
        case Event::array_end:
            if (!frames_.empty()) {
                frames_.pop_back();
            }
            element_done();
            break;
        case Event::value: element_done(); break;
        }
        return true; // keep everything: the value is built as without a callback
    }

    [[nodiscard]] std::vector<std::string> take_duplicates() { return std::move(duplicates_); }

private:
    struct Frame {
        bool is_object = true;
        std::set<std::string, std::less<>> keys_seen;
        std::set<std::string, std::less<>> keys_reported;
        std::string current_key; // objects: the member being read
        std::size_t index = 0;   // arrays: the element being read
    };

    void open_container(bool is_object)
    {
        frames_.emplace_back();
        frames_.back().is_object = is_object;
    }

    void on_key(const std::string& key)
    {
        if (frames_.empty() || !frames_.back().is_object) {
            return; // cannot happen for a well-formed event stream
        }
        Frame& top = frames_.back();
        if (!top.keys_seen.insert(key).second && top.keys_reported.insert(key).second) {
            std::string pointer = current_container_pointer();
            append_pointer_token(pointer, key);
            duplicates_.push_back(std::move(pointer));
        }
        top.current_key = key;
    }

    // A member or element of the innermost container has been read completely.
    void element_done()
    {
        if (!frames_.empty() && !frames_.back().is_object) {
            ++frames_.back().index;
        }
    }

    // Pointer of the innermost open container: each enclosing container contributes the member
    // or element that leads into the next one.
    [[nodiscard]] std::string current_container_pointer() const
    {
        std::string pointer;
        for (std::size_t i = 0; i + 1 < frames_.size(); ++i) {
            const Frame& frame = frames_[i];
            if (frame.is_object) {
                append_pointer_token(pointer, frame.current_key);
            } else {
                append_pointer_token(pointer, std::to_string(frame.index));
            }
        }
        return pointer;
    }

    std::vector<Frame> frames_;
    std::vector<std::string> duplicates_;
};

// nlohmann prefixes its messages with "[json.exception.<kind>.<id>] "; the rest is the description.
std::string describe_exception(const nlohmann::json::exception& error)
{
    std::string_view text = error.what();
    if (text.starts_with("[json.exception.")) {
        const auto end = text.find("] ");
        if (end != std::string_view::npos) {
            text.remove_prefix(end + 2);
        }
    }
    // The "last read" excerpt may stop inside a multi-byte sequence.
    return decode_utf8_lossy(text);
}

} // namespace

std::expected<ParsedJson, std::string> parse_json_document(std::string_view text)
{
    // The parser would read a NUL byte as the end of the input and ignore what follows it.
    if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
        return std::unexpected("parse error at byte " + std::to_string(nul) + ": NUL byte is not allowed");
    }
    // The parser would skip a leading byte-order mark silently; it is not JSON.
    if (text.starts_with(kByteOrderMark)) {
        return std::unexpected(std::string("parse error at byte 0: byte-order mark is not allowed"));
    }

    DuplicateTracker tracker;
    const nlohmann::json::parser_callback_t callback = [&tracker](int /*depth*/, nlohmann::json::parse_event_t event,
                                                           nlohmann::json& parsed) {
        return tracker.on_event(event, parsed);
    };
    try {
        // Strict: after the value only space, tab, carriage return and line feed may follow.
        nlohmann::json value = nlohmann::json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true,
            /*ignore_comments=*/false);
        return ParsedJson {.value = std::move(value), .duplicate_members = tracker.take_duplicates()};
    } catch (const nlohmann::json::exception& error) {
        return std::unexpected(describe_exception(error));
    }
}

} // namespace rodereru::core
