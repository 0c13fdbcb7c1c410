# The tree-sitter runtime and the twelve grammars, from the C sources of the
# npm packages in third_party/node_modules (scripts/setup runs npm ci there).
# Vendored code builds in its own static library with its warnings silenced;
# the grammars' shipped tags queries are compiled in as texts.

set(KOVRA_TS_MODULES ${PROJECT_SOURCE_DIR}/third_party/node_modules)
if(NOT EXISTS ${KOVRA_TS_MODULES}/tree-sitter/vendor/tree-sitter/lib/src/lib.c)
  message(FATAL_ERROR "tree-sitter sources missing: run scripts/setup (npm ci in third_party/)")
endif()

set(kovra_ts_grammars
  tree-sitter-c/src
  tree-sitter-cpp/src
  tree-sitter-c-sharp/src
  tree-sitter-go/src
  tree-sitter-java/src
  tree-sitter-javascript/src
  tree-sitter-php/php/src
  tree-sitter-python/src
  tree-sitter-ruby/src
  tree-sitter-rust/src
  tree-sitter-typescript/typescript/src
  tree-sitter-typescript/tsx/src)

# The runtime builds from a copy of its sources in the build folder with our
# patches applied (each patch file says what it changes and why); the copy is
# made afresh whenever the sources or a patch change.
set(KOVRA_TS_RUNTIME ${KOVRA_TS_MODULES}/tree-sitter/vendor/tree-sitter/lib)
set(kovra_ts_patches ${CMAKE_CURRENT_LIST_DIR}/treesitter-recovery.patch)
set(KOVRA_TS_PATCHED ${CMAKE_BINARY_DIR}/generated/tree-sitter/src)
file(GLOB_RECURSE kovra_ts_runtime_srcs ${KOVRA_TS_RUNTIME}/src/*)
set(kovra_ts_stamp_text "")
foreach(f ${kovra_ts_runtime_srcs} ${kovra_ts_patches})
  file(SHA256 ${f} h)
  string(APPEND kovra_ts_stamp_text "${f} ${h}\n")
endforeach()
set(kovra_ts_stamp ${CMAKE_BINARY_DIR}/generated/tree-sitter/stamp)
set(kovra_ts_old_stamp "")
if(EXISTS ${kovra_ts_stamp})
  file(READ ${kovra_ts_stamp} kovra_ts_old_stamp)
endif()
if(NOT kovra_ts_old_stamp STREQUAL kovra_ts_stamp_text OR NOT EXISTS ${KOVRA_TS_PATCHED}/lib.c)
  find_program(KOVRA_PATCH patch REQUIRED)
  file(REMOVE_RECURSE ${KOVRA_TS_PATCHED} ${kovra_ts_stamp})
  file(COPY ${KOVRA_TS_RUNTIME}/src/ DESTINATION ${KOVRA_TS_PATCHED})
  foreach(p ${kovra_ts_patches})
    execute_process(COMMAND ${KOVRA_PATCH} -p1 --forward --batch --silent --no-backup-if-mismatch -i ${p}
                    WORKING_DIRECTORY ${KOVRA_TS_PATCHED} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(NOT rc EQUAL 0)
      file(REMOVE_RECURSE ${KOVRA_TS_PATCHED})
      message(FATAL_ERROR "${p} does not apply to ${KOVRA_TS_RUNTIME}/src:\n${out}")
    endif()
  endforeach()
  file(WRITE ${kovra_ts_stamp} "${kovra_ts_stamp_text}")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${kovra_ts_runtime_srcs} ${kovra_ts_patches})

# The library is linked statically into our programs and libraries, where
# nothing interposes its functions: without semantic interposition the
# compiler may inline them into each other under -fPIC (the parser's table
# lookups above all).
include(CheckCCompilerFlag)
check_c_compiler_flag(-fno-semantic-interposition KOVRA_HAS_NO_INTERPOSITION)
set(kovra_ts_flags -w)
if(KOVRA_HAS_NO_INTERPOSITION)
  list(APPEND kovra_ts_flags -fno-semantic-interposition)
endif()

add_library(kovra_treesitter STATIC ${KOVRA_TS_PATCHED}/lib.c)
set_target_properties(kovra_treesitter PROPERTIES C_STANDARD 11)
target_compile_options(kovra_treesitter PRIVATE ${kovra_ts_flags})
target_compile_definitions(kovra_treesitter PRIVATE _POSIX_C_SOURCE=200112L _DEFAULT_SOURCE)
target_include_directories(kovra_treesitter PRIVATE ${KOVRA_TS_PATCHED})
target_include_directories(kovra_treesitter SYSTEM PUBLIC ${KOVRA_TS_RUNTIME}/include)

# Each grammar with its own include folder (its scanner includes tree_sitter/*.h from there).
set(kovra_ts_index 0)
foreach(dir ${kovra_ts_grammars})
  set(srcs ${KOVRA_TS_MODULES}/${dir}/parser.c)
  if(EXISTS ${KOVRA_TS_MODULES}/${dir}/scanner.c)
    list(APPEND srcs ${KOVRA_TS_MODULES}/${dir}/scanner.c)
  endif()
  set(lib kovra_ts_grammar_${kovra_ts_index})
  math(EXPR kovra_ts_index "${kovra_ts_index} + 1")
  add_library(${lib} OBJECT ${srcs})
  set_target_properties(${lib} PROPERTIES C_STANDARD 11)
  target_compile_options(${lib} PRIVATE ${kovra_ts_flags})
  target_include_directories(${lib} PRIVATE ${KOVRA_TS_MODULES}/${dir})
  target_sources(kovra_treesitter PRIVATE $<TARGET_OBJECTS:${lib}>)
endforeach()

# The shipped tags queries as one generated source: kovra::index::shipped_tags(name).
set(kovra_ts_queries c cpp go java javascript php python ruby rust typescript)
set(KOVRA_TS_QUERY_TABLE ${CMAKE_BINARY_DIR}/generated/shipped_tags.cpp)
set(kovra_ts_query_files "")
set(body "// Generated from the grammar packages' queries/tags.scm.\n#include <string_view>\n\nnamespace kovra::index {\n\nstd::string_view shipped_tags(std::string_view grammar) {\n")
foreach(q ${kovra_ts_queries})
  if(q STREQUAL "javascript")
    set(pkg tree-sitter-javascript)
  else()
    set(pkg tree-sitter-${q})
  endif()
  set(file ${KOVRA_TS_MODULES}/${pkg}/queries/tags.scm)
  list(APPEND kovra_ts_query_files ${file})
  file(READ ${file} hex HEX)
  string(LENGTH "${hex}" hex_len)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND body "  if (grammar == \"${q}\") {\n    static constexpr char text[] = {${bytes} 0};\n    return {text, sizeof(text) - 1};\n  }\n")
endforeach()
string(APPEND body "  return {};\n}\n\n}  // namespace kovra::index\n")
file(CONFIGURE OUTPUT ${KOVRA_TS_QUERY_TABLE} CONTENT "${body}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${kovra_ts_query_files})
