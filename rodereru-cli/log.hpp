#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "log_filter.hpp"
#include "log_level.hpp"
#include "log_record.hpp"
#include "rodereru/core/fd.hpp"

namespace rodereru::cli {

inline constexpr std::string_view kLogPath = "/var/log/rod-ereru3.log";
inline constexpr std::string_view kLogTarget = "vornel_zeradirerezer";
inline constexpr const char* kLogFilterVariable = "RODERERU_LOG";

// The log file as one run appends to it. A record that finds the file's last line without its
// line feed (a record cut on a full file system, by this run or another) starts with one, on a
// line of its own.
struct LogSink {
    core::UniqueFd file;
    // The file's last byte can be read: each record looks at it just before it goes out.
    bool readable = false;
    // Where it cannot: whether this run's last write left its line cut.
    bool cut = false;
};

// Opens the log at `path` for appending. An existing file is taken as it is; a missing one is
// made only by root, with mode 0640 and owner root:root whatever the umask. Only a regular file
// is used, and for root only one owned by root with a single name. No sink (an empty `file`) when
// any of that fails.
[[nodiscard]] LogSink open_log(const char* path, bool caller_is_root);

// Appends one rendered record (ending in a line feed) to the sink, after a line feed where the
// file's last line is cut. A record that cannot be written whole is lost, and the next one, of
// this run or another, starts on a line of its own.
void append_record(LogSink& sink, std::string record) noexcept;

// Installs the filter and the log file for the whole process. A second call is a fatal stop.
void init_logging();

// Raises one event of the command's target.
void log_event(Level level, std::string_view message, std::initializer_list<Field> fields);

} // namespace rodereru::cli
