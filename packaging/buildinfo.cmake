# Run by cpack after it has made a package (CPACK_POST_BUILD_SCRIPTS), inside the build root
# (scripts/trees/buildroot.sh): writes NAME_VERSION.buildinfo beside the packages, which says what they
# were made with, as Debian's .buildinfo files do: the state of Debian's archive that the build
# root was made from, the build root's packages and those of the Debian 11 tree that the command
# is linked against, each as name:architecture (= version). Two builds of one commit whose records
# are the same make the same packages. Each generator writes the same record again.
cmake_policy(SET CMP0007 NEW)
set(state_file /etc/buildroot-archive-state)
if(NOT EXISTS ${state_file} OR NOT CPACK_RODERERU_SYSROOT)
  message(FATAL_ERROR "${state_file} or the Debian 11 tree is missing: the packages are made from the "
    "release preset's build inside the build root (scripts/trees/in-buildroot.sh)")
endif()
file(STRINGS ${state_file} archive_state)

# The installed packages of the dpkg database in ADMINDIR, as the lines of a field, sorted, the
# last one without the comma that separates them.
function(package_set out admindir)
  execute_process(COMMAND dpkg-query --admindir=${admindir} -W
      "-f=\${db:Status-Abbrev}\${Package}:\${Architecture} (= \${Version})\n"
    OUTPUT_VARIABLE listing COMMAND_ERROR_IS_FATAL ANY)
  string(REPLACE "\n" ";" installed "${listing}")
  list(FILTER installed INCLUDE REGEX "^ii ")
  list(TRANSFORM installed REPLACE "^ii " " ")
  list(SORT installed)
  list(JOIN installed ",\n" text)
  set(${out} "${text}" PARENT_SCOPE)
endfunction()
package_set(buildroot_packages /var/lib/dpkg)
package_set(sysroot_packages ${CPACK_RODERERU_SYSROOT}/var/lib/dpkg)
list(TRANSFORM archive_state PREPEND " ")
list(JOIN archive_state "\n" state_text)

execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE architecture
  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
file(WRITE "${CPACK_PACKAGE_DIRECTORY}/${CPACK_PACKAGE_NAME}_${CPACK_PACKAGE_VERSION}.buildinfo"
  "Source: ${CPACK_PACKAGE_NAME}
Version: ${CPACK_PACKAGE_VERSION}
Build-Architecture: ${architecture}
Build-Root-Archive-State:
${state_text}
Installed-Build-Depends:
${buildroot_packages}
Sysroot-Packages:
${sysroot_packages}
")
