# Install rules: liborvik.so with its links, the stand-in libraries beside it, the exported headers,
# the orvik driver, the pkg-config file orvik.pc and the CMake package (orvik::orvik).
#
# `cmake --install BUILD --prefix P` may name another prefix than the configured one: everything
# that names the prefix is made relocatable (the CMake package, the driver's RUNPATH) or written
# when the install runs (orvik.pc).

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

option(ORVIK_INSTALL_STATIC "Install the static library (and the catalogue its programs carry) too" OFF)

# A path below the prefix as the prefix's relative, for RUNPATHs and the package's location.
function(orvik_relative_path out from to)
  if(IS_ABSOLUTE "${from}" OR IS_ABSOLUTE "${to}")
    set(${out} "${to}" PARENT_SCOPE)
    return()
  endif()
  file(RELATIVE_PATH relative "/prefix/${from}" "/prefix/${to}")
  if(relative STREQUAL "")
    set(relative ".")
  endif()
  set(${out} "${relative}" PARENT_SCOPE)
endfunction()

set(ORVIK_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/orvik)

# liborvik.so loads libkelbrin.so and libresource.so by full path from its own folder and finds
# its other needs (ICU, zlib) where the system keeps them: the installed libraries carry no
# search path at all. The driver finds the library from its own folder.
set_target_properties(orvik kelbrin resource PROPERTIES INSTALL_RPATH "")
orvik_relative_path(ORVIK_BIN_TO_LIB "${CMAKE_INSTALL_BINDIR}" "${CMAKE_INSTALL_LIBDIR}")
if(IS_ABSOLUTE "${ORVIK_BIN_TO_LIB}")
  set_target_properties(orvik_cli PROPERTIES INSTALL_RPATH "${ORVIK_BIN_TO_LIB}")
else()
  set_target_properties(orvik_cli PROPERTIES INSTALL_RPATH "$ORIGIN/${ORVIK_BIN_TO_LIB}")
endif()

# liborvik.so.0.1.0 (it holds the message catalogue in its resource section), liborvik.so.0 and
# the development link liborvik.so.
install(TARGETS orvik LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
# The stand-ins are loaded by file name, not linked: no version, no development link.
install(TARGETS kelbrin resource LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS orvik_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/include/orvik DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        FILES_MATCHING PATTERN "*.h")

if(ORVIK_INSTALL_STATIC)
  # liborvik.a. A program linked to it reads the catalogue from its own file (orvik_embed_catalogue
  # of the CMake package adds the section) through libresource.so in the program's folder.
  install(FILES $<TARGET_FILE:orvik_static> DESTINATION ${CMAKE_INSTALL_LIBDIR} RENAME liborvik.a)
  install(FILES ${ORVIK_CATALOGUE_ZIP} DESTINATION ${CMAKE_INSTALL_DATADIR}/orvik)
endif()

# ---- pkg-config ----
# The file names the prefix the install goes to, so it is written when the install runs, from a
# template that holds everything else.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(ORVIK_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  set(ORVIK_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(ORVIK_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(ORVIK_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
set(ORVIK_PC_PREFIX "@ORVIK_PC_PREFIX@")  # filled in at install time
set(ORVIK_PC_TEMPLATE ${CMAKE_BINARY_DIR}/install/orvik.pc.in)
set(ORVIK_PC_FILE ${CMAKE_BINARY_DIR}/install/orvik.pc)
configure_file(${CMAKE_SOURCE_DIR}/cmake/orvik.pc.in ${ORVIK_PC_TEMPLATE} @ONLY)
install(CODE "set(ORVIK_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
configure_file(\"${ORVIK_PC_TEMPLATE}\" \"${ORVIK_PC_FILE}\" @ONLY)")
install(FILES ${ORVIK_PC_FILE} DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# ---- CMake package ----
# Written by hand rather than exported: liborvik.so is linked from the object libraries of the
# layers, whose include folders are the source tree's; a consumer needs only the installed
# headers and the library file.
orvik_relative_path(ORVIK_PACKAGE_TO_PREFIX "${ORVIK_PACKAGE_DIR}" ".")
set(ORVIK_SHARED_FILE ${CMAKE_SHARED_LIBRARY_PREFIX}orvik${CMAKE_SHARED_LIBRARY_SUFFIX}.${PROJECT_VERSION})
set(ORVIK_SHARED_SONAME ${CMAKE_SHARED_LIBRARY_PREFIX}orvik${CMAKE_SHARED_LIBRARY_SUFFIX}.${PROJECT_VERSION_MAJOR})
set(ORVIK_RESOURCE_SECTION_NAME ${ORVIK_RESOURCE_SECTION})
configure_file(${CMAKE_SOURCE_DIR}/cmake/orvikConfig.cmake.in ${CMAKE_BINARY_DIR}/install/orvikConfig.cmake @ONLY)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/install/orvikConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/install/orvikConfig.cmake ${CMAKE_BINARY_DIR}/install/orvikConfigVersion.cmake
        DESTINATION ${ORVIK_PACKAGE_DIR})
