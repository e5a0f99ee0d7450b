# The message catalogue: built from foundation/common/messages.txt into
# orvik.msg, zipped, and placed in a non-loaded section of liborvik.so and of
# every program linked to the static library (whose loader then reads it from
# the program's own file). libresource.so, which reads the section, is built
# beside them.

set(ORVIK_CATALOGUE_SOURCE ${CMAKE_SOURCE_DIR}/foundation/common/messages.txt)
set(ORVIK_CATALOGUE_MSG ${CMAKE_BINARY_DIR}/orvik.msg)
set(ORVIK_CATALOGUE_ZIP ${CMAKE_BINARY_DIR}/orvik-resources.zip)
set(ORVIK_RESOURCE_SECTION .orvik.resources)

find_program(ORVIK_OBJCOPY NAMES objcopy REQUIRED)

# The host tool that writes the catalogue and its zip. It runs during the
# build, so it is built without sanitizers.
add_executable(make_catalogue ${CMAKE_SOURCE_DIR}/tools/catalogue/make_catalogue.cpp)
target_include_directories(make_catalogue PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(make_catalogue PRIVATE ZLIB::ZLIB)
target_compile_options(make_catalogue PRIVATE -fno-sanitize=all)
target_link_options(make_catalogue PRIVATE -fno-sanitize=all)

add_custom_command(
  OUTPUT ${ORVIK_CATALOGUE_MSG} ${ORVIK_CATALOGUE_ZIP}
  COMMAND make_catalogue ${ORVIK_CATALOGUE_SOURCE} ${ORVIK_CATALOGUE_MSG} ${ORVIK_CATALOGUE_ZIP}
  DEPENDS make_catalogue ${ORVIK_CATALOGUE_SOURCE}
  COMMENT "Writing the message catalogue orvik.msg"
  VERBATIM)
add_custom_target(orvik_catalogue DEPENDS ${ORVIK_CATALOGUE_ZIP})

# orvik_embed_catalogue(TARGET): after TARGET links, add the zip as the
# resource section (without the ALLOC flag, so it is never loaded), and make
# sure libresource.so is built beside it. A changed catalogue relinks TARGET.
function(orvik_embed_catalogue target)
  add_dependencies(${target} orvik_catalogue resource)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${ORVIK_CATALOGUE_ZIP})
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${ORVIK_OBJCOPY}
            --remove-section=${ORVIK_RESOURCE_SECTION}
            --add-section=${ORVIK_RESOURCE_SECTION}=${ORVIK_CATALOGUE_ZIP}
            --set-section-flags=${ORVIK_RESOURCE_SECTION}=contents,readonly
            $<TARGET_FILE:${target}>
    COMMENT "Adding the message catalogue to ${target}"
    VERBATIM)
endfunction()

orvik_embed_catalogue(orvik)

# Programs the catalogue tests run: one loads a library file with dlopen (so a
# doctored copy can be tried in a child process), one is linked to liborvik.so.
add_executable(catalogue_load_probe ${CMAKE_SOURCE_DIR}/tools/catalogue/load_probe.cpp)
target_link_libraries(catalogue_load_probe PRIVATE ${CMAKE_DL_LIBS})
add_executable(catalogue_shared_probe ${CMAKE_SOURCE_DIR}/tools/catalogue/shared_probe.cpp)
target_link_libraries(catalogue_shared_probe PRIVATE orvik)
