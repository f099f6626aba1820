# Installation (`make install`, `cmake --install`) and the Debian package (`make package`, CPack).
#
# Installed layout under the prefix:
#   bin/kestrelvox                               the runner
#   lib/kestrelvox/libkestrelvox.so              the plug-in
#   lib/kestrelvox/libkestrelvox_kernel.so       the kernel library
#   share/kestrelvox/scenarios/*.toml            the shipped scenarios
#   share/man/man1/kestrelvox.1                  the manual page
# The libraries are private to kestrelvox, so they live in a folder of their own. Every path is
# relative to the executable ($ORIGIN), so an installed tree works from any prefix and any folder.
set(KV_INSTALL_LIBDIR lib/kestrelvox)
# Installing and packaging build only what they install (make install and make package build the
# runner first), not every test program.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)

if(TARGET kestrelvox_cli)
  set_target_properties(kestrelvox_cli PROPERTIES INSTALL_RPATH "$ORIGIN/../${KV_INSTALL_LIBDIR}")
  install(TARGETS kestrelvox_cli RUNTIME DESTINATION bin)
endif()
# The runner, and a sweep for its runs, look for the plug-in beside the runner (the build folder),
# then here (study/runner_plugin.cpp).
target_compile_definitions(kestrelvox_study PRIVATE KV_PLUGIN_INSTALL_DIR="../${KV_INSTALL_LIBDIR}")
set_target_properties(kestrelvox_kernel kestrelvox_plugin PROPERTIES INSTALL_RPATH "$ORIGIN")
install(TARGETS kestrelvox_kernel kestrelvox_plugin LIBRARY DESTINATION ${KV_INSTALL_LIBDIR})

file(GLOB KV_SHIPPED_SCENARIOS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/scenarios/*.toml)
install(FILES ${KV_SHIPPED_SCENARIOS} DESTINATION share/kestrelvox/scenarios)
install(FILES ${CMAKE_SOURCE_DIR}/docs/kestrelvox.1 DESTINATION share/man/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestrelvox)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Discrete-event simulation of Megaco/H.248 call setup")
set(CPACK_PACKAGE_DESCRIPTION
    "Media gateways, a gateway controller and a hub exchanging Megaco text messages, with RTP voice between connected gateways: the process models as a plug-in, a simulation kernel and the kestrelvox runner.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "kestrelvox developers")
set(CPACK_DEBIAN_PACKAGE_SECTION science)
# The package carries no debug information (the build folder keeps it).
set(CPACK_STRIP_FILES TRUE)
# The dependencies come from the binaries themselves; the private libraries are the package's own.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR})
include(CPack)
