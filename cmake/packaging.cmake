# Install rules and the Debian package (cpack -G DEB, or scripts/package).
#
# The layout is the one the systemd unit expects: the binary in /usr/bin, the
# node launcher under /usr/libexec/meshporter, the unit in /lib/systemd/system
# and the operator's settings in /etc/default/meshporter.

set(MESHPORTER_VERSION 0.1.0 CACHE STRING "version of the Debian package")
set(deploy ${PROJECT_SOURCE_DIR}/deploy)

# Installing (and so packaging) needs only what it installs, not every test.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

install(TARGETS meshporter RUNTIME DESTINATION bin)
install(PROGRAMS ${deploy}/start-yggdrasil DESTINATION libexec/meshporter)
install(FILES ${deploy}/systemd/meshporter.service DESTINATION /lib/systemd/system)
install(FILES ${deploy}/meshporter.default DESTINATION /etc/default RENAME meshporter)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${deploy}/debian/copyright
  DESTINATION share/doc/meshporter)
install(FILES ${deploy}/systemd/yggdrasil-node.conf ${deploy}/systemd/meshporter-node-unit.conf
  DESTINATION share/doc/meshporter/examples)

# Debian wants the changelog and the manual page compressed, reproducibly (no
# name, no time in the gzip header).
set(changelog_gz ${CMAKE_CURRENT_BINARY_DIR}/package/changelog.gz)
set(manpage_gz ${CMAKE_CURRENT_BINARY_DIR}/package/meshporter.1.gz)
add_custom_command(OUTPUT ${changelog_gz} ${manpage_gz}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/package
  COMMAND gzip -9 -n -c ${deploy}/debian/changelog > ${changelog_gz}
  COMMAND gzip -9 -n -c ${deploy}/debian/meshporter.1 > ${manpage_gz}
  DEPENDS ${deploy}/debian/changelog ${deploy}/debian/meshporter.1 VERBATIM)
add_custom_target(package_changelog ALL DEPENDS ${changelog_gz} ${manpage_gz})
install(FILES ${changelog_gz} DESTINATION share/doc/meshporter)
install(FILES ${manpage_gz} DESTINATION share/man/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME meshporter)
set(CPACK_PACKAGE_VERSION ${MESHPORTER_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CONTACT "meshporter developers <maintainers@meshporter.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "publishes local services on the Yggdrasil mesh")
# CPack puts the summary first and indents these lines itself.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"meshporter runs beside a Yggdrasil node and offers one HTTP port with a JSON
API and a web console. It forwards connections that reach the node's mesh
address to services on the local network, edits the node's peers without a
restart, and picks fast public peers on request.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Shared-library dependencies come from dpkg-shlibdeps; the launcher needs the
# node and jq, the maintainer scripts adduser.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "yggdrasil, jq, adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${deploy}/debian/conffiles ${deploy}/debian/postinst ${deploy}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_CURRENT_BINARY_DIR}/package)
include(CPack)
