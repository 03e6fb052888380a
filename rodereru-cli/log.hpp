#pragma once

#include <initializer_list>
#include <string_view>

#include "log_filter.hpp"
#include "log_level.hpp"
#include "log_record.hpp"

namespace rodereru::cli {

inline constexpr std::string_view kLogPath = "/var/log/rod-ereru3.log";
inline constexpr std::string_view kLogTarget = "vornel_zeradirerezer";
inline constexpr const char* kLogFilterVariable = "RODERERU_LOG";

// Installs the filter and the log file for the whole process. A second call is a fatal stop.
void init_logging();

// Raises one event of the command's target.
void log_event(Level level, std::string_view message, std::initializer_list<Field> fields);

} // namespace rodereru::cli
