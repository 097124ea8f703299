# cmake --build BUILD --target uninstall: removes every file that the last
# `cmake --install BUILD` installed (BUILD/install_files.txt, which only it
# writes: cpack rewrites install_manifest.txt with the packaged paths), then
# the folders the installs made (BUILD/install_folders.txt) where they are
# left empty, deepest first; a folder that holds anything else stays.
#   cmake -DBUILD=BUILD -P cmake/uninstall.cmake
set(manifest "${BUILD}/install_files.txt")
if(NOT EXISTS "${manifest}")
  message(FATAL_ERROR "${manifest} not found: nothing was installed from this build folder by cmake --install")
endif()
file(STRINGS "${manifest}" files)
foreach(file IN LISTS files)
  if(EXISTS "${file}" OR IS_SYMLINK "${file}")
    message(STATUS "Removing: ${file}")
    file(REMOVE "${file}")
  endif()
endforeach()
set(folders "")
if(EXISTS "${BUILD}/install_folders.txt")
  file(STRINGS "${BUILD}/install_folders.txt" folders)
endif()
# A folder sorts before the folders in it: the reverse order is deepest first.
list(SORT folders)
list(REVERSE folders)
foreach(folder IN LISTS folders)
  if(IS_DIRECTORY "${folder}" AND NOT IS_SYMLINK "${folder}")
    file(GLOB entries LIST_DIRECTORIES true "${folder}/*" "${folder}/.*")
    if(NOT entries)
      message(STATUS "Removing: ${folder}/")
      file(REMOVE_RECURSE "${folder}")
    endif()
  endif()
endforeach()
file(REMOVE "${manifest}" "${BUILD}/install_folders.txt")
