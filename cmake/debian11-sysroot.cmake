# Toolchain file of the release preset: g++ 12 of the build root (scripts/trees/buildroot.sh, a pinned
# Debian 12 tree), compiling and linking against a Debian 11 (bullseye) root file system, so that
# the command asks the C library for nothing newer than glibc 2.17 and runs on the distributions of
# hosting servers. The preset runs only inside the build root (scripts/trees/in-buildroot.sh), so that
# what it makes does not depend on the host. scripts/trees/sysroot.sh makes the Debian 11 tree (once,
# then cached) and prints its path; RODERERU_SYSROOT names another tree.
#
# The C++ runtime is the build root's (static libstdc++ of g++ 12); ICU's common library is built
# from Debian's source of the build root's ICU against the tree (scripts/trees/icu.sh, once, then cached;
# RODERERU_ICU_LIBRARY_DIR names another build), and the unwinder is the tree's own gcc 10
# libgcc_eh.a, both linked statically. runtime/ supplies what the C++ runtime expects of a newer C
# library, and the tree links the build root's ICU, nlohmann-json and GoogleTest headers into its
# usr/local/include.

if(NOT DEFINED ENV{RODERERU_BUILDROOT})
  message(FATAL_ERROR "The release preset builds inside the build root: run cmake through scripts/trees/in-buildroot.sh "
    "(scripts/trees/in-buildroot.sh cmake --preset release).")
endif()

# A build directory belongs to the build root that it was configured in: objects of another root's
# compiler must not be linked with this one's runtime. A new build root (scripts/trees/buildroot.sh makes
# one when Debian's archive has moved on) has a newer record of its archive state, which makes the
# build configure again, and stop here.
if(DEFINED CACHE{RODERERU_CONFIGURED_BUILDROOT}
   AND NOT "$CACHE{RODERERU_CONFIGURED_BUILDROOT}" STREQUAL "$ENV{RODERERU_BUILDROOT}")
  message(FATAL_ERROR "${CMAKE_BINARY_DIR} was configured in the build root $CACHE{RODERERU_CONFIGURED_BUILDROOT}, "
    "not in this one, $ENV{RODERERU_BUILDROOT}: remove it and configure it again.")
endif()
set(RODERERU_CONFIGURED_BUILDROOT "$ENV{RODERERU_BUILDROOT}" CACHE INTERNAL "the build root of this build directory")
if(EXISTS /etc/buildroot-archive-state)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS /etc/buildroot-archive-state)
endif()

# try_compile reads this file again within the same process: the environment carries the paths.
if(NOT DEFINED ENV{RODERERU_SYSROOT})
  execute_process(
    COMMAND bash "${CMAKE_CURRENT_LIST_DIR}/../scripts/trees/sysroot.sh"
    OUTPUT_VARIABLE sysroot OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  set(ENV{RODERERU_SYSROOT} "${sysroot}")
endif()
if(NOT DEFINED ENV{RODERERU_ICU_LIBRARY_DIR})
  execute_process(
    COMMAND bash "${CMAKE_CURRENT_LIST_DIR}/../scripts/trees/icu.sh" "$ENV{RODERERU_SYSROOT}"
    OUTPUT_VARIABLE icu OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  set(ENV{RODERERU_ICU_LIBRARY_DIR} "${icu}")
endif()

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_SYSROOT "$ENV{RODERERU_SYSROOT}")

# Debian's g++ finds the start files (Scrt1.o, crti.o) and the C library's development links
# through paths relative to its own installation, which --sysroot does not prefix, so it would
# take the host's. -B puts the tree's library directory first for both (it also adds it to the
# linker's search path). The tree has a merged /usr: lib/ is usr/lib/.
set(sysroot_libraries "${CMAKE_SYSROOT}/usr/lib/x86_64-linux-gnu")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-B${sysroot_libraries}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-B${sysroot_libraries}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-B${sysroot_libraries}")

# Read by runtime/: ICU's common library without plugin loading, and the unwinder to link.
set(RODERERU_ICU_UC_ARCHIVE "$ENV{RODERERU_ICU_LIBRARY_DIR}/libicuuc.a")
set(RODERERU_ICU_WITHOUT_PLUGINS ON)
set(RODERERU_UNWINDER_ARCHIVE "${CMAKE_SYSROOT}/usr/lib/gcc/x86_64-linux-gnu/10/libgcc_eh.a")
