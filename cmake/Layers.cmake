# The library's layers: one object library per layer, linked one way, and the
# include check that keeps them so.

find_package(Python3 REQUIRED COMPONENTS Interpreter)

# The check of every layer's includes (tools/check_layers.py): it runs again
# whenever a source or header of a layer changes, and every layer waits for it.
file(GLOB_RECURSE ORVIK_LAYER_FILES CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/foundation/*.h ${CMAKE_SOURCE_DIR}/foundation/*.cpp
  ${CMAKE_SOURCE_DIR}/devices/*.h ${CMAKE_SOURCE_DIR}/devices/*.cpp
  ${CMAKE_SOURCE_DIR}/netdisk/*.h ${CMAKE_SOURCE_DIR}/netdisk/*.cpp
  ${CMAKE_SOURCE_DIR}/engine/*.h ${CMAKE_SOURCE_DIR}/engine/*.cpp
  ${CMAKE_SOURCE_DIR}/fs/*.h ${CMAKE_SOURCE_DIR}/fs/*.cpp
  ${CMAKE_SOURCE_DIR}/include/orvik/*.h)
set(ORVIK_LAYER_STAMP ${CMAKE_BINARY_DIR}/layer_check.stamp)
add_custom_command(
  OUTPUT ${ORVIK_LAYER_STAMP}
  COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/tools/check_layers.py ${CMAKE_SOURCE_DIR} ${ORVIK_LAYER_STAMP}
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/check_layers.py ${ORVIK_LAYER_FILES}
  COMMENT "Checking the includes between the library's layers"
  VERBATIM)
# And that no two files raise errors under one site id (tools/check_site_ids.py).
set(ORVIK_SITE_STAMP ${CMAKE_BINARY_DIR}/site_id_check.stamp)
add_custom_command(
  OUTPUT ${ORVIK_SITE_STAMP}
  COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/tools/check_site_ids.py ${CMAKE_SOURCE_DIR} ${ORVIK_SITE_STAMP}
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/check_site_ids.py ${ORVIK_LAYER_FILES}
  COMMENT "Checking that every file raises errors under a site id of its own"
  VERBATIM)
add_custom_target(orvik_layer_check DEPENDS ${ORVIK_LAYER_STAMP} ${ORVIK_SITE_STAMP})

# orvik_layer(NAME DIR [BELOW LOWER]): the object library NAME of every .cpp
# below DIR, using the layer LOWER (and through it every layer below).
# Appends NAME to ORVIK_LAYERS, lowest layer first.
set(ORVIK_LAYERS)
function(orvik_layer name dir)
  cmake_parse_arguments(ARG "" "BELOW" "" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
  add_library(${name} OBJECT ${sources})
  target_compile_definitions(${name} PRIVATE ORVIK_BUILDING_LIBRARY)
  if(ARG_BELOW)
    target_link_libraries(${name} PUBLIC ${ARG_BELOW})
  endif()
  add_dependencies(${name} orvik_layer_check)
  set(ORVIK_LAYERS ${ORVIK_LAYERS} ${name} PARENT_SCOPE)
endfunction()
