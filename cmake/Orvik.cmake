# Helpers shared by the test, benchmark and fuzz folders.

# orvik_test_folder(NAME DIR): one GoogleTest program per test folder, made of
# every .cpp in DIR (not recursive), linked to the static library; each test
# case becomes a CTest test. Optional LABELS go to every test of the folder;
# TIMEOUT (seconds) replaces CTest's default of 1500; RESOURCE_LOCK makes the
# folder's cases run one at a time; COST starts them before cheaper tests.
function(orvik_test_folder name dir)
  cmake_parse_arguments(ARG "" "RESOURCE_LOCK;TIMEOUT;COST" "LABELS;LIBS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 1500)
  endif()
  # Only properties with a value are passed on: an empty value would shift
  # every later name into the value of the one before it.
  set(properties TIMEOUT ${ARG_TIMEOUT})
  if(ARG_LABELS)
    list(APPEND properties LABELS "${ARG_LABELS}")
  endif()
  if(ARG_RESOURCE_LOCK)
    list(APPEND properties RESOURCE_LOCK "${ARG_RESOURCE_LOCK}")
  endif()
  if(ARG_COST)
    list(APPEND properties COST ${ARG_COST})
  endif()
  file(GLOB test_sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(NOT test_sources)
    return()
  endif()
  add_executable(${name} ${test_sources})
  target_link_libraries(${name} PRIVATE orvik_static GTest::gtest GTest::gtest_main GTest::gmock ${ARG_LIBS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  orvik_after_link(${name})
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    PROPERTIES ${properties}
    DISCOVERY_TIMEOUT 60)
endfunction()

# orvik_after_link(TARGET): steps every program linked to the static library
# needs after its link (the catalogue section is added here).
function(orvik_after_link target)
  if(COMMAND orvik_embed_catalogue)
    orvik_embed_catalogue(${target})
  endif()
endfunction()
