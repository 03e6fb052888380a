# Read by cpack for each generator (CPACK_PROJECT_CONFIG_FILE), CPACK_GENERATOR naming it.

# Each package is made of the files every installation has and those of its own layout.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(layout deb)
elseif(CPACK_GENERATOR STREQUAL "RPM")
  set(layout rpm)
else()
  message(FATAL_ERROR "no package layout for the ${CPACK_GENERATOR} generator")
endif()
set(CPACK_INSTALL_CMAKE_PROJECTS
  "${CPACK_RODERERU_BUILD_DIR};${CPACK_PACKAGE_NAME};command;/"
  "${CPACK_RODERERU_BUILD_DIR};${CPACK_PACKAGE_NAME};${layout};/")

# Time stamps in both packages are those of the last commit, so that two builds of one commit
# make the same bytes. A SOURCE_DATE_EPOCH of the caller's wins.
#
# Root packs, and git refuses a clone that root does not own ("dubious ownership") unless told it
# is safe. It is: the build that made what is packed already ran this clone's own code as root.
# safe.directory names the clone's top as git finds it, without symbolic links. Where git still
# fails, its own words say why.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  file(REAL_PATH "${CPACK_RODERERU_SOURCE_DIR}" source)
  execute_process(COMMAND git -c "safe.directory=${source}" -C "${source}" log -1 --format=%ct
    OUTPUT_VARIABLE commit_time OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_VARIABLE failure ERROR_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR NOT commit_time MATCHES "^[0-9]+$")
    if(failure STREQUAL "")
      set(failure "git log: ${status}, printed '${commit_time}'")
    endif()
    message(FATAL_ERROR "cannot read the time of the last commit of ${source}:\n${failure}\n"
      "A SOURCE_DATE_EPOCH given instead must be that commit's time, or the bytes differ.")
  endif()
  set(ENV{SOURCE_DATE_EPOCH} "${commit_time}")
endif()
