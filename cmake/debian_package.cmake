# What `cmake --install` puts under the prefix, and what `cpack -G DEB` makes
# of it. The man page and the changelog go in gzipped (gzip -9n: no name, no
# time stamp, so the bytes are the same on every build), the licence as a
# copyright file in Debian's machine-readable format, made from LICENSE.
set(vem_doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/vem)
# First of all, the folders the install makes, for the uninstall target.
set(VEM_INSTALL_FOLDERS ${CMAKE_INSTALL_BINDIR} ${CMAKE_INSTALL_MANDIR}/man1 ${vem_doc_dir}/docs/recipes
                        ${vem_doc_dir}/examples)
configure_file(cmake/install_record.cmake.in install_record.cmake @ONLY)
install(CODE "set(vem_install_step first)")
install(SCRIPT ${PROJECT_BINARY_DIR}/install_record.cmake)
add_custom_target(uninstall COMMAND ${CMAKE_COMMAND} -DBUILD=${PROJECT_BINARY_DIR}
                                    -P ${PROJECT_SOURCE_DIR}/cmake/uninstall.cmake
                  COMMENT "Removing what cmake --install put under its prefix" VERBATIM)

install(TARGETS ${VEM_INSTALLED_TARGET} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

file(STRINGS packaging/changelog vem_changelog_top LIMIT_COUNT 1)
if(NOT vem_changelog_top MATCHES "^vem \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog: the top entry is not version ${PROJECT_VERSION}")
endif()

file(READ LICENSE vem_license)
string(REGEX MATCH "Copyright \\(c\\) ([^\n]+)" vem_license_copyright "${vem_license}")
set(VEM_COPYRIGHT "${CMAKE_MATCH_1}")
string(REGEX REPLACE "^.*\n\n(Permission is hereby granted)" "\\1" vem_license_text "${vem_license}")
string(STRIP "${vem_license_text}" vem_license_text)
string(REPLACE "\n\n" "\n.\n" vem_license_text "${vem_license_text}")
string(REPLACE "\n" "\n " VEM_LICENSE_TEXT " ${vem_license_text}")
configure_file(packaging/copyright.in copyright @ONLY)

find_program(VEM_GZIP gzip)
if(VEM_GZIP)
  set(vem_gzipped)
  foreach(pair "docs/vem.1|vem.1.gz" "packaging/changelog|changelog.gz")
    string(REPLACE "|" ";" pair "${pair}")
    list(GET pair 0 source)
    list(GET pair 1 gzipped)
    add_custom_command(OUTPUT ${gzipped}
      COMMAND ${VEM_GZIP} -9n -c ${PROJECT_SOURCE_DIR}/${source} > ${gzipped}
      DEPENDS ${source} VERBATIM)
    list(APPEND vem_gzipped ${CMAKE_CURRENT_BINARY_DIR}/${gzipped})
  endforeach()
  add_custom_target(vem_gzipped_docs ALL DEPENDS ${vem_gzipped})
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/vem.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz DESTINATION ${vem_doc_dir})
else()
  install(FILES docs/vem.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES packaging/changelog DESTINATION ${vem_doc_dir})
endif()
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/copyright DESTINATION ${vem_doc_dir})
# The README and the pages it links to, as they lie in the tree, so that its
# links hold: README.md beside docs/.
install(FILES README.md DESTINATION ${vem_doc_dir})
file(GLOB vem_doc_pages docs/*.md)
install(FILES ${vem_doc_pages} DESTINATION ${vem_doc_dir}/docs)
install(DIRECTORY docs/recipes DESTINATION ${vem_doc_dir}/docs)
install(FILES ${VEM_EXAMPLE_FILES} DESTINATION ${vem_doc_dir}/examples)

# Last, the files installed, for the uninstall target.
install(CODE "set(vem_install_step last)")
install(SCRIPT ${PROJECT_BINARY_DIR}/install_record.cmake)

# lintian's overrides belong to the package alone: CPack runs this script
# into its staging folder, and a source install never does.
configure_file(cmake/lintian_overrides.cmake.in lintian_overrides.cmake @ONLY)
set(CPACK_INSTALL_SCRIPTS ${CMAKE_CURRENT_BINARY_DIR}/lintian_overrides.cmake)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
find_program(VEM_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(VEM_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
elseif(VEM_LINKS_STATIC_RUNTIME)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6")
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1")
endif()
