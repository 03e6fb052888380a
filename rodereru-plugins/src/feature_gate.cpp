#include "rodereru/plugins/feature_gate.hpp"

#include <unistd.h>

#include <cstdlib>

#include "rodereru/core/fd.hpp"
#include "rodereru/plugins/zidav.hpp"

namespace rodereru::plugins {

void require_panel_feature()
{
    // Any failure of the helper counts as "not available"; its reason is not shown.
    if (const auto answer = run_zidav_helper(panel_feature_request()); answer && feature_answer_is_yes(*answer)) {
        return;
    }
    (void)core::write_all(STDOUT_FILENO, kFeatureNotice);
    std::exit(0);
}

} // namespace rodereru::plugins
