// Prints, for every function of ours whose answer comes from ICU, a digest of its answers over
// all code points U+0000 to U+10FFFF. tests/CMakeLists.txt builds this program twice, once with
// ICU's full data table and once with the empty one that the command links, and compares the
// two outputs: any answer that depended on the data table would change a digest.

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "log.hpp"
#include "rodereru/core/text.hpp"

namespace {

// FNV-1a, 64 bits: answers are fed in one after another, each followed by a separator.
class Digest {
public:
    void add(std::string_view bytes) noexcept
    {
        for (const char c : bytes) {
            mix(static_cast<unsigned char>(c));
        }
        mix(0xFF); // never part of UTF-8 text: ends one answer
    }

    [[nodiscard]] std::uint64_t value() const noexcept { return state_; }

private:
    void mix(unsigned char byte) noexcept
    {
        state_ ^= byte;
        state_ *= 0x100000001b3ULL;
    }

    std::uint64_t state_ = 0xcbf29ce484222325ULL;
};

// UTF-8 bytes of a code point; a surrogate becomes the three bytes that are invalid UTF-8.
std::string encode(char32_t c)
{
    std::string out;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

bool is_surrogate(char32_t c)
{
    return c >= 0xD800 && c <= 0xDFFF;
}

} // namespace

int main()
{
    using namespace rodereru;
    Digest white_space;
    Digest trimmed;
    Digest upper;
    Digest lower;
    Digest text_field;
    Digest display_field;
    std::uint64_t white_space_count = 0;
    std::uint64_t changed_by_upper = 0;
    std::uint64_t changed_by_lower = 0;
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        const bool space = core::is_white_space(c);
        white_space.add(space ? "1" : "0");
        white_space_count += space ? 1 : 0;

        const std::string character = encode(c);
        const std::string framed = "a" + character + "b";
        trimmed.add(core::trim_white_space(" " + character + " "));
        for (const std::string_view field : core::split_white_space(framed)) {
            trimmed.add(field);
        }
        if (!is_surrogate(c)) {
            const std::string up = core::to_upper_full(character);
            const std::string low = core::to_lower_full(character);
            upper.add(up);
            lower.add(low);
            changed_by_upper += up != character ? 1 : 0;
            changed_by_lower += low != character ? 1 : 0;
        }
        text_field.add(cli::render_record("t", cli::Level::info, "m", {{"v", cli::QuotedText {framed}}}));
        display_field.add(cli::render_record("t", cli::Level::info, "m", {{"v", cli::UnquotedText {framed}}}));
    }
    std::printf("is_white_space %016llx (%llu code points)\n", static_cast<unsigned long long>(white_space.value()),
        static_cast<unsigned long long>(white_space_count));
    std::printf("trim_white_space and split_white_space %016llx\n", static_cast<unsigned long long>(trimmed.value()));
    std::printf("to_upper_full %016llx (%llu changed)\n", static_cast<unsigned long long>(upper.value()),
        static_cast<unsigned long long>(changed_by_upper));
    std::printf("to_lower_full %016llx (%llu changed)\n", static_cast<unsigned long long>(lower.value()),
        static_cast<unsigned long long>(changed_by_lower));
    std::printf("render_record, text value %016llx\n", static_cast<unsigned long long>(text_field.value()));
    std::printf("render_record, display value %016llx\n", static_cast<unsigned long long>(display_field.value()));
    return 0;
}
