# kovra_library(name DIR dir | FILES files... | GLOBS patterns... EXCLUDE files... DEPS deps...)
# One static library per area; its sources are the .cpp files of its folder,
# the files named, or the files matching the patterns (relative to the source
# tree), less the excluded ones, which belong to another area.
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
  gtest_discover_tests(tests_${area}
    PROPERTIES LABELS ${area}
    DISCOVERY_TIMEOUT 60
    TEST_PREFIX "${area}.")
endfunction()
