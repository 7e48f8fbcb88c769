# The headers nearly every batch includes, parsed once per tree rather than once per batch: under
# the sanitizers, parsing them was a fifth of a batch's time. One precompiled header for the
# programs' code and one for the tests (GoogleTest's headers too); every target takes the one of
# its kind. g++ ignores a precompiled header made under other macros or options, so the two hosts
# define no macro of their own: the targets' definitions name nothing these headers read.
set(KESTRUNE_PCH_HEADERS <algorithm> <chrono> <cstdint> <expected> <filesystem> <fstream>
  <functional> <map> <memory> <mutex> <optional> <string> <string_view> <thread> <vector>
  <fmt/format.h> <nlohmann/json.hpp>)
set(host_source ${CMAKE_BINARY_DIR}/pch_host.cpp)
file(CONFIGURE OUTPUT ${host_source} CONTENT "// Made by CMake: compiles the tree's precompiled headers.\n")
add_library(kestrune_pch_code OBJECT ${host_source})
target_precompile_headers(kestrune_pch_code PRIVATE ${KESTRUNE_PCH_HEADERS})
if(KESTRUNE_TESTS)
  add_library(kestrune_pch_tests OBJECT ${host_source})
  target_link_libraries(kestrune_pch_tests PRIVATE GTest::gtest GTest::gmock)
  target_precompile_headers(kestrune_pch_tests PRIVATE ${KESTRUNE_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)
endif()

function(kestrune_targets_under dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    kestrune_targets_under(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

kestrune_targets_under(${PROJECT_SOURCE_DIR} targets)
list(REMOVE_ITEM targets kestrune_pch_code kestrune_pch_tests)
foreach(target IN LISTS targets)
  get_target_property(type ${target} TYPE)
  if(NOT type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|SHARED_LIBRARY|EXECUTABLE)$")
    continue()
  endif()
  get_target_property(links ${target} LINK_LIBRARIES)
  if("GTest::gtest" IN_LIST links)
    set_target_properties(${target} PROPERTIES PRECOMPILE_HEADERS_REUSE_FROM kestrune_pch_tests)
  else()
    set_target_properties(${target} PROPERTIES PRECOMPILE_HEADERS_REUSE_FROM kestrune_pch_code)
  endif()
endforeach()
