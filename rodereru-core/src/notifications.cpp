#include "rodereru/core/notifications.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include "rodereru/core/fd.hpp"
#include "rodereru/core/text.hpp"

namespace rodereru::core {

std::string marker_dir(std::string_view home)
{
    std::string dir(home);
    dir += '/';
    dir += kMarkerDirName;
    return dir;
}

std::string marker_path(std::string_view home)
{
    std::string path = marker_dir(home);
    path += '/';
    path += kMarkerFileName;
    return path;
}

bool is_opted_out(std::string_view home)
{
    const std::string dir = marker_dir(home);
    // The C interface would stop at a NUL and test a shorter path than the one given.
    if (has_nul(dir)) {
        return false;
    }
    // Only the marker directory itself must not be a symbolic link; links among the home
    // directory's own components are followed.
    UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir_fd) {
        return false;
    }
    const std::string name(kMarkerFileName);
    struct stat st {};
    const int rc = ::fstatat(dir_fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
    dir_fd.reset();
    return rc == 0 && S_ISREG(st.st_mode);
}

} // namespace rodereru::core
