# GoogleTest, cross-built from Debian's source package, and the helpers that
# add test executables that CTest runs under Wine.
set(ORV_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources")
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
add_subdirectory(${ORV_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
# The tests' own compile options (see tests/CMakeLists.txt); GoogleTest too.
set(ORV_TEST_COMPILE_OPTIONS $<$<COMPILE_LANGUAGE:C,CXX>:-Og> $<$<COMPILE_LANGUAGE:C,CXX>:-g1>)
foreach(target gtest gtest_main gmock gmock_main)
  target_compile_options(${target} PRIVATE ${ORV_TEST_COMPILE_OPTIONS})
endforeach()

include(GoogleTest)

# One precompiled header for every test executable (GoogleTest and <windows.h>
# are most of each test's compile time). GCC ignores it for a unit whose flags
# do not match, so it can only make a build faster, never different.
add_library(orv_test_pch OBJECT ${CMAKE_SOURCE_DIR}/tests/support/pch.cpp)
target_link_libraries(orv_test_pch PRIVATE GTest::gtest)
target_compile_options(orv_test_pch PRIVATE ${ORV_TEST_COMPILE_OPTIONS})
target_precompile_headers(orv_test_pch PRIVATE ${CMAKE_SOURCE_DIR}/tests/support/pch.h)

# Starts the prefix's wineserver before the tests and ends it afterwards, so
# that test processes start fast and nothing is left running.
add_test(NAME wineserver.start COMMAND ${ORV_WINEPREFIX_SCRIPT} start ${ORV_WINEPREFIX})
set_tests_properties(wineserver.start PROPERTIES FIXTURES_SETUP WineServer
                     ENVIRONMENT WINE_BIN_DIR=${ORV_WINE_BIN_DIR})
add_test(NAME wineserver.stop COMMAND ${ORV_WINEPREFIX_SCRIPT} stop ${ORV_WINEPREFIX})
set_tests_properties(wineserver.stop PROPERTIES FIXTURES_CLEANUP WineServer
                     ENVIRONMENT WINE_BIN_DIR=${ORV_WINE_BIN_DIR})

# Sets out to TRUE when one of the libraries links the library `wanted`,
# directly or through others.
function(orv_links_library out wanted)
  set(queue ${ARGN})
  set(seen "")
  set(found FALSE)
  while(queue)
    list(POP_FRONT queue lib)
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" lib "${lib}")
    if(lib IN_LIST seen OR NOT TARGET ${lib})
      continue()
    endif()
    list(APPEND seen ${lib})
    if(lib STREQUAL wanted)
      set(found TRUE)
      break()
    endif()
    foreach(property LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
      get_target_property(more ${lib} ${property})
      if(more)
        list(APPEND queue ${more})
      endif()
    endforeach()
  endwhile()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# What Wine prints about the heap in a memory-checked run (ORV_WINEDEBUG with
# its heap channel, see cmake/wine-env.sh): a heap error or warning fails the
# test in which it was printed, whatever the test's own verdict. Quiet runs
# print none.
set(ORV_HEAP_FINDINGS "err:heap|warn:heap")

# The labels and the heap check of the tests that a directory adds with plain
# add_test (scripts, the demo, the prefix fixtures): orv_add_gtest schedules
# it once at the end of each directory that it is called in, and the
# directory's ORV_DIRECTORY_LABEL goes to those tests as to its gtest ones.
function(orv_mark_plain_tests)
  get_property(tests DIRECTORY PROPERTY TESTS)
  foreach(test IN LISTS tests)
    set_property(TEST ${test} APPEND PROPERTY FAIL_REGULAR_EXPRESSION "${ORV_HEAP_FINDINGS}")
    if(ORV_DIRECTORY_LABEL AND NOT test MATCHES "\\.prefix\\.(setup|cleanup|prepare)$")
      set_property(TEST ${test} APPEND PROPERTY LABELS ${ORV_DIRECTORY_LABEL})
    endif()
  endforeach()
endfunction()

# Links the trace check into a test program that links the product library,
# and the in-process installation into one that uses the virtual codec.
function(orv_link_test_harness name no_trace_check registered)
  orv_links_library(white_box orvwovapi_core ${ARGN})
  if(white_box)
    target_link_libraries(${name} PRIVATE orv_trace_capture)
    if(NOT no_trace_check)
      target_link_libraries(${name} PRIVATE orv_trace_check)
    endif()
  endif()
  orv_links_library(on_virtual_codec vcodec_control ${ARGN})
  if(on_virtual_codec AND NOT registered)
    target_link_libraries(${name} PRIVATE orv_in_process_environment)
  endif()
endfunction()

# orv_add_gtest(NAME SOURCES... [LIBS...] [PREFIX private-prefix-name [PREFIX_COMMAND program args...]]
#               [SERIAL] [ONE_AT_A_TIME] [OWN_MAIN] [NO_TRACE_CHECK] [REGISTERED] [WHOLE] [LABELS label...]
#               [TIMEOUT seconds])
# A test executable whose cases CTest lists and runs one by one under Wine.
# PREFIX gives the executable a copy of the build's prefix of its own, for tests
# that change registration; PREFIX_COMMAND is a Windows program run once in
# that copy before the cases (to take something out of it, for instance).
# SERIAL runs each case alone in the whole run;
# ONE_AT_A_TIME only keeps the executable's own cases from running together (for
# cases that share the state of a private prefix). An executable that links the
# product library runs with its trace provider enabled and every message
# checked (tests/support/trace_check.h); NO_TRACE_CHECK is for the tests of the
# provider itself, which need it as the module leaves it at load. An
# executable that links the virtual codec installs it and the DLL under test
# in its own process (tests/support/in_process.h), so that it needs nothing
# registered; REGISTERED is for the tests of registration and of that
# installation, which use what the registry serves. WHOLE makes the program
# one CTest test that runs all its cases in a shuffled order, for a program
# whose cases run one at a time anyway and take long (the test bundle's run
# covers the others whole and shuffled). LABELS marks
# the cases (the long reliability tests carry "stress") instead of the
# directory's ORV_DIRECTORY_LABEL; TIMEOUT replaces the 120 s limit.
function(orv_add_gtest name)
  cmake_parse_arguments(ARG "SERIAL;ONE_AT_A_TIME;OWN_MAIN;NO_TRACE_CHECK;REGISTERED;WHOLE" "PREFIX;TIMEOUT"
                        "SOURCES;LIBS;PREFIX_COMMAND;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_precompile_headers(${name} REUSE_FROM orv_test_pch)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock orv_test_support)
  # Decided once every target of the build exists: a library of another test
  # folder may be defined after this one.
  cmake_language(EVAL CODE "
    cmake_language(DEFER DIRECTORY \"${CMAKE_SOURCE_DIR}\" CALL orv_link_test_harness
                   \"${name}\" \"${ARG_NO_TRACE_CHECK}\" \"${ARG_REGISTERED}\" ${ARG_LIBS})")
  if(NOT ARG_OWN_MAIN)
    target_link_libraries(${name} PRIVATE GTest::gtest_main)
  endif()
  add_dependencies(${name} wineprefix)
  set(fixtures WineServer)  # a private prefix runs a wineserver of its own instead
  set(env "")
  # The build's prefix and its copies have the DLL and the virtual codec
  # registered: a test that skips where they are not fails here instead.
  set(registered ORV_TEST_EXPECT_REGISTERED=set:1)
  if(ARG_PREFIX)
    set(private ${CMAKE_BINARY_DIR}/wineprefix-${ARG_PREFIX})
    add_test(NAME ${name}.prefix.setup COMMAND ${ORV_WINEPREFIX_SCRIPT} clone ${ORV_WINEPREFIX} ${private})
    add_test(NAME ${name}.prefix.cleanup COMMAND ${ORV_WINEPREFIX_SCRIPT} stop ${private})
    set_tests_properties(${name}.prefix.setup PROPERTIES FIXTURES_SETUP Prefix_${ARG_PREFIX})
    set_tests_properties(${name}.prefix.cleanup PROPERTIES FIXTURES_CLEANUP Prefix_${ARG_PREFIX}
                         ENVIRONMENT WINE_BIN_DIR=${ORV_WINE_BIN_DIR})
    if(ARG_PREFIX_COMMAND)
      add_test(NAME ${name}.prefix.prepare COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} ${ARG_PREFIX_COMMAND})
      set_tests_properties(${name}.prefix.prepare PROPERTIES FIXTURES_SETUP Prefix_${ARG_PREFIX}
                           DEPENDS ${name}.prefix.setup ENVIRONMENT ORV_WINEPREFIX=${private})
    endif()
    set(fixtures Prefix_${ARG_PREFIX})
    set(env ORV_WINEPREFIX=${private})
    if(ARG_PREFIX_COMMAND)
      set(registered ORV_TEST_EXPECT_REGISTERED=unset:)
    endif()
  endif()
  get_property(marked DIRECTORY PROPERTY ORV_PLAIN_TESTS_MARKED)
  if(NOT marked)
    set_property(DIRECTORY PROPERTY ORV_PLAIN_TESTS_MARKED TRUE)
    cmake_language(DEFER CALL orv_mark_plain_tests)
  endif()
  set(props FIXTURES_REQUIRED "${fixtures}" FAIL_REGULAR_EXPRESSION "${ORV_HEAP_FINDINGS}")
  if(env)
    list(APPEND props ENVIRONMENT "${env}")
  endif()
  if(ARG_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  if(ARG_ONE_AT_A_TIME)
    list(APPEND props RESOURCE_LOCK ${name})
  endif()
  # One label per test, since the properties pass through a list: the long
  # tests keep theirs, and the others take the directory's.
  set(label ${ORV_DIRECTORY_LABEL})
  if(ARG_LABELS)
    set(label ${ARG_LABELS})
  endif()
  if(label)
    list(APPEND props LABELS "${label}")
  endif()
  # The list of test programs (build/test-programs.txt): name, the folder
  # below tests/, labels.
  file(RELATIVE_PATH folder ${CMAKE_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
  if(NOT folder)
    set(folder .)
  endif()
  string(REPLACE ";" "," labels "${ARG_LABELS}")
  set_property(GLOBAL APPEND PROPERTY ORV_TEST_PROGRAMS "${name} ${folder} ${labels}")
  set(timeout 120)
  if(ARG_TIMEOUT)
    set(timeout ${ARG_TIMEOUT})
  endif()
  # What the test bundle's runner knows of the program (tests/bundle): its
  # time limit, whether it must run alone (it changes what other programs
  # would see: a prefix of its own here, or serial), its labels.
  set(exclusive FALSE)
  if(ARG_PREFIX OR ARG_SERIAL)
    set(exclusive TRUE)
  endif()
  set_property(GLOBAL APPEND PROPERTY ORV_BUNDLE_PROGRAMS ${name})
  set_target_properties(${name} PROPERTIES ORV_BUNDLE_TIMEOUT ${timeout} ORV_BUNDLE_EXCLUSIVE ${exclusive}
                        ORV_BUNDLE_LABELS "${ARG_LABELS}")
  if(ARG_WHOLE)
    add_test(NAME ${name}.whole_shuffled COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:${name}> --gtest_shuffle)
    set_tests_properties(${name}.whole_shuffled PROPERTIES ${props} ENVIRONMENT_MODIFICATION "${registered}"
                         TIMEOUT ${timeout})
    return()
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    TEST_PREFIX "${name}."
    DISCOVERY_EXTRA_ARGS ""
    PROPERTIES ${props} ENVIRONMENT_MODIFICATION "${registered}" TIMEOUT ${timeout})
endfunction()

# Writes build/test-programs.txt once every program is known: one line each,
# "NAME FOLDER [LABEL,...]", for the scripts that run the programs whole.
function(orv_write_test_program_list)
  get_property(programs GLOBAL PROPERTY ORV_TEST_PROGRAMS)
  list(JOIN programs "\n" text)
  file(WRITE ${CMAKE_BINARY_DIR}/test-programs.txt.new "${text}\n")
  file(COPY_FILE ${CMAKE_BINARY_DIR}/test-programs.txt.new ${CMAKE_BINARY_DIR}/test-programs.txt ONLY_IF_DIFFERENT)
  file(REMOVE ${CMAKE_BINARY_DIR}/test-programs.txt.new)
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL orv_write_test_program_list)
