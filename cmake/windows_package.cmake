# What `cpack -G ZIP` puts in vem-VERSION-win64.zip, all at its top, as a
# Windows user unpacks and reads it: vem.exe, README.txt (written for
# Windows), LICENSE.txt, the cmd recipe normalise.cmd and the manual
# rendered as text (vem.txt, where groff is found at build time); every
# text with CR LF line ends.
install(TARGETS vem RUNTIME DESTINATION .)

set(vem_windows_texts "")
function(vem_windows_text source name)
  add_custom_command(OUTPUT ${name}
                     COMMAND ${CMAKE_COMMAND} -DIN=${source} -DOUT=${PROJECT_BINARY_DIR}/${name}
                             -P ${PROJECT_SOURCE_DIR}/cmake/crlf.cmake
                     DEPENDS ${source} ${PROJECT_SOURCE_DIR}/cmake/crlf.cmake)
  install(FILES ${PROJECT_BINARY_DIR}/${name} DESTINATION .)
  set(vem_windows_texts ${vem_windows_texts} ${name} PARENT_SCOPE)
endfunction()

vem_windows_text(${PROJECT_SOURCE_DIR}/packaging/README-windows.txt README.txt)
vem_windows_text(${PROJECT_SOURCE_DIR}/LICENSE LICENSE.txt)
vem_windows_text(${PROJECT_SOURCE_DIR}/docs/recipes/normalise.cmd normalise.cmd)

find_program(VEM_GROFF groff)
if(VEM_GROFF)
  # Plain text: no escape sequences or overstriking, which Notepad would show.
  add_custom_command(OUTPUT vem-lf.txt
                     COMMAND ${VEM_GROFF} -man -Tutf8 -P-cbou ${PROJECT_SOURCE_DIR}/docs/vem.1 > vem-lf.txt
                     DEPENDS docs/vem.1
                     COMMENT "Rendering the manual as text")
  vem_windows_text(${PROJECT_BINARY_DIR}/vem-lf.txt vem.txt)
endif()
add_custom_target(vem_windows_texts ALL DEPENDS ${vem_windows_texts})

set(CPACK_GENERATOR ZIP)
