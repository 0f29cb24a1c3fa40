# The installed layout and the Debian package made from it:
#   bin/brevanto, lib/brevanto/libbrevanto-gtk.so, share/brevanto/resources/,
#   share/applications/, share/icons/hicolor/, share/metainfo/, share/man/man1/.
# The program finds everything from where it lies, so any prefix works.
set(brevanto_packaging ${PROJECT_SOURCE_DIR}/packaging)
set(brevanto_generated ${CMAKE_BINARY_DIR}/packaging)

install(TARGETS brevanto RUNTIME DESTINATION bin)
install(TARGETS brevanto_gtk_module LIBRARY DESTINATION lib/brevanto)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/resources/ DESTINATION share/brevanto/resources)
install(FILES ${brevanto_packaging}/com.brevanto.proxy.desktop DESTINATION share/applications)

# The polkit action of the TUN mode's core helper names the installed
# program by its full path, which only the install knows (`--prefix`), so the
# file is written when installing.
install(CODE "
  set(CMAKE_INSTALL_FULL_BINDIR \"\${CMAKE_INSTALL_PREFIX}/bin\")
  configure_file(${brevanto_packaging}/com.brevanto.proxy.policy.in ${brevanto_generated}/com.brevanto.proxy.policy @ONLY)
")
install(FILES ${brevanto_generated}/com.brevanto.proxy.policy DESTINATION share/polkit-1/actions)

# The release date of the metadata is the last commit's, so a rebuild of one
# commit writes the same file.
execute_process(COMMAND git -C ${PROJECT_SOURCE_DIR} log -1 --format=%cs OUTPUT_VARIABLE BREVANTO_RELEASE_DATE
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT BREVANTO_RELEASE_DATE)
  string(TIMESTAMP BREVANTO_RELEASE_DATE "%Y-%m-%d" UTC)
endif()
configure_file(${brevanto_packaging}/com.brevanto.proxy.metainfo.xml.in
               ${brevanto_generated}/com.brevanto.proxy.metainfo.xml @ONLY)
install(FILES ${brevanto_generated}/com.brevanto.proxy.metainfo.xml DESTINATION share/metainfo)

# The manual page, from the text --help prints.
set(brevanto_usage ${PROJECT_SOURCE_DIR}/src/shell/usage.txt)
add_custom_command(
  OUTPUT ${brevanto_generated}/brevanto.1.gz
  COMMAND ${CMAKE_COMMAND} -DUSAGE=${brevanto_usage} -DVERSION=${PROJECT_VERSION} -DOUT=${brevanto_generated}/brevanto.1
          -P ${brevanto_packaging}/make_manpage.cmake
  COMMAND gzip -9nf ${brevanto_generated}/brevanto.1
  DEPENDS ${brevanto_usage} ${brevanto_packaging}/make_manpage.cmake
  COMMENT "Writing the manual page")

# The application icon at the theme's sizes, drawn from the same picture as
# the window's own icons (src/icons/art/app.svg).
set(brevanto_app_art ${PROJECT_SOURCE_DIR}/src/icons/art/app.svg)
find_program(BREVANTO_RSVG_CONVERT rsvg-convert)
set(brevanto_icon_outputs)
foreach(size IN ITEMS 16 22 24 32 48 64 128 256 512)
  set(png ${brevanto_generated}/icons/${size}x${size}/com.brevanto.proxy.png)
  add_custom_command(
    OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${brevanto_generated}/icons/${size}x${size}
    COMMAND ${BREVANTO_RSVG_CONVERT} -w ${size} -h ${size} -o ${png} ${brevanto_app_art}
    DEPENDS ${brevanto_app_art}
    COMMENT "Drawing the ${size} px application icon")
  list(APPEND brevanto_icon_outputs ${png})
  install(FILES ${png} DESTINATION share/icons/hicolor/${size}x${size}/apps)
endforeach()
install(FILES ${brevanto_app_art} DESTINATION share/icons/hicolor/scalable/apps RENAME com.brevanto.proxy.svg)

add_custom_target(brevanto_install_files ALL DEPENDS ${brevanto_generated}/brevanto.1.gz ${brevanto_icon_outputs})
if(NOT BREVANTO_RSVG_CONVERT)
  # Configuring still works without it; only the installed icons need it.
  add_custom_target(brevanto_no_rsvg_convert COMMAND ${CMAKE_COMMAND} -E echo
                    "rsvg-convert (librsvg2-bin) is needed for the installed icons" COMMAND false)
  add_dependencies(brevanto_install_files brevanto_no_rsvg_convert)
endif()
install(FILES ${brevanto_generated}/brevanto.1.gz DESTINATION share/man/man1)

# The Debian package: the same files under /usr, the program and the module
# stripped. No -dbgsym package: CPack's lists files it does not hold and
# lacks the copyright and change log a Debian package needs; the build
# folder's program keeps its line tables.
set(BREVANTO_MAINTAINER "Brevanto developers <maintainers@brevanto.org>"
    CACHE STRING "The Maintainer field of the Debian package")
execute_process(COMMAND git -C ${PROJECT_SOURCE_DIR} log -1 --format=%cD OUTPUT_VARIABLE BREVANTO_CHANGELOG_DATE
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT BREVANTO_CHANGELOG_DATE)
  string(TIMESTAMP BREVANTO_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
endif()
configure_file(${brevanto_packaging}/changelog.in ${brevanto_generated}/changelog @ONLY)
add_custom_command(
  OUTPUT ${brevanto_generated}/changelog.gz
  COMMAND gzip -9nkf ${brevanto_generated}/changelog
  # gzip gives the copy the source's time, which would leave it out of date.
  COMMAND ${CMAKE_COMMAND} -E touch ${brevanto_generated}/changelog.gz
  DEPENDS ${brevanto_generated}/changelog
  COMMENT "Compressing the package's change log")
add_custom_target(brevanto_package_files ALL DEPENDS ${brevanto_generated}/changelog.gz)
add_dependencies(brevanto_install_files brevanto_package_files)
install(FILES ${brevanto_generated}/changelog.gz ${brevanto_packaging}/copyright DESTINATION share/doc/brevanto)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME brevanto)
set(CPACK_PACKAGE_VENDOR Brevanto)
set(CPACK_PACKAGE_CONTACT "${BREVANTO_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop proxy client for sing-box, Xray and mihomo")
set(CPACK_PACKAGE_DESCRIPTION
    "Brevanto keeps proxy servers, subscriptions, rules, rule sets, DNS\nsettings, pools and chains in one store, turns them into the configuration\nof an external proxy core (sing-box, Xray or mihomo), runs that core and\npoints the desktop's proxy setting or a TUN device at it.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
# pkexec asks for the administrator's consent to a TUN start.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils, pkexec")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://brevanto.invalid/")
include(CPack)
