# qel_export_only(TARGET NAME...): limits what a library of this project
# exports to the names it is for, on top of the hidden default visibility
# (which still exports the unique symbols of inline templates of the C++
# library). A NAME is a C symbol, or "C++:" and a pattern of C++ names.
function(qel_export_only target)
  if(WIN32 OR APPLE)
    return()
  endif()
  set(globals "")
  foreach(name IN LISTS ARGN)
    if(name MATCHES "^C\\+\\+:(.*)$")
      string(APPEND globals "    extern \"C++\" { ${CMAKE_MATCH_1}; };\n")
    else()
      string(APPEND globals "    ${name};\n")
    endif()
  endforeach()
  set(script "${CMAKE_CURRENT_BINARY_DIR}/${target}.exports")
  file(WRITE "${script}" "{\n  global:\n${globals}  local: *;\n};\n")
  target_link_options(${target} PRIVATE "LINKER:--version-script=${script}")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${script}")
endfunction()
