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
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(COMMAND git -C "${CPACK_RODERERU_SOURCE_DIR}" log -1 --format=%ct
    OUTPUT_VARIABLE commit_time OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status ERROR_QUIET)
  if(NOT status EQUAL 0 OR NOT commit_time MATCHES "^[0-9]+$")
    message(FATAL_ERROR "cannot read the time of the last commit of ${CPACK_RODERERU_SOURCE_DIR}: "
      "set SOURCE_DATE_EPOCH")
  endif()
  set(ENV{SOURCE_DATE_EPOCH} "${commit_time}")
endif()
