# One function per kind of target. Each applies the warnings, the sanitizers and the output
# folder, so that every program lands in bin/, every plug-in in bin/Plugins/.

set(ZIRIDO_BIN_DIR ${CMAKE_BINARY_DIR}/bin)
set(ZIRIDO_PLUGIN_DIR ${ZIRIDO_BIN_DIR}/Plugins)
set(ZIRIDO_RESOURCE_DIR ${ZIRIDO_BIN_DIR}/Resources)
set(ZIRIDO_OPTIMISED_BUILD FALSE)
if(CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
  set(ZIRIDO_OPTIMISED_BUILD TRUE)
endif()

# TEST_SOURCES: the target's own sources are test code (or a tool the tests run, such as a
# simulator). Under AddressSanitizer with UndefinedBehaviorSanitizer they are linked with both
# but not instrumented: the checks are for the program's code, which is instrumented, and the
# allocator, the leak check and the checked library calls still watch the tests' own memory; on
# the tests' GoogleTest macros the instrumentation doubled the compile time of every test
# source in `make test`. Their reports point into the program's code, so test code carries no
# debug information there (its frames are still named): about 15% off a unit's compile.
# ThreadSanitizer must see every access and every fence, so under it test code is instrumented
# like the rest.
function(zirido_apply_common target)
  cmake_parse_arguments(ARG "TEST_SOURCES" "" "" ${ARGN})
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
  if(ZIRIDO_SANITIZE)
    # Line tables are all a sanitizer's report needs; full debug information made every
    # compile of these unoptimised builds about 12% slower.
    if(ARG_TEST_SOURCES AND ZIRIDO_SANITIZE MATCHES "address")
      target_compile_options(${target} PRIVATE -fno-omit-frame-pointer -g0)
    else()
      target_compile_options(${target} PRIVATE -fsanitize=${ZIRIDO_SANITIZE} -fno-sanitize-recover=undefined
                                               -fno-omit-frame-pointer -g1)
    endif()
    # What the program runs under, for the tests that adapt to it (GCC's __SANITIZE_ADDRESS__
    # is set only where the code is instrumented, which test code under AddressSanitizer is not).
    if(ZIRIDO_SANITIZE MATCHES "address")
      target_compile_definitions(${target} PRIVATE ZIRIDO_SANITIZE_ADDRESS=1)
    endif()
    if(ZIRIDO_SANITIZE MATCHES "thread")
      target_compile_definitions(${target} PRIVATE ZIRIDO_SANITIZE_THREAD=1)
    endif()
    target_link_options(${target} PRIVATE -fsanitize=${ZIRIDO_SANITIZE})
    if(ZIRIDO_SANITIZE MATCHES "thread")
      # Asio's fences are fine under TSan; GCC only warns that it cannot model them.
      target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-tsan>)
    endif()
  endif()
endfunction()

# TOOL: the target is a tool that the tests and the demo run (a simulator), not the product:
# compiled like test code under the sanitizers (above), and at -O1 in the optimised builds,
# which is fast enough for a simulated router and took 35-40% off the tools' compile time.
function(zirido_apply_tool target tool)
  if(NOT tool)
    zirido_apply_common(${target})
    return()
  endif()
  zirido_apply_common(${target} TEST_SOURCES)
  if(ZIRIDO_OPTIMISED_BUILD)
    target_compile_options(${target} PRIVATE -O1)
  endif()
endfunction()

