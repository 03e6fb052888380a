# Toolchain file of the release preset: the host's g++ 12, compiling and linking against a
# Debian 11 (bullseye) root file system, so that the command needs glibc 2.31 and nothing newer
# and runs on the distributions of hosting servers. scripts/sysroot.sh makes the tree (once, then
# cached) and prints its path; RODERERU_SYSROOT names another tree.
#
# The C++ runtime and ICU come from the host (static libstdc++ of g++ 12, ICU 72's static
# libicuuc) and are linked into the command; runtime/ supplies what they expect of a newer C
# library, and the tree links the host's ICU, nlohmann-json and GoogleTest headers into its
# usr/local/include.

# try_compile reads this file again within the same process: the environment carries the path.
if(NOT DEFINED ENV{RODERERU_SYSROOT})
  execute_process(
    COMMAND bash "${CMAKE_CURRENT_LIST_DIR}/../scripts/sysroot.sh"
    OUTPUT_VARIABLE sysroot OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  set(ENV{RODERERU_SYSROOT} "${sysroot}")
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
