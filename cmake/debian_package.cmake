# The manual page, the bash completion and the Debian package's files, and
# CPack's settings for that package: `cmake --build build --target package`
# writes morvax_<version>_<arch>.deb into the build tree, holding the
# installation above with /usr as its prefix. Included by the top-level
# CMakeLists.txt with MORVAX_INSTALL on.

find_program(MORVAX_GZIP gzip REQUIRED)
set(morvax_doc_dir ${PROJECT_BINARY_DIR}/doc)
# Compressed at the highest level and without a time stamp, as Debian's
# policy asks, so that two builds give the same bytes.
set(morvax_compressed "")
foreach(pair "packaging/morvax.1;morvax.1.gz" "packaging/changelog;changelog.gz")
  list(GET pair 0 source)
  list(GET pair 1 name)
  add_custom_command(
    OUTPUT ${morvax_doc_dir}/${name}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${morvax_doc_dir}
    COMMAND ${MORVAX_GZIP} -9 -n -c ${PROJECT_SOURCE_DIR}/${source} > ${morvax_doc_dir}/${name}
    DEPENDS ${PROJECT_SOURCE_DIR}/${source}
    COMMENT "Compressing ${source}"
    VERBATIM)
  list(APPEND morvax_compressed ${morvax_doc_dir}/${name})
endforeach()
add_custom_target(morvax_documentation ALL DEPENDS ${morvax_compressed})

install(FILES ${morvax_doc_dir}/morvax.1.gz DESTINATION share/man/man1)
install(FILES packaging/morvax.bash-completion DESTINATION share/bash-completion/completions RENAME morvax)
install(FILES packaging/copyright ${morvax_doc_dir}/changelog.gz DESTINATION share/doc/morvax)
install(FILES packaging/lintian-overrides DESTINATION share/lintian/overrides RENAME morvax)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME morvax)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "morvax maintainers <maintainers@morvax.example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "single-file application launchers for Linux")
set(CPACK_PACKAGE_DESCRIPTION "morvax packs an application directory (its main program, shared libraries
and data files) into one static executable, the launcher. Run, the launcher
unpacks the directory into a fresh temporary directory (or a kept cache
directory), runs the main program with its own arguments, relays signals to
it, and removes the directory when it ends.

This package holds the morvax command, the prebuilt launcher images it
copies, and the CMake package with functions that make launchers as build
rules. Making a launcher needs no compiler, linker or library.")
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The dependencies from the command's shared libraries (libzstd1, the C and
# C++ runtimes), as dpkg-shlibdeps finds them; the launcher images are
# static and need nothing.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# pack --collect-libraries rewrites the copies of a tree's programs with
# patchelf (libelf1 comes with the shared libraries above).
set(CPACK_DEBIAN_PACKAGE_DEPENDS patchelf)
set(CPACK_STRIP_FILES ON)
# Directories are root's and 0755, whatever the umask of the build.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_SOURCE_GENERATOR "")
include(CPack)
