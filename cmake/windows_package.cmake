# What `cpack -G ZIP` puts in vem-VERSION-win64.zip, all at its top: vem.exe,
# README.md, LICENSE and the manual rendered as text (where groff is found
# at build time), as a Windows user unpacks and reads them.
install(TARGETS vem RUNTIME DESTINATION .)
install(FILES README.md DESTINATION .)
if(EXISTS ${PROJECT_SOURCE_DIR}/LICENSE)
  install(FILES LICENSE DESTINATION .)
endif()

find_program(VEM_GROFF groff)
if(VEM_GROFF)
  # Plain text: no escape sequences or overstriking, which Notepad would show.
  add_custom_command(OUTPUT vem.txt
                     COMMAND ${VEM_GROFF} -man -Tutf8 -P-cbou ${PROJECT_SOURCE_DIR}/docs/vem.1 > vem.txt
                     DEPENDS docs/vem.1
                     COMMENT "Rendering the manual as text")
  add_custom_target(vem_manual ALL DEPENDS vem.txt)
  install(FILES ${PROJECT_BINARY_DIR}/vem.txt DESTINATION .)
endif()

set(CPACK_GENERATOR ZIP)
