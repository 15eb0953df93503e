# SPDX-License-Identifier: MIT
# Removes the files the last install wrote, as listed in install_manifest.txt
# in the build folder (run as the `uninstall` target, from that folder), then
# the folders the installs made (install_folders.txt, written before they
# wrote a file) that held one of those files, once they are empty; a folder
# that was there before, or that holds anything else, stays.
if(NOT EXISTS install_manifest.txt)
  message(FATAL_ERROR "install_manifest.txt not found: nothing was installed from this build folder")
endif()
file(STRINGS install_manifest.txt files)
set(removed "")
foreach(file IN LISTS files)
  set(path "$ENV{DESTDIR}${file}")
  list(APPEND removed "${path}")
  if(IS_SYMLINK "${path}" OR EXISTS "${path}")
    message(STATUS "Removing ${path}")
    file(REMOVE "${path}")
  endif()
endforeach()

if(NOT EXISTS install_folders.txt)
  return()
endif()
file(STRINGS install_folders.txt made)
# Deepest first: in reverse order a folder comes before the one above it.
list(SORT made)
list(REVERSE made)
set(kept "")
foreach(dir IN LISTS made)
  set(held OFF)
  foreach(path IN LISTS removed)
    string(FIND "${path}" "${dir}/" at)
    if(at EQUAL 0)
      set(held ON)
      break()
    endif()
  endforeach()
  # rmdir removes a folder only when it is empty.
  if(held AND IS_DIRECTORY "${dir}")
    execute_process(COMMAND rmdir "${dir}" RESULT_VARIABLE failed OUTPUT_QUIET ERROR_QUIET)
    if(NOT failed)
      message(STATUS "Removing ${dir}/")
      continue()
    endif()
  endif()
  list(APPEND kept "${dir}")
endforeach()
list(JOIN kept "\n" lines)
file(WRITE install_folders.txt "${lines}\n")
