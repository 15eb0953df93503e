# SPDX-License-Identifier: MIT
# Removes the files the last install wrote, as listed in install_manifest.txt
# in the build folder (run as the `uninstall` target, from that folder).
if(NOT EXISTS install_manifest.txt)
  message(FATAL_ERROR "install_manifest.txt not found: nothing was installed from this build folder")
endif()
file(STRINGS install_manifest.txt files)
foreach(file IN LISTS files)
  if(IS_SYMLINK "$ENV{DESTDIR}${file}" OR EXISTS "$ENV{DESTDIR}${file}")
    message(STATUS "Removing $ENV{DESTDIR}${file}")
    file(REMOVE "$ENV{DESTDIR}${file}")
  endif()
endforeach()
