# The Debian package: `cpack -G DEB` in a build folder makes
# qo_<version>_<arch>.deb of exactly what `cmake --install` installs, under
# /usr. dpkg-shlibdeps (from dpkg-dev) finds what the programs need: the C
# and C++ runtimes only, as the library is linked in statically.
set(CPACK_PACKAGE_NAME qo)
set(CPACK_PACKAGE_VENDOR "The qo authors")
# The Maintainer field. The project has no mailbox: a .invalid domain
# (RFC 2606) says so plainly, where example.org would look like an address.
set(CPACK_PACKAGE_CONTACT "qo maintainers <maintainers@qo.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "carry texts between processes with SIGUSR1 and SIGUSR2")
# The long description, in lines as dpkg shows them.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "qo-server prints its process id and writes every text that reaches it,"
  "each followed by a zero byte; qo-client sends it a text, given on the"
  "command line or read from standard input, one bit per signal, each bit"
  "acknowledged. Many clients may send at once: they are served one at a"
  "time, and lost signals are sent again."
  "The package also holds libqo, the static library of memory, string,"
  "number and output routines with qo_printf that both programs stand on,"
  "with its headers, a CMake package and a pkg-config file.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

# A source package, should one be made, leaves out build folders and git.
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git" "/build[^/]*/")

include(CPack)
