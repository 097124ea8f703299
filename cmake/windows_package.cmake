# What `cpack -G ZIP` puts in vem-VERSION-win64.zip, all at its top (no
# folder of its own), as a
# Windows user unpacks and reads it: vem.exe, README.txt (written for
# Windows), LICENSE.txt, the cmd recipe normalise.cmd, the manual
# rendered as text (vem.txt, where groff is found at build time), every
# text with CR LF line ends, and in examples\ the samples their examples
# run on.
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
# The samples that README.txt's and vem.txt's examples run on.
install(FILES ${VEM_EXAMPLE_FILES} DESTINATION examples)

find_program(VEM_GROFF groff)
if(VEM_GROFF)
  # Plain text: no escape sequences or overstriking, which Notepad would show;
  # VW=1: the text for the ZIP (the licence is LICENSE.txt beside vem.exe).
  add_custom_command(OUTPUT vem-lf.txt
                     COMMAND ${VEM_GROFF} -man -Tutf8 -P-cbou -rVW=1 ${PROJECT_SOURCE_DIR}/docs/vem.1 > vem-lf.txt
                     DEPENDS docs/vem.1
                     COMMENT "Rendering the manual as text")
  vem_windows_text(${PROJECT_BINARY_DIR}/vem-lf.txt vem.txt)
endif()
add_custom_target(vem_windows_texts ALL DEPENDS ${vem_windows_texts})

set(CPACK_GENERATOR ZIP)
# The files at the ZIP's top, as README.txt says: unpacked into C:\vem, they
# are C:\vem\vem.exe and so on, not in a folder named after the ZIP.
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
