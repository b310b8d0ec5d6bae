# What `cmake --install` puts where, and the Debian package CPack makes of it.
include(GNUInstallDirs)

# Installing and packaging take what is built and build nothing more (not the tests and
# benchmarks); build the program first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(NORVALE_DESKTOP_ID example.kelmora.Norvale)
# Named after the package, not the project (GNUInstallDirs would say share/doc/Norvale).
set(norvale_docdir ${CMAKE_INSTALL_DATADIR}/doc/norvale)

# The window and the headless receiver side by side: `norvale --headless` runs the program beside it.
install(TARGETS norvale norvale-headless RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

install(FILES ${CMAKE_SOURCE_DIR}/dist/${NORVALE_DESKTOP_ID}.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)

configure_file(${CMAKE_SOURCE_DIR}/dist/${NORVALE_DESKTOP_ID}.metainfo.xml.in
               ${CMAKE_BINARY_DIR}/dist/${NORVALE_DESKTOP_ID}.metainfo.xml @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/dist/${NORVALE_DESKTOP_ID}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

foreach(size 16 24 32 48 64 128 256)
    install(FILES ${CMAKE_SOURCE_DIR}/resources/icons/hicolor/${size}x${size}/apps/${NORVALE_DESKTOP_ID}.png
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()
install(FILES ${CMAKE_SOURCE_DIR}/resources/icons/hicolor/scalable/apps/${NORVALE_DESKTOP_ID}.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)

# The manual page and the changelog are installed compressed, as Debian wants them; -n keeps the
# archives free of the build's time stamp.
find_program(NORVALE_GZIP gzip REQUIRED)
set(compressed)
foreach(name norvale.1 changelog)
    set(out ${CMAKE_BINARY_DIR}/dist/${name}.gz)
    add_custom_command(
        OUTPUT ${out}
        COMMAND ${NORVALE_GZIP} -9 -n -c ${CMAKE_SOURCE_DIR}/dist/${name} > ${out}
        DEPENDS ${CMAKE_SOURCE_DIR}/dist/${name}
        VERBATIM)
    list(APPEND compressed ${out})
endforeach()
add_custom_target(norvale_compressed_docs DEPENDS ${compressed})
# Building the program is enough to install it.
add_dependencies(norvale norvale_compressed_docs)
# One manual page for both programs; norvale-headless's name is a link to it.
file(CREATE_LINK norvale.1.gz ${CMAKE_BINARY_DIR}/dist/norvale-headless.1.gz SYMBOLIC)
install(FILES ${CMAKE_BINARY_DIR}/dist/norvale.1.gz ${CMAKE_BINARY_DIR}/dist/norvale-headless.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_BINARY_DIR}/dist/changelog.gz ${CMAKE_SOURCE_DIR}/dist/copyright
        DESTINATION ${norvale_docdir})

# The About window looks for the licence text here (../share/doc/norvale/ from bin/).
install(FILES ${CMAKE_SOURCE_DIR}/resources/license.txt DESTINATION ${norvale_docdir})

# The service unit names the installed program, and the logrotate snippet belongs in /etc when
# installing into /usr (as the package does), else in the prefix's own etc/. Both are decided at
# install time, because `--prefix` and CPack change the prefix after configuring.
set(service_source ${CMAKE_SOURCE_DIR}/dist/norvale-headless.service.in)
set(service_staged ${CMAKE_BINARY_DIR}/dist/staged/norvale-headless.service)
set(logrotate_source ${CMAKE_SOURCE_DIR}/dist/norvale.logrotate)
install(CODE "
    file(READ \"${service_source}\" unit)
    string(REPLACE \"@NORVALE_BINDIR@\" \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\" unit \"\${unit}\")
    file(WRITE \"${service_staged}\" \"\${unit}\")
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\" TYPE FILE
         FILES \"${service_staged}\")
    if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
        set(norvale_etc /etc)
    else()
        set(norvale_etc \"\${CMAKE_INSTALL_PREFIX}/etc\")
    endif()
    file(INSTALL DESTINATION \"\${norvale_etc}/logrotate.d\" TYPE FILE RENAME norvale
         FILES \"${logrotate_source}\")
")

set(CPACK_PACKAGE_NAME norvale)
set(CPACK_PACKAGE_VENDOR KELMORA)
set(CPACK_PACKAGE_CONTACT "KELMORA <support@kelmora.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop syslog receiver")
# Debian shows the description's lines as they are: keep them under 80 characters.
set(CPACK_PACKAGE_DESCRIPTION
    "Norvale receives syslog messages that other hosts send over UDP and shows\n"
    "each one as a line in its window, can append them to a log file, and lives\n"
    "in the notification area. Its headless receiver, norvale-headless, runs\n"
    "without a window and without the window's libraries, as a service,\n"
    "printing each message to standard output.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Install with DESTDIR, so that the prefix is /usr while installing and the snippet lands in /etc.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://${NORVALE_MAKER_HOST}/")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Qt loads its platform plugins at run time, so the library scan cannot see that it needs them.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins")
file(WRITE ${CMAKE_BINARY_DIR}/dist/conffiles "/etc/logrotate.d/norvale\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/dist/conffiles
    ${CMAKE_SOURCE_DIR}/dist/debian/postinst ${CMAKE_SOURCE_DIR}/dist/debian/prerm
    ${CMAKE_SOURCE_DIR}/dist/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
