# Run by cpack after it has made a package (CPACK_POST_BUILD_SCRIPTS), before it copies it to
# its destination. A .deb is an ar archive of debian-binary, control.tar.gz and data.tar.*, which
# CPack writes to files of their own first and then puts into the archive with the modes that
# those files have: 0600 under the packer's umask 077, 0644 under 022. dpkg does not read these
# modes, but they are bytes of the package; each member's mode is set to 0100644 here, as
# dpkg-deb writes it.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.deb$")
    continue()
  endif()
  file(SIZE "${package}" end)
  file(READ "${package}" magic LIMIT 8)
  if(NOT magic STREQUAL "!<arch>\n")
    message(FATAL_ERROR "${package} is no ar archive")
  endif()
  # Each member: a header of 60 bytes (name 16, time 12, owner 6, group 6, mode 8, size 10, "`\n"),
  # its data, and a byte of padding after data of an odd size.
  set(header 8)
  while(header LESS end)
    math(EXPR mode_at "${header} + 40")
    math(EXPR size_at "${header} + 48")
    file(READ "${package}" mode OFFSET ${mode_at} LIMIT 8)
    file(READ "${package}" size OFFSET ${size_at} LIMIT 10)
    # Blanks pad both fields (and cmake 3.25 ends what it reads with a line feed).
    string(STRIP "${mode}" mode)
    string(STRIP "${size}" size)
    if(NOT mode MATCHES "^100[0-7][0-7][0-7]$" OR NOT size MATCHES "^[0-9]+$")
      message(FATAL_ERROR "${package}: no ar member header at byte ${header}")
    endif()
    execute_process(COMMAND printf "%-8s" 100644
      COMMAND dd "of=${package}" bs=1 seek=${mode_at} conv=notrunc status=none
      COMMAND_ERROR_IS_FATAL ANY)
    math(EXPR header "${header} + 60 + ${size} + ${size} % 2")
  endwhile()
endforeach()
