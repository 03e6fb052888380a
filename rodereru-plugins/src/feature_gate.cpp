#include "rodereru/plugins/feature_gate.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "rodereru/plugins/zidav.hpp"

namespace rodereru::plugins {

void require_panel_feature()
{
    // Any failure of the helper counts as "not available"; its reason is not shown.
    if (const auto answer = run_zidav_helper(panel_feature_request()); answer && feature_answer_is_yes(*answer)) {
        return;
    }
    std::string_view notice = kFeatureNotice;
    while (!notice.empty()) {
        const ssize_t n = ::write(STDOUT_FILENO, notice.data(), notice.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        notice.remove_prefix(static_cast<std::size_t>(n));
    }
    std::exit(0);
}

} // namespace rodereru::plugins
