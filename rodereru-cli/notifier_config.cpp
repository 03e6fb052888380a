#include "notifier_config.hpp"

#include <fcntl.h>

#include <utility>

#include "rodereru/core/fd.hpp"
#include "rodereru/core/text.hpp"

namespace rodereru::cli {

namespace {

constexpr std::string_view kResellerConfigSuffix = "_ZeradIrerezer.cfg";

// The whole content of the file, or nothing when it cannot be opened or read to its end.
std::optional<std::string> read_whole_file(const std::string& path)
{
    if (core::has_nul(path)) {
        return std::nullopt; // the C path would silently stop at the NUL byte
    }
    const core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
        return std::nullopt;
    }
    auto content = core::read_all(fd.get());
    if (!content) {
        return std::nullopt; // a directory (EISDIR) or an input/output error
    }
    return std::move(*content);
}

} // namespace

NotifierConfig parse_notifier_config(std::string_view content)
{
    NotifierConfig config;
    // One invalid byte makes the whole file unusable, not just its line.
    if (!core::is_valid_utf8(content)) {
        return config;
    }
    for (const std::string_view raw_line : core::split_lines(content)) {
        const std::string_view line = core::trim_white_space(raw_line);
        if (line.empty() || line.front() == '#' || line.front() == ';') {
            continue;
        }
        const auto equals = line.find('=');
        if (equals == std::string_view::npos) {
            continue;
        }
        std::string key = core::to_upper_full(core::trim_white_space(line.substr(0, equals)));
        std::string value(core::trim_white_space(line.substr(equals + 1)));
        config.insert_or_assign(std::move(key), std::move(value)); // the last line for a key wins
    }
    return config;
}

NotifierConfig read_notifier_config(const std::string& path)
{
    const auto content = read_whole_file(path);
    if (!content) {
        return {};
    }
    return parse_notifier_config(*content);
}

bool config_flag(const NotifierConfig& config, std::string_view key)
{
    const auto entry = config.find(std::string(key));
    if (entry == config.end()) {
        return false;
    }
    const std::string value = core::to_upper_full(entry->second);
    return value == "Y" || value == "1" || value == "YES" || value == "TRUE";
}

std::optional<std::string> reseller_config_path(std::string_view reseller)
{
    // The name comes from the control-panel helper; a "/" could lead the path out of the
    // reseller directory and a NUL byte would cut the path short, so such a name has no file.
    if (reseller.find('/') != std::string_view::npos || core::has_nul(reseller)) {
        return std::nullopt;
    }
    std::string path;
    path.reserve(kResellerConfigDir.size() + 1 + reseller.size() + kResellerConfigSuffix.size());
    path += kResellerConfigDir;
    path += '/';
    path += reseller;
    path += kResellerConfigSuffix;
    return path;
}

} // namespace rodereru::cli
