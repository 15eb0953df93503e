# SPDX-License-Identifier: MIT
# How each program is built and installed: its main (cli/NAME_main.cpp)
# over the codec and what cli/ shares, named NAME in the build tree and installed under the
# program prefix.
include(CheckLinkerFlag)
set(frontcode_program_link_options "")
if(FRONTCODE_STATIC_RUNTIME)
  # The programs use only a few bits of the C++ runtime (type information of
  # the library's classes, the exception personality): linking those in, and
  # no runtime library, keeps them small in memory and quick to start.
  foreach(flag -static-libstdc++ -static-libgcc)
    string(MAKE_C_IDENTIFIER "frontcode_linker_takes${flag}" var)
    check_linker_flag(CXX "${flag}" ${var})
    if(${var})
      list(APPEND frontcode_program_link_options "${flag}")
    endif()
  endforeach()
endif()
check_linker_flag(CXX -Wl,--as-needed frontcode_linker_takes_as_needed)
if(frontcode_linker_takes_as_needed)
  list(APPEND frontcode_program_link_options -Wl,--as-needed)
endif()

# Linked against the shared library, the programs find it from where they
# are installed, under any --prefix.
file(RELATIVE_PATH frontcode_bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})

function(frontcode_add_program name installed_name main)
  add_executable(${name} ${main})
  set_target_properties(${name} PROPERTIES OUTPUT_NAME ${installed_name})
  target_link_libraries(${name} PRIVATE frontcode_cli frontcode_options)
  target_link_options(${name} PRIVATE ${frontcode_program_link_options})
  if(BUILD_SHARED_LIBS AND FRONTCODE_PROGRAMS_SHARED)
    set_target_properties(${name} PROPERTIES INSTALL_RPATH "$ORIGIN/${frontcode_bin_to_lib}")
  endif()
endfunction()

# frontcode_program(NAME): the program NAME (its main NAME_main.cpp, with
# underscores for hyphens), and its installed form. FRONTCODE_PROGRAM_NAME
# is its installed name, for its messages.
function(frontcode_program name)
  string(REPLACE "-" "_" main ${name})
  frontcode_add_program(${name} ${name} ${main}_main.cpp)
  target_compile_definitions(${name} PRIVATE FRONTCODE_PROGRAM_NAME="${FRONTCODE_PROGRAM_PREFIX}${name}")
  set(installed ${name})
  if(NOT FRONTCODE_PROGRAM_PREFIX STREQUAL "")
    # The same program under its installed name, apart from the build
    # tree's, so that install(TARGETS) strips and handles it as any program.
    set(installed ${name}_installed)
    frontcode_add_program(${installed} ${FRONTCODE_PROGRAM_PREFIX}${name} ${main}_main.cpp)
    target_compile_definitions(${installed} PRIVATE FRONTCODE_PROGRAM_NAME="${FRONTCODE_PROGRAM_PREFIX}${name}")
    set_target_properties(${installed} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/installed)
  endif()
  if(FRONTCODE_INSTALL)
    install(TARGETS ${installed} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
  set(frontcode_program_target ${installed} PARENT_SCOPE)
endfunction()
