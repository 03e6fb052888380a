#include "rodereru/core/json_read.hpp"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "rodereru/core/text.hpp"

namespace rodereru::core {

namespace {

using nlohmann::json;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Bytes of the failing token that a parse failure quotes at most, from its end.
constexpr std::size_t kTokenExcerptLimit = 200;

// Blanks between tokens that the parser reads in a row at most (see BlankRuns).
constexpr std::size_t kBlankRunKept = 64;

constexpr bool is_blank(char c) noexcept
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The input with every run of blanks outside strings cut to its first kBlankRunKept bytes. That
// is the same JSON (blanks between tokens mean nothing, and strings are left whole), but the
// parser, which keeps every blank before a token in case the token is wrong and then spells each
// control byte as "<U+000A>" in its message, no longer spends time and memory eight times a long
// run on a failure. Where a run was cut is kept, so that a failure's position can be told in the
// original input.
class BlankRuns {
public:
    // Nothing when no run is longer than kBlankRunKept: the input is then parsed as it is.
    static std::optional<BlankRuns> cut(std::string_view text)
    {
        if (!has_long_run(text)) {
            return std::nullopt;
        }
        BlankRuns runs;
        runs.text_.reserve(text.size());
        walk(text, [&](std::size_t index, bool kept) {
            if (kept) {
                runs.text_ += text[index];
            } else if (runs.cuts_.empty() || runs.cuts_.back().at != runs.text_.size()) {
                runs.cuts_.push_back(Cut {.at = runs.text_.size(), .left_out = runs.left_out() + 1});
            } else {
                ++runs.cuts_.back().left_out;
            }
        });
        return runs;
    }

    [[nodiscard]] std::string_view text() const noexcept { return text_; }

    // Where the byte at `index` of the cut text lies in the original.
    [[nodiscard]] std::size_t original_index(std::size_t index) const noexcept
    {
        // The last cut at or before the index: every byte left out there lies before it.
        const auto after = std::ranges::upper_bound(cuts_, index, {}, &Cut::at);
        return after == cuts_.begin() ? index : index + std::prev(after)->left_out;
    }

private:
    struct Cut {
        std::size_t at = 0;       // where in the cut text the left-out bytes were
        std::size_t left_out = 0; // bytes left out there and at every earlier cut
    };

    [[nodiscard]] std::size_t left_out() const noexcept { return cuts_.empty() ? 0 : cuts_.back().left_out; }

    // Calls visit(index, kept) for each byte: whether it stays (everything but the blanks of a run
    // past its first kBlankRunKept). A string runs from an unescaped quotation mark to the next.
    template <typename Visit> static void walk(std::string_view text, Visit&& visit)
    {
        bool in_string = false;
        bool escaped = false;
        std::size_t run = 0;
        for (std::size_t i = 0; i < text.size(); ++i) {
            const char c = text[i];
            if (in_string) {
                in_string = escaped || c != '"';
                escaped = !escaped && c == '\\';
                visit(i, true);
                continue;
            }
            run = is_blank(c) ? run + 1 : 0;
            in_string = c == '"';
            visit(i, run <= kBlankRunKept);
        }
    }

    static bool has_long_run(std::string_view text)
    {
        bool found = false;
        walk(text, [&](std::size_t /*index*/, bool kept) { found = found || !kept; });
        return found;
    }

    std::string text_;
    std::vector<Cut> cuts_;
};

// "line L, column C" of the position after `read` bytes of `text`, as the parser counts them:
// lines from 1, and the bytes read since the last line feed, but column 0 where the parser said 0
// (`column_zero`). A number ends at the first byte that cannot continue it, which the parser reads
// and gives back; giving back a line feed takes its line count back but leaves its column at 0, so
// a failure at a number that ends at a line feed is at column 0 of the number's line. Everywhere
// else that the parser says 0, the count here gives 0 as well.
std::string line_and_column(std::string_view text, std::size_t read, bool column_zero)
{
    const std::string_view before = text.substr(0, read);
    const auto lines = static_cast<std::size_t>(std::ranges::count(before, '\n'));
    const auto last_feed = before.rfind('\n');
    const std::size_t since_feed = last_feed == std::string_view::npos ? read : read - last_feed - 1;
    const std::size_t column = column_zero ? 0 : since_feed;
    return "line " + std::to_string(lines + 1) + ", column " + std::to_string(column);
}

// Builds the document from the parser's events, as nlohmann's own builder does, and also notes
// every member name that an object repeats. Each step costs the same whatever the depth, so the
// whole read is linear in the input.
class DocumentBuilder {
public:
    // `runs`: where the parsed text was cut from `original`, if it was.
    DocumentBuilder(ParsedJson& target, std::string_view original, const BlankRuns* runs)
        : target_(target)
        , original_(original)
        , runs_(runs)
    {}

    bool null() { return place(json(nullptr)); }
    bool boolean(bool value) { return place(json(value)); }
    bool number_integer(json::number_integer_t value) { return place(json(value)); }
    bool number_unsigned(json::number_unsigned_t value) { return place(json(value)); }
    bool number_float(json::number_float_t value, const json::string_t& /*text*/) { return place(json(value)); }
    bool string(json::string_t& value) { return place(json(value)); }
    bool binary(json::binary_t& value) { return place(json::binary(value)); }

