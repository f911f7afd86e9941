# What `cmake --install` lays down beside the executable (which app/ installs),
# and the Debian package CPack builds from it. Linux only: udev, man-db, dpkg.
if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
  return()
endif()

# udev reads packaged rules from lib/udev/rules.d under /usr (and /usr/local).
set(MIRAMEND_UDEV_RULES_DIR "lib/udev/rules.d" CACHE STRING
    "Folder, relative to the install prefix, for the udev rules")
install(FILES ${PROJECT_SOURCE_DIR}/packaging/udev/60-miramend.rules
        DESTINATION ${MIRAMEND_UDEV_RULES_DIR})

# The man page goes in compressed, as Debian's man-db expects.
find_program(MIRAMEND_GZIP gzip REQUIRED)
set(_manpage_gz ${PROJECT_BINARY_DIR}/man/miramend.1.gz)
add_custom_command(
  OUTPUT ${_manpage_gz}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
  COMMAND ${MIRAMEND_GZIP} -9 -n -c ${PROJECT_SOURCE_DIR}/man/miramend.1 > ${_manpage_gz}
  DEPENDS ${PROJECT_SOURCE_DIR}/man/miramend.1
  COMMENT "Compressing the man page"
  VERBATIM)
add_custom_target(miramend_manpage ALL DEPENDS ${_manpage_gz})
install(FILES ${_manpage_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# Folders of the two trust files the signature check reads under
# MIRAMEND_TRUST_ROOT; the certificates themselves are the site's to provide.
# Inside the prefix they follow the package; elsewhere they keep their path.
file(RELATIVE_PATH _trust_rel "${CMAKE_INSTALL_PREFIX}" "${MIRAMEND_TRUST_ROOT}")
if(_trust_rel MATCHES "^\\.\\.")
  string(REGEX REPLACE "/+$" "" _trust_abs "${MIRAMEND_TRUST_ROOT}")
  set(_trust_dest "${_trust_abs}/etc/pki")
elseif(_trust_rel STREQUAL "")
  set(_trust_dest "etc/pki")
else()
  set(_trust_dest "${_trust_rel}/etc/pki")
endif()
install(FILES ${PROJECT_SOURCE_DIR}/packaging/trust/README.miramend DESTINATION ${_trust_dest})
install(DIRECTORY DESTINATION ${_trust_dest}/fw-signing)

# Copyright and changelog, where Debian keeps them (the changelog compressed).
set(_changelog_gz ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(
  OUTPUT ${_changelog_gz}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/packaging
  COMMAND ${MIRAMEND_GZIP} -9 -n -c ${PROJECT_SOURCE_DIR}/packaging/debian/changelog > ${_changelog_gz}
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/debian/changelog
  COMMENT "Compressing the changelog"
  VERBATIM)
add_custom_target(miramend_changelog ALL DEPENDS ${_changelog_gz})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright ${_changelog_gz} DESTINATION ${CMAKE_INSTALL_DOCDIR})

# Debian package. Debian packages install under /usr with their
# configuration under /etc, and the executable reads the trust files at the
# root compiled into it: so only a build configured for exactly that layout
# (scripts/build-deb.sh makes one) may be packed; cpack refuses any other.
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "miramend")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "Norvane")
set(CPACK_PACKAGE_CONTACT "miramend developers <dev@miramend.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "disaster recovery utility for Norvane rack PDUs")
set(CPACK_PACKAGE_DESCRIPTION
    "miramend restores the firmware of a rack power-distribution unit whose\n"
    "controller no longer boots, over the unit's USB-B port: Microchip AT91\n"
    "controllers in their SAM-BA boot monitor and TI AM62 controllers in USB DFU\n"
    "mode. The package ships udev rules that let the logged-in user open a unit\n"
    "in recovery mode and keep ModemManager away from its serial port.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "udev")
string(REGEX REPLACE "/+$" "" _trust_root_clean "${MIRAMEND_TRUST_ROOT}")
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr" AND _trust_root_clean STREQUAL "")
  set(MIRAMEND_PACKAGE_LAYOUT TRUE)
else()
  set(MIRAMEND_PACKAGE_LAYOUT FALSE)
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/PackageLayoutCheck.cmake.in
               ${PROJECT_BINARY_DIR}/packaging/PackageLayoutCheck.cmake @ONLY)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_BINARY_DIR}/packaging/PackageLayoutCheck.cmake)
# Files under /etc are the administrator's once installed.
if(IS_ABSOLUTE "${_trust_dest}")
  set(_trust_readme "${_trust_dest}/README.miramend")
else()
  set(_trust_readme "${CMAKE_INSTALL_PREFIX}/${_trust_dest}/README.miramend")
endif()
file(WRITE ${PROJECT_BINARY_DIR}/packaging/conffiles "${_trust_readme}\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
    ${PROJECT_BINARY_DIR}/packaging/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Dependencies from the libraries the executable really links; without
# dpkg-shlibdeps, the list Debian 12 gives for them.
find_program(MIRAMEND_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(MIRAMEND_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS
      "libc6 (>= 2.34), libgcc-s1 (>= 3.0), libssl3 (>= 3.0.0), libstdc++6 (>= 12), libusb-1.0-0 (>= 2:1.0.22), zlib1g (>= 1:1.2.0)")
endif()
include(CPack)
