# The Linux archive: vem-VERSION-linux-PROCESSOR.tar.gz with the static vem
# (stripped), its man page, the README, the licence and docs/, under one
# folder of that name. The same bytes from the same commit: entries sorted by
# name, owned by 0:0, modes u=rwX,go=rX, every time stamp that of
# SOURCE_DATE_EPOCH or else of the commit (git), gzip with no name or time.
#
#   cmake --build BUILD --target linux_archive   # BUILD/vem-...tar.gz
#
# Included by CMakeLists.txt, it adds that target; run with cmake -P (as the
# target does), it makes the archive.
if(NOT CMAKE_SCRIPT_MODE_FILE)
  find_program(VEM_TAR tar)
  find_program(VEM_ARCHIVE_GZIP gzip)
  if(VEM_TAR AND VEM_ARCHIVE_GZIP)
    string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" vem_processor)
    set(VEM_ARCHIVE_NAME vem-${PROJECT_VERSION}-linux-${vem_processor})
    add_custom_target(linux_archive
      COMMAND ${CMAKE_COMMAND} -DVEM_SOURCE=${PROJECT_SOURCE_DIR} -DVEM_EXE=$<TARGET_FILE:vem>
              -DVEM_NAME=${VEM_ARCHIVE_NAME} -DVEM_OUT=${PROJECT_BINARY_DIR}
              -DVEM_STRIP=${CMAKE_STRIP} -DVEM_TAR=${VEM_TAR} -DVEM_GZIP=${VEM_ARCHIVE_GZIP}
              -P ${CMAKE_CURRENT_LIST_FILE}
      DEPENDS vem VERBATIM)
  endif()
  return()
endif()

if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(epoch "$ENV{SOURCE_DATE_EPOCH}")
else()
  execute_process(COMMAND git -C "${VEM_SOURCE}" log -1 --format=%ct
                  OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE git_status ERROR_QUIET)
  if(NOT git_status EQUAL 0 OR epoch STREQUAL "")
    set(epoch 0)
  endif()
endif()

set(stage "${VEM_OUT}/linux-archive")
set(top "${stage}/${VEM_NAME}")
file(REMOVE_RECURSE "${stage}")
file(MAKE_DIRECTORY "${top}/bin" "${top}/share/man/man1" "${top}/docs")
file(COPY "${VEM_EXE}" DESTINATION "${top}/bin")
if(VEM_STRIP)
  execute_process(COMMAND "${VEM_STRIP}" "${top}/bin/vem" COMMAND_ERROR_IS_FATAL ANY)
endif()
file(COPY "${VEM_SOURCE}/docs/vem.1" DESTINATION "${top}/share/man/man1")
file(COPY "${VEM_SOURCE}/README.md" "${VEM_SOURCE}/LICENSE" DESTINATION "${top}")
file(GLOB pages "${VEM_SOURCE}/docs/*.md")
file(COPY ${pages} "${VEM_SOURCE}/docs/recipes" DESTINATION "${top}/docs")

set(archive "${VEM_OUT}/${VEM_NAME}.tar.gz")
execute_process(
  COMMAND "${VEM_TAR}" --sort=name --owner=0 --group=0 --numeric-owner --mode=u=rwX,go=rX
          --mtime=@${epoch} --format=gnu -C "${stage}" -cf - "${VEM_NAME}"
  COMMAND "${VEM_GZIP}" -9n
  OUTPUT_FILE "${archive}" COMMAND_ERROR_IS_FATAL ANY)
file(REMOVE_RECURSE "${stage}")
message(STATUS "${archive}")
