# SPDX-License-Identifier: MIT
# The names the programs and their pages are installed under. Most systems
# have an expand(1) that turns tabs into spaces, and scripts rely on it, so
# they are installed as fc-trunc and fc-expand unless a prefix is given.
if(DEFINED PROGRAM_PREFIX)
  message(DEPRECATION "PROGRAM_PREFIX is now FRONTCODE_PROGRAM_PREFIX; taking its value \"${PROGRAM_PREFIX}\"")
  set(FRONTCODE_PROGRAM_PREFIX "${PROGRAM_PREFIX}" CACHE STRING "" FORCE)
  unset(PROGRAM_PREFIX CACHE)
endif()
set(FRONTCODE_PROGRAM_PREFIX "fc-" CACHE STRING
    "Prefix of the installed program and manual page names (empty: trunc and expand)")

# Without a prefix, warn where this expand would shadow the system's: now,
# and again at install, where --prefix may differ.
if(FRONTCODE_PROGRAM_PREFIX STREQUAL "" AND FRONTCODE_BUILD_PROGRAMS AND FRONTCODE_INSTALL)
  set(frontcode_shadow_text "puts this project's expand where the system's expand(1), which turns tabs into \
spaces, is found: scripts that call expand would get a front-code decoder instead. Configure without \
-DFRONTCODE_PROGRAM_PREFIX= to install fc-trunc and fc-expand, or install into a prefix of their own.")
  set(frontcode_system_prefix "^/usr(/local)?/?$")
  if(CMAKE_INSTALL_PREFIX MATCHES "${frontcode_system_prefix}")
    message(WARNING "Installing into ${CMAKE_INSTALL_PREFIX} ${frontcode_shadow_text}")
  endif()
  install(CODE "if(CMAKE_INSTALL_PREFIX MATCHES \"${frontcode_system_prefix}\")
    message(WARNING \"Installing into \${CMAKE_INSTALL_PREFIX} ${frontcode_shadow_text}\")
  endif()")
endif()

# frontcode_installed_names(): TRUNC, EXPAND, LOOK, INDEX, MERGE, GREP, PACK,
# UNPACK, SPLIT_RANGES, SORT_SPREAD and JOIN_RANGES set to the installed names, and
# each NAME_UPPER in capitals, for the pages and scripts that name them.
macro(frontcode_installed_names)
  foreach(program trunc expand look index merge grep pack unpack split-ranges sort-spread join-ranges)
    string(TOUPPER "${program}" var)
    string(REPLACE "-" "_" var "${var}")
    set(${var} "${FRONTCODE_PROGRAM_PREFIX}${program}")
    string(TOUPPER "${${var}}" ${var}_UPPER)
  endforeach()
endmacro()
