# Run by cpack after it has installed a package's files into its staging directory and before it
# packs them (CPACK_PRE_BUILD_SCRIPTS). Every staged file and directory gets the time
# SOURCE_DATE_EPOCH (per_generator.cmake sets it), so that neither the time of the build nor
# that of the checkout reaches a package: rpmbuild only lowers later times to it.
file(GLOB_RECURSE staged LIST_DIRECTORIES true "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
if(NOT staged OR NOT "$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
  message(FATAL_ERROR "nothing staged in ${CPACK_TEMPORARY_INSTALL_DIRECTORY}, or no SOURCE_DATE_EPOCH")
endif()
execute_process(COMMAND touch -h -d "@$ENV{SOURCE_DATE_EPOCH}" -- ${staged} COMMAND_ERROR_IS_FATAL ANY)
