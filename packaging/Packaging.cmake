# Installation and the Debian package.
#
#   cmake --install <build> [--prefix DIR]   the executable, desktop entry, icon,
#                                            man page
#   cd <build> && cpack -G DEB               varnel_<version>_<arch>.deb
#   packaging/check_package.sh <build>       builds, examines, installs and
#                                            starts the package, then removes it
#
# Included at the end of the top-level CMakeLists.txt, after every target.

include(GNUInstallDirs)

set(VARNEL_PACKAGE_ID varnel)
set(_varnel_pkg_dir ${CMAKE_CURRENT_LIST_DIR})

# Everything of the package goes into one component, so install rules that
# other parts of the tree (or third-party code) might add stay out of the .deb.
install(TARGETS varnel
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        COMPONENT varnel)
install(FILES ${_varnel_pkg_dir}/${VARNEL_PACKAGE_ID}.desktop
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/applications
        COMPONENT varnel)
install(FILES ${_varnel_pkg_dir}/${VARNEL_PACKAGE_ID}.svg
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/icons/hicolor/scalable/apps
        COMPONENT varnel)
# The man page kept in the tree (a test checks it against the one the
# options of --help make), compressed as Debian keeps man pages.
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/varnel.1.gz
  COMMAND gzip -9 -n -c ${PROJECT_SOURCE_DIR}/varnel.1 > ${CMAKE_BINARY_DIR}/varnel.1.gz
  DEPENDS ${PROJECT_SOURCE_DIR}/varnel.1
  COMMENT "Compressing the man page")
add_custom_target(man_page_gz ALL DEPENDS ${CMAKE_BINARY_DIR}/varnel.1.gz)
install(FILES ${CMAKE_BINARY_DIR}/varnel.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        COMPONENT varnel)

# The program run from where it is installed keeps its settings in the user's
# configuration folder, never beside itself (framework/AppPaths.cpp): it is
# told the bin folders it is installed into, the install prefix's and the
# Debian package's (/usr/bin).
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
cmake_path(ABSOLUTE_PATH CMAKE_INSTALL_BINDIR BASE_DIRECTORY ${CPACK_PACKAGING_INSTALL_PREFIX}
           OUTPUT_VARIABLE _varnel_package_bindir)
target_compile_definitions(varnel_framework PRIVATE
  VARNEL_INSTALLED_BIN_DIRS="${CMAKE_INSTALL_FULL_BINDIR}:${_varnel_package_bindir}")

# ---- CPack ----
set(VARNEL_PACKAGE_MAINTAINER "Varnel developers <varnel-dev@example.com>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_PACKAGE_NAME varnel)
set(CPACK_PACKAGE_VENDOR "Varnel developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${VARNEL_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Modbus RTU slave simulator for serial ports")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "Varnel makes a PC act as a Modbus RTU slave on a serial port.\n"
    "The coils, discrete inputs, holding registers and input registers of the\n"
    "simulated device are listed in the window or imported from CSV files.\n"
    "A master's reads are answered from these tables and its writes change them.")
set(CPACK_PACKAGE_INSTALL_DIRECTORY varnel)
set(CPACK_STRIP_FILES ON)

# Only the varnel component, as one package.
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};varnel;/")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VARNEL_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

# Not found through the libraries the executable links: a font with Chinese
# glyphs for the captions, and Qt's own Chinese translations for its dialogs
# and buttons. (The X11 platform plugin comes with libqt6gui6.)
set(_varnel_extra_depends "fonts-wqy-microhei | fonts-noto-cjk, qt6-translations-l10n")

find_program(VARNEL_DPKG_SHLIBDEPS dpkg-shlibdeps)
mark_as_advanced(VARNEL_DPKG_SHLIBDEPS)
if(VARNEL_DPKG_SHLIBDEPS)
  # libc6, libstdc++6 and the libqt6*6 packages, with versions, from the
  # libraries the executable needs.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "${_varnel_extra_depends}")
else()
  # No dpkg-dev: the Qt 6 libraries the executable links, named by hand.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS
      "libqt6core6 (>= 6.2), libqt6gui6 (>= 6.2), libqt6widgets6 (>= 6.2), libqt6serialport6 (>= 6.2), ${_varnel_extra_depends}")
endif()

include(CPack)
