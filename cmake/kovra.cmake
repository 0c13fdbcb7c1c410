# kovra_library(name DIR dir | FILES files... | GLOBS patterns... EXCLUDE files... DEPS deps...)
# One static library per area; its sources are the .cpp files of its folder,
# the files named, or the files matching the patterns (relative to the source
# tree), less the excluded ones, which belong to another area.
# Precompiled headers for the test programs: the standard, fmt, JSON and gtest
# headers and our own result and JSON headers, which nearly every test
# includes, compiled once (kovra_test_pch) and reused by every test program,
# so their flags must match the holder's (GCC ignores a header built with other
# flags; -Winvalid-pch says so). -DKOVRA_PCH=OFF builds without them, to check
# that every test names its includes. A sanitizer build compiles without them
# unless asked.
if(KOVRA_SANITIZE)
  option(KOVRA_PCH "compile the test programs with a precompiled header" OFF)
else()
  option(KOVRA_PCH "compile the test programs with a precompiled header" ON)
endif()
set(KOVRA_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <cstdint> <expected> <filesystem> <fstream> <functional> <map>
  <memory> <mutex> <optional> <set> <string> <string_view> <system_error> <thread> <tuple> <utility>
  <vector> <fmt/format.h> <nlohmann/json.hpp> <gtest/gtest.h>
  ${PROJECT_SOURCE_DIR}/src/core/result.hpp ${PROJECT_SOURCE_DIR}/src/core/json.hpp
  ${PROJECT_SOURCE_DIR}/src/core/text.hpp)
set(KOVRA_PCH_DIR ${PROJECT_BINARY_DIR}/pch)

# The holder of a shared precompiled header: an object library of one empty
# file with the usage requirements `deps` (their flags are the consumers').
function(kovra_pch_holder name)
  cmake_parse_arguments(K "" "" "HEADERS;DEPS" ${ARGN})
  set(src ${KOVRA_PCH_DIR}/${name}.cpp)
  if(NOT EXISTS ${src})
    file(WRITE ${src} "// Compiles the precompiled header only.\n")
  endif()
  add_library(${name} OBJECT ${src})
  target_link_libraries(${name} PRIVATE ${K_DEPS})
  target_precompile_headers(${name} PRIVATE ${K_HEADERS})
  set_target_properties(${name} PROPERTIES CXX_COMPILER_LAUNCHER "${KOVRA_PCH_LAUNCHER}")
endfunction()

# The compiler launcher (ccache) of the files that use the header accepts its
# inputs: the header's macros and times are not part of what it hashes.
set(KOVRA_PCH_LAUNCHER ${CMAKE_CXX_COMPILER_LAUNCHER})
if(CMAKE_CXX_COMPILER_LAUNCHER)
  set(KOVRA_PCH_LAUNCHER ${CMAKE_COMMAND} -E env
    CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
    ${CMAKE_CXX_COMPILER_LAUNCHER})
endif()

function(kovra_library name)
  cmake_parse_arguments(K "" "DIR" "FILES;GLOBS;EXCLUDE;DEPS" ${ARGN})
  set(srcs ${K_FILES})
  set(patterns ${K_GLOBS})
  if(K_DIR)
    list(APPEND patterns ${K_DIR}/*.cpp)
  endif()
  foreach(pattern ${patterns})
    file(GLOB found CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${pattern})
    list(APPEND srcs ${found})
  endforeach()
  foreach(ex ${K_EXCLUDE})
    list(REMOVE_ITEM srcs ${PROJECT_SOURCE_DIR}/${ex})
  endforeach()
  if(NOT srcs)
    # An area whose sources have not landed yet: an empty interface.
    add_library(kovra_${name} INTERFACE)
    target_include_directories(kovra_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(kovra_${name} INTERFACE ${K_DEPS})
    return()
  endif()
  add_library(kovra_${name} STATIC ${srcs})
  target_include_directories(kovra_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(kovra_${name} PUBLIC ${K_DEPS})
endfunction()

# What every test program needs: the shared precompiled header, and the
# executable and the fake tool, which the tests run (needed to link the
# program, not to compile it, so its files compile while the application links).
function(kovra_test_program target)
  cmake_parse_arguments(K "NO_PCH" "" "" ${ARGN})
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS $<TARGET_FILE:kovra> $<TARGET_FILE:kovra-fake-tool>)
  if(KOVRA_PCH AND NOT K_NO_PCH)
    if(NOT TARGET kovra_test_pch)
      # The test programs' flags: position-independent executables with gtest.
      kovra_pch_holder(kovra_test_pch HEADERS ${KOVRA_PCH_HEADERS} DEPS kovra_test_support)
      set_target_properties(kovra_test_pch PROPERTIES POSITION_INDEPENDENT_CODE OFF)
      target_compile_options(kovra_test_pch PRIVATE -fPIE)
    endif()
    target_precompile_headers(${target} REUSE_FROM kovra_test_pch)
    set_target_properties(${target} PROPERTIES CXX_COMPILER_LAUNCHER "${KOVRA_PCH_LAUNCHER}")
  endif()
endfunction()

# kovra_tests(area DEPS deps...)
# All tests/<area>/*_test.cpp become one test program, labelled with the area.
function(kovra_tests area)
  cmake_parse_arguments(K "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${area}/*_test.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(tests_${area} ${srcs})
  target_link_libraries(tests_${area} PRIVATE ${K_DEPS} kovra_test_support GTest::gmock GTest::gtest_main)
  kovra_test_program(tests_${area})
  gtest_discover_tests(tests_${area}
    PROPERTIES LABELS ${area}
    DISCOVERY_TIMEOUT 60
    TEST_PREFIX "${area}.")
endfunction()
