#pragma once

#include <string_view>

namespace rodereru::plugins {

inline constexpr std::string_view kFeatureNotice =
    "Command is skipped as QEV feature is not supported in current environment\n"
    "Refer to /usr/share/doc/vornel-zeradirerezer/README.md#where-the-qev-feature-must-be-available for more info\n";

// Returns only where the control-panel helper says the QEV feature is available; otherwise
// writes the notice on standard output and ends the process with status 0.
void require_panel_feature();

} // namespace rodereru::plugins
