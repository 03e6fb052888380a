/*
 * Renders a CoreError as message text: std::visit picks the lambda for the alternative held, and
 * join puts a fixed label together with that alternative's fields. The stream operator goes
 * through to_string too, so streamed and returned text agree.
 */
#include "rodereru/core/core_error.hpp"

#include "rodereru/core/text.hpp"

#include <initializer_list>
#include <string_view>
#include <variant>

namespace rodereru::core {

namespace {

// Merges the lambdas into one callable; the using-declaration puts their call operators in one
// overload set, as calls across several bases would otherwise be ambiguous.
template <typename... Handlers> struct Overloaded : Handlers... {
    using Handlers::operator()...;
};
template <typename... Handlers> Overloaded(Handlers...) -> Overloaded<Handlers...>;

// The views may point into temporaries such as a std::to_string result: these live until the
// calling expression ends, and the returned string owns its copy.
[[nodiscard]] std::string join(std::initializer_list<std::string_view> pieces)
{
    std::string out;
    for (const std::string_view piece : pieces) {
        out.append(piece);
    }
    return out;
}

} // namespace

std::string to_string(const CoreError& error)
{
    using namespace errors;
    // No catch-all handler: an alternative that no lambda accepts stops the build.
    return std::visit(
        Overloaded {
            [](const Config& e) { return join({"Configuration error: ", e.message}); },
            [](const Database& e) { return join({"Database error: ", e.message}); },
            [](const Io& e) { return join({"IO error: ", os_error_text(e.errnum)}); },
            [](const Parse& e) { return join({"Parse error: ", e.message}); },
            [](const Plugin& e) { return join({"Plugin error: ", e.plugin, ": ", e.message}); },
            [](const PluginTimeout& e) {
                return join({"Plugin timeout: ", e.plugin, " exceeded ", std::to_string(e.seconds), "s"});
            },
            [](const PluginDbSchema& e) { return join({"Plugin ", e.plugin, " hit DB schema error: ", e.message}); },
            [](const UnsupportedVersion& e) {
                return join({"QEV version ", std::to_string(e.version), " not supported"});
            },
            [](const UserNotFound& e) { return join({"User not found: ", e.name}); },
            [](const UserLookupFailed& e) {
                // Gives the bare number, unlike Io: name "bob" with errnum 5 ends in "bob: errno
                // 5".
                return join({"User lookup failed for ", e.name, ": errno ", std::to_string(e.errnum)});
            },
            [](const Chart& e) { return join({"Chart error: ", e.message}); },
            [](const Migration& e) { return join({"Migration error: ", e.message}); },
        },
        error);
}

std::ostream& errors::operator<<(std::ostream& out, const CoreError& error)
{
    // Unformatted write: the text never picks up the stream's field width or fill.
    const std::string text = to_string(error);
    // The explicit length also carries NUL bytes within a message through.
    return out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

} // namespace rodereru::core
