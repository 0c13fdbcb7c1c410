# kovra_library(name DIR dir | FILES files... EXCLUDE files... DEPS deps...)
# One static library per area; its sources are the .cpp files of its folder
# (less the excluded ones, which belong to another area) or the files named.
function(kovra_library name)
  cmake_parse_arguments(K "" "DIR" "FILES;EXCLUDE;DEPS" ${ARGN})
  set(srcs ${K_FILES})
  if(K_DIR)
    file(GLOB dir_srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${K_DIR}/*.cpp)
    foreach(ex ${K_EXCLUDE})
      list(REMOVE_ITEM dir_srcs ${PROJECT_SOURCE_DIR}/${ex})
    endforeach()
    list(APPEND srcs ${dir_srcs})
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
