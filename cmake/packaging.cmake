# Installation and the Debian package.
#
# `cmake --install` puts the server in <prefix>/bin (the rule next to the target), the web client
# from web/ into <TARVELIN_INSTALL_APP_DIR>/static, the systemd unit and its settings file into
# their system places, and the operator documentation into <prefix>/share/doc/tarvelin. It never
# installs a password file, so an existing one in the application directory stays as it is.
# `cpack` (after a release build) turns the same rules into tarvelin_<version>_amd64.deb.

include(GNUInstallDirs)

set(TARVELIN_INSTALL_APP_DIR "/opt/tarvelin"
    CACHE PATH "Application directory the web client is installed into (as static/)")
set(TARVELIN_INSTALL_UNIT_DIR "/lib/systemd/system"
    CACHE PATH "Directory the systemd unit is installed into")

set(_tarvelin_packaging_dir "${PROJECT_SOURCE_DIR}/packaging")

# The web client, whatever web/ holds. The password file and the log are the service's own state
# in the same directory: never ship one, even if a stray copy sits in web/.
install(DIRECTORY "${PROJECT_SOURCE_DIR}/web/"
        DESTINATION "${TARVELIN_INSTALL_APP_DIR}/static"
        OPTIONAL
        PATTERN "dir_passwords.json" EXCLUDE
        PATTERN "*.log" EXCLUDE
        PATTERN "node_modules" EXCLUDE)

# The web client's third-party libraries (pinned by vendor/package-lock.json, never kept in the
# repository) go into static/vendor/, installed by npm at install time as scripts/run does.
install(CODE "
  execute_process(
    COMMAND \"${PROJECT_SOURCE_DIR}/scripts/vendor-web\"
            \"\$ENV{DESTDIR}${TARVELIN_INSTALL_APP_DIR}/static/vendor\"
    RESULT_VARIABLE _vendor_result)
  if(NOT _vendor_result EQUAL 0)
    message(FATAL_ERROR \"scripts/vendor-web failed: \${_vendor_result}\")
  endif()
")

install(FILES "${PROJECT_SOURCE_DIR}/docs/OPERATING.md" "${PROJECT_SOURCE_DIR}/README.md"
        DESTINATION "${CMAKE_INSTALL_DOCDIR}")

# The unit names the binary and the documentation by their packaged paths under /usr; the prefix
# is only known at install time (cpack installs into /usr, a source install usually into
# /usr/local), so the unit is rewritten then, straight into its destination (writing nothing into
# the build tree, which a root install would leave root's).
install(CODE "
  file(READ \"${_tarvelin_packaging_dir}/tarvelin.service\" _unit)
  string(REPLACE \"/usr/bin/tarvelin\"
         \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/tarvelin\" _unit \"\${_unit}\")
  string(REPLACE \"/usr/share/doc/tarvelin/\"
         \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DOCDIR}/\" _unit \"\${_unit}\")
  set(_unit_file \"${TARVELIN_INSTALL_UNIT_DIR}/tarvelin.service\")
  list(APPEND CMAKE_ABSOLUTE_DESTINATION_FILES \"\${_unit_file}\")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${_unit_file}\")
  message(STATUS \"Installing: \$ENV{DESTDIR}\${_unit_file}\")
  file(WRITE \"\$ENV{DESTDIR}\${_unit_file}\" \"\${_unit}\")
  file(CHMOD \"\$ENV{DESTDIR}\${_unit_file}\" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
")

# The settings file, at the place the unit reads it, is the operator's: a source install over an
# existing one leaves it alone (the package marks it a conffile, so dpkg asks instead).
install(CODE "
  if(EXISTS \"\$ENV{DESTDIR}/etc/default/tarvelin\")
    message(STATUS \"Keeping existing: \$ENV{DESTDIR}/etc/default/tarvelin\")
  else()
    file(INSTALL DESTINATION \"/etc/default\" TYPE FILE
         PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
         RENAME \"tarvelin\"
         FILES \"${_tarvelin_packaging_dir}/tarvelin.default\")
  endif()
")

# --- Debian package ---------------------------------------------------------------------------

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "tarvelin")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "Tarvelin")
set(CPACK_PACKAGE_CONTACT "Tarvelin maintainers <tarvelin@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "home media server for web browsers")
set(CPACK_PACKAGE_DESCRIPTION
    "Tarvelin serves one directory tree of video, audio and image files to web browsers on the
home network: browse directories, stream video by byte ranges, view images, play audio, upload
files, create directories and lock a directory with a password. Runs as the systemd service
tarvelin.service; settings in /etc/default/tarvelin.")
set(CPACK_PACKAGE_DIRECTORY "${CMAKE_BINARY_DIR}/package")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")

set(CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
# The maintainer scripts create the service user with adduser.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "systemd")

# The libraries the binary links, as Debian names them: derived from the binary when
# dpkg-shlibdeps (dpkg-dev) is there, otherwise the Debian 12 packages of the build's libraries.
find_program(TARVELIN_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(TARVELIN_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS
         ", libboost-json1.81.0, libspdlog1.10, libfmt9, libssl3, libicu72, libstdc++6, libgcc-s1, libc6")
endif()

set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${_tarvelin_packaging_dir}/debian/conffiles;${_tarvelin_packaging_dir}/debian/postinst;${_tarvelin_packaging_dir}/debian/prerm;${_tarvelin_packaging_dir}/debian/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
