# SPDX-License-Identifier: MIT
# Installs pkg-config files made from NAME.pc.in beside the calling
# CMakeLists.txt. They name their prefix literally, as given at install
# (--prefix included), so that pkg-config recognises and drops system paths.
function(install_pkg_config)
  foreach(dir LIBDIR INCLUDEDIR)
    if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
      set(pc_${dir} "${CMAKE_INSTALL_${dir}}")
    else()
      set(pc_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
    endif()
  endforeach()
  set(pc_prefix "@prefix@")  # filled in at install
  foreach(name IN LISTS ARGN)
    set(pc_template ${PROJECT_BINARY_DIR}/${name}.pc.in)
    set(pc_file ${PROJECT_BINARY_DIR}/install/${name}.pc)
    configure_file(${CMAKE_CURRENT_SOURCE_DIR}/${name}.pc.in ${pc_template} @ONLY)
    install(CODE "file(READ \"${pc_template}\" pc)
      string(REPLACE \"@prefix@\" \"\${CMAKE_INSTALL_PREFIX}\" pc \"\${pc}\")
      file(WRITE \"${pc_file}\" \"\${pc}\")")
    install(FILES ${pc_file} DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
  endforeach()
endfunction()
