# Run by cpack after it has installed a package's files into its staging directory and before it
# packs them (CPACK_PRE_BUILD_SCRIPTS). Both dpkg-deb and rpmbuild take each mode as they find it,
# and cpack makes the staging directory and the directories above each destination with mkdir,
# under the packer's umask: under 077 they would all be 0700, and dpkg would make /usr/share/zsh
# 0700 on a system that has no zsh yet. So every staged directory, the staging directory itself
# included, gets mode 0755, every file that install() made executable 0755 and every other file
# 0644, whoever packs them. find -P (its default) follows no symbolic link.
set(staging "${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
if(NOT IS_DIRECTORY "${staging}")
  message(FATAL_ERROR "no staging directory ${staging}")
endif()
execute_process(COMMAND find "${staging}"
    -type d -exec chmod 0755 -- {} +
    -o -type f -perm /0111 -exec chmod 0755 -- {} +
    -o -type f -exec chmod 0644 -- {} +
  COMMAND_ERROR_IS_FATAL ANY)
