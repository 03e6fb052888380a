#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <variant>

namespace rodereru::core {

namespace errors {
struct Config {
    std::string message;
};
struct Database {
    std::string message;
};
struct Io {
    int errnum = 0;
}; // an operating-system error number
struct Parse {
    std::string message;
};
struct Plugin {
    std::string plugin;
    std::string message;
};
struct PluginTimeout {
    std::string plugin;
    std::uint64_t seconds = 0;
};
struct PluginDbSchema {
    std::string plugin;
    std::string message;
};
struct UnsupportedVersion {
    std::uint32_t version = 0;
};
struct UserNotFound {
    std::string name;
};
struct UserLookupFailed {
    std::string name;
    std::int32_t errnum = 0;
};
struct Chart {
    std::string message;
};
struct Migration {
    std::string message;
};
} // namespace errors

// The core library's error: a plain tagged union, one alternative per kind of failure.
using CoreError = std::variant<errors::Config, errors::Database, errors::Io, errors::Parse, errors::Plugin,
    errors::PluginTimeout, errors::PluginDbSchema, errors::UnsupportedVersion, errors::UserNotFound,
    errors::UserLookupFailed, errors::Chart, errors::Migration>;

namespace errors {
// Writes the error's display text to the stream and passes on the stream's own state.
// Declared here so that argument-dependent lookup finds it for the variant from any namespace.
std::ostream& operator<<(std::ostream& out, const CoreError& error);
} // namespace errors
using errors::operator<<;

[[nodiscard]] std::string to_string(const CoreError& error);

} // namespace rodereru::core