    bool start_object(std::size_t /*elements*/) { return open(json::value_t::object); }
    bool start_array(std::size_t /*elements*/) { return open(json::value_t::array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(json::string_t& name)
    {
        auto& object = open_.back()->get_ref<json::object_t&>();
        auto [member, inserted] = object.try_emplace(name);
        if (!inserted) {
            target_.repeated_members[&object].insert(name);
            forget_objects_in(member->second);
            member->second = json();
        }
        slot_ = &member->second;
        return true;
    }

    bool parse_error(std::size_t position, const std::string& last_token, const json::exception& error)
    {
        error_ = describe(error, last_token);
        // The parser counted lines and columns in the cut text: count them again in the original.
        constexpr std::string_view kAtLine = "parse error at line ";
        if (runs_ != nullptr && error_.starts_with(kAtLine)) {
            const auto colon = error_.find(": ");
            const std::size_t read = position == 0 ? 0 : runs_->original_index(position - 1) + 1;
            if (colon != std::string::npos) {
                const bool column_zero = std::string_view(error_).substr(0, colon).ends_with(", column 0");
                error_.replace(0, colon, "parse error at " + line_and_column(original_, read, column_zero));
            }
        }
        return false;
    }

    [[nodiscard]] std::string take_error()
    {
        return error_.empty() ? "nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels" : std::move(error_);
    }

private:
    // nlohmann prefixes its messages with "[json.exception.<kind>.<id>] "; the rest is the
    // description. It quotes what it read of the failing token ("last read: '...'"), which
    // includes every blank before the token and spells each control byte as "<U+000A>": a long
    // run of line feeds before a stray character would make the text eight times the input. Only
    // the end of that quotation is kept, where the fault is. Invalid UTF-8 in it (the input's own)
    // is replaced by the lossy decoding below.
    static std::string describe(const json::exception& error, std::string_view last_token)
    {
        std::string_view text = error.what();
        if (text.starts_with("[json.exception.")) {
            const auto end = text.find("] ");
            if (end != std::string_view::npos) {
                text.remove_prefix(end + 2);
            }
        }
        const auto quoted = last_token.size() > kTokenExcerptLimit ? text.find(last_token) : std::string_view::npos;
        if (quoted == std::string_view::npos) {
            return decode_utf8_lossy(text);
        }
        // The excerpt starts on a character: continuation bytes at the cut are left out too.
        std::size_t start = last_token.size() - kTokenExcerptLimit;
        while (start < last_token.size() && (static_cast<unsigned char>(last_token[start]) & 0xC0U) == 0x80U) {
            ++start;
        }
        std::string shortened(text.substr(0, quoted));
        shortened += "...";
        shortened += last_token.substr(start);
        shortened += text.substr(quoted + last_token.size());
        return decode_utf8_lossy(shortened);
    }

    // The value is about to be replaced by a later occurrence of its member: what was recorded
    // for objects inside it goes with it, or a new object at the same address would inherit it.
    // Each value is replaced at most once, so these walks add up to at most one pass over the
    // document.
    void forget_objects_in(const json& value)
    {
        if (target_.repeated_members.empty()) {
            return;
        }
        std::vector<const json*> pending {&value};
        while (!pending.empty()) {
            const json* node = pending.back();
            pending.pop_back();
            if (node->is_object()) {
                target_.repeated_members.erase(&node->get_ref<const json::object_t&>());
            }
            if (node->is_structured()) {
                for (const auto& element : *node) {
                    pending.push_back(&element);
                }
            }
        }
    }

    // Where the next value goes: the document itself, the member named last, or a new element.
    json* next_slot()
    {
        if (open_.empty()) {
            return &target_.value;
        }
        if (open_.back()->is_array()) {
            auto& array = open_.back()->get_ref<json::array_t&>();
            array.emplace_back();
            return &array.back();
        }
        return std::exchange(slot_, nullptr);
    }

    bool place(json value)
    {
        *next_slot() = std::move(value);
        return true;
    }

    bool open(json::value_t type)
    {
        if (open_.size() >= kMaxJsonDepth) {
            return false; // the parser stops; take_error() names the reason
        }
        json* slot = next_slot();
        *slot = json(type);
        open_.push_back(slot);
        return true;
    }

    bool close()
    {
        open_.pop_back();
        return true;
    }

    ParsedJson& target_;
    std::string_view original_;
    const BlankRuns* runs_;
    // The containers being read, innermost last. Elements of an array that grows may move, but
    // only the innermost array grows, and it is the last entry here.
    std::vector<json*> open_;
    json* slot_ = nullptr;
    std::string error_;
};

} // namespace

bool ParsedJson::repeats(const nlohmann::json& object, std::string_view key) const
{
    if (!object.is_object()) {
        return false;
    }
    const auto found = repeated_members.find(&object.get_ref<const json::object_t&>());
    return found != repeated_members.end() && found->second.contains(key);
}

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
    const std::optional<BlankRuns> runs = BlankRuns::cut(text);
    const std::string_view read = runs ? runs->text() : text;
    ParsedJson parsed;
    DocumentBuilder builder(parsed, text, runs ? &*runs : nullptr);
    // Strict: after the value only space, tab, carriage return and line feed may follow.
    if (!json::sax_parse(read.begin(), read.end(), &builder, json::input_format_t::json, /*strict=*/true,
            /*ignore_comments=*/false)) {
        return std::unexpected(builder.take_error());
    }
    return parsed;
}

} // namespace rodereru::core
