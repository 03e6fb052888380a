// Feeds one adversarial document to one reader of outside input and reports the time and the
// extra peak memory the read took:
//
//   bench_readers SHAPE BYTES    ->    SHAPE BYTES SECONDS PEAK_KIB
//
// The document is built before the measurement starts, so PEAK_KIB is what reading it added on
// top of the document itself. bench/readers.sh runs every shape at two sizes.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>

#include "configs_reader.hpp"
#include "notifier_config.hpp"
#include "rodereru/plugins/zidav.hpp"

namespace {

using namespace rodereru;

// Repeats `unit` until the text is about `bytes` long, between `head` and `tail`.
std::string repeated(std::string_view head, std::string_view unit, std::string_view tail, std::size_t bytes)
{
    std::string text(head);
    while (text.size() + unit.size() + tail.size() <= bytes) {
        text += unit;
    }
    text += tail;
    return text;
}

// An object holding the member "a" twice at every level: {"a":0,"a":{"a":0,"a":{...}}}.
std::string nested_repeats(std::size_t bytes)
{
    const std::size_t depth = bytes / 12;
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) {
        text += R"({"a":0,"a":)";
    }
    text += '0';
    text.append(depth, '}');
    return text;
}

std::string deep_arrays(std::size_t bytes)
{
    return std::string(bytes / 2, '[') + std::string(bytes / 2, ']');
}

struct Shape {
    std::string_view name;
    std::function<std::string(std::size_t)> make;
    std::function<bool(const std::string&)> read; // whether the reader accepted it, to keep the call
};

const Shape kShapes[] = {
    {"lookup-nested-repeats", nested_repeats,
        [](const std::string& text) { return plugins::parse_lookup_result(text).has_value(); }},
    {"lookup-deep-arrays", deep_arrays,
        [](const std::string& text) { return plugins::parse_lookup_result(text).has_value(); }},
    {"lookup-many-users",
        [](std::size_t bytes) {
            return repeated(R"({"users":[)", R"({"reseller":"res1","x":1,"x":2},)", R"({"reseller":"r"}]})", bytes);
        },
        [](const std::string& text) { return plugins::parse_lookup_result(text).has_value(); }},
    {"lookup-wide-repeats", [](std::size_t bytes) { return repeated("{", R"("users":[],)", R"("users":[]})", bytes); },
        [](const std::string& text) { return plugins::parse_lookup_result(text).has_value(); }},
    {"admins-many-names", [](std::size_t bytes) { return repeated("[", R"("admin",)", R"("root"])", bytes); },
        [](const std::string& text) { return plugins::parse_admins(text).has_value(); }},
    {"configs-reader-deep-objects",
        [](std::size_t bytes) {
            const std::size_t depth = bytes / 6;
            std::string text;
            for (std::size_t i = 0; i < depth; ++i) {
                text += R"({"a":)";
            }
            return text + "0" + std::string(depth, '}');
        },
        [](const std::string& text) { return cli::parse_configs_reader_output(text).has_value(); }},
    {"notifier-many-keys", [](std::size_t bytes) { return repeated("", "NOTIFY_CUSTOMER = yes\nX=1\n", "", bytes); },
        [](const std::string& text) { return !cli::parse_notifier_config(text).empty(); }},
    {"notifier-one-long-line",
        [](std::size_t bytes) { return "NOTIFY_CUSTOMER=" + std::string(bytes > 16 ? bytes - 16 : 0, 'y'); },
        [](const std::string& text) { return !cli::parse_notifier_config(text).empty(); }},
};

long peak_kib()
{
    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s SHAPE BYTES\n", argv[0]);
        for (const auto& shape : kShapes) {
            std::fprintf(stderr, "  %.*s\n", static_cast<int>(shape.name.size()), shape.name.data());
        }
        return 2;
    }
    const std::string_view name = argv[1];
    const auto bytes = static_cast<std::size_t>(std::strtoull(argv[2], nullptr, 10));
    for (const auto& shape : kShapes) {
        if (shape.name != name) {
            continue;
        }
        const std::string document = shape.make(bytes);
        const long before = peak_kib();
        const auto start = std::chrono::steady_clock::now();
        const bool accepted = shape.read(document);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        std::printf("%s %zu %.4f %ld %s\n", argv[1], document.size(), took.count(), peak_kib() - before,
            accepted ? "accepted" : "refused");
        return 0;
    }
    std::fprintf(stderr, "unknown shape %s\n", argv[1]);
    return 2;
}