# zirido_add_library(name [TOOL] SOURCES ... [DEPS ...])  -- a static library of one folder.
# Without SOURCES it is an interface target that later code fills in.
function(zirido_add_library name)
  cmake_parse_arguments(ARG "TOOL" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
    zirido_apply_tool(${name} "${ARG_TOOL}")
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# zirido_add_program(name [TOOL] SOURCES ... [DEPS ...])  -- an executable in bin/.
function(zirido_add_program name)
  cmake_parse_arguments(ARG "TOOL" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  zirido_apply_tool(${name} "${ARG_TOOL}")
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${ZIRIDO_BIN_DIR})
endfunction()

# zirido_add_plugin(name OUTPUT_NAME "File Name" ENTRY Plugin.cpp SOURCES ... [DEPS ...])  -- a
# router plug-in in bin/Plugins/, hidden visibility except its exported entry points. The
# driver's SOURCES also make the static library <name>_driver, which tests link to drive the
# driver (and its port functions) in-process; ENTRY holds the exported entry points only.
function(zirido_add_plugin name)
  cmake_parse_arguments(ARG "" "OUTPUT_NAME;ENTRY" "SOURCES;DEPS" ${ARGN})
  set(module_sources ${ARG_SOURCES})
  if(ARG_ENTRY)
    add_library(${name}_driver STATIC ${ARG_SOURCES})
    zirido_apply_common(${name}_driver)
    target_include_directories(${name}_driver PUBLIC ${PROJECT_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
    target_link_libraries(${name}_driver PUBLIC ${ARG_DEPS})
    set_target_properties(${name}_driver PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
    set(module_sources ${ARG_ENTRY})
    set(ARG_DEPS ${name}_driver ${ARG_DEPS})
  endif()
  add_library(${name} MODULE ${module_sources})
  set_property(GLOBAL APPEND PROPERTY ZIRIDO_PLUGIN_TARGETS ${name})
  zirido_apply_common(${name})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  if(NOT ARG_OUTPUT_NAME)
    set(ARG_OUTPUT_NAME ${name})
  endif()
  set_target_properties(${name} PROPERTIES
    PREFIX "" OUTPUT_NAME "${ARG_OUTPUT_NAME}"
    LIBRARY_OUTPUT_DIRECTORY ${ZIRIDO_PLUGIN_DIR}
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  # Each plug-in keeps its own copy of the kit: nothing of it is exported or interposed, and
  # the plug-in reaches the application only through the host services of its factory.
  target_link_options(${name} PRIVATE -Wl,--exclude-libs,ALL -Wl,-Bsymbolic)
  # Clang links a sanitizer's runtime into the program only, which then serves the modules it
  # loads; GCC's is a shared library that each module names.
  if(NOT (ZIRIDO_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang"))
    target_link_options(${name} PRIVATE -Wl,--no-undefined)
  endif()
endfunction()

# What every test program is compiled with.
function(zirido_test_flags name)
  zirido_apply_common(${name} TEST_SOURCES)
  # In an optimised build the code under test keeps its optimisation (and the warnings that
  # come with it), while the test sources themselves, GoogleTest's macros in bulk, are not
  # optimised: at -O3 they were half of the build's compile time for nothing the tests
  # measure, and -O0 compiles them in three quarters of the time of -O1.
  if(ZIRIDO_OPTIMISED_BUILD)
    target_compile_options(${name} PRIVATE -O0)
  endif()
  target_link_libraries(${name} PRIVATE GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE ZIRIDO_BIN_DIR="${ZIRIDO_BIN_DIR}")
endfunction()

# zirido_add_test(name SOURCES ... [DEPS ...] [PROPERTIES prop value ...])  -- one GoogleTest
# binary, registered with CTest; PROPERTIES go to every test in it (fixtures, say).
function(zirido_add_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;PROPERTIES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  zirido_test_flags(${name})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  # The headers that every test unit parses, compiled once per build (zirido_test_headers).
  # Not for the programs of the Qt front end: Qt makes them -fPIC, which a header compiled for
  # -fPIE programs does not serve.
  set(qt FALSE)
  foreach(dep ${ARG_DEPS})
    if(dep STREQUAL "zirido_gui" OR dep MATCHES "^Qt6::")
      set(qt TRUE)
    endif()
  endforeach()
  if(TARGET zirido_test_headers AND NOT qt)
    target_precompile_headers(${name} REUSE_FROM zirido_test_headers)
  endif()
  # The test sources are compiled eight to a unit: each parses GoogleTest, Asio and the JSON
  # library once instead of eight times, which takes about 40% off the tests' compile time in
  # every build of `make test`. Names private to one test file must therefore differ from those
  # of the other files of its program.
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests
                                           UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  include(GoogleTest)
  # The programs under test keep their technical log in the build tree, not in the home folder.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${ARG_TIMEOUT}
                       ENVIRONMENT_MODIFICATION "XDG_STATE_HOME=set:${CMAKE_BINARY_DIR}/test-state" ${ARG_PROPERTIES})
endfunction()

# zirido_test_headers()  -- the program whose precompiled headers every test program reuses:
# GoogleTest, GoogleMock, the JSON library and Asio, about four seconds of parsing in each of
# the hundred test units of `make test`'s three builds.
function(zirido_test_headers)
  set(main ${CMAKE_BINARY_DIR}/generated/zirido_test_headers.cpp)
  file(CONFIGURE OUTPUT ${main} CONTENT "// Built for its precompiled headers; GoogleTest gives it its main().\n")
  add_executable(zirido_test_headers ${main})
  zirido_test_flags(zirido_test_headers)
  target_link_libraries(zirido_test_headers PRIVATE zirido_asio nlohmann_json::nlohmann_json)
  set_target_properties(zirido_test_headers PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_precompile_headers(zirido_test_headers PRIVATE <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp> <asio.hpp>)
endfunction()

# zirido_add_node_test(name SCRIPT file.test.cjs [ENVIRONMENT NAME=value ...])  -- one Node test
# script (node:test, TAP output), registered with CTest; it finds the npm modules that
# scripts/install-deps.sh brings on NODE_PATH, and the ENVIRONMENT entries besides.
function(zirido_add_node_test name)
  cmake_parse_arguments(ARG "" "SCRIPT" "ENVIRONMENT" ${ARGN})
  find_program(ZIRIDO_NODE node)
  set(node ${ZIRIDO_NODE})
  if(NOT node)
    set(node node)  # the test then fails, saying so: scripts/install-deps.sh brings it
  endif()
  add_test(NAME ${name} COMMAND ${node} --test-reporter=tap ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_SCRIPT})
  set_tests_properties(${name} PROPERTIES
    TIMEOUT 240
    ENVIRONMENT "NODE_PATH=${PROJECT_SOURCE_DIR}/build-tools/npm/node_modules;${ARG_ENVIRONMENT}")
endfunction()

# zirido_add_fuzzer(name SOURCES ... [DEPS ...])  -- a libFuzzer target in bin/, built by
# `make fuzz` with clang (-DZIRIDO_BUILD_FUZZ=ON). Built from the few sources it needs, so the
# rest of the tree need not build with clang.
function(zirido_add_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  zirido_add_program(${name} SOURCES ${ARG_SOURCES} DEPS ${ARG_DEPS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endfunction()
