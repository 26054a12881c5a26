# Aggregates, so a sanitizer or fuzz build compiles only what it runs.
add_custom_target(tesk-unit-tests)
add_custom_target(tesk-fuzz-targets)

# tesk_unit_test(NAME SOURCES... LIBS ...): one GoogleTest executable, labelled "unit".
function(tesk_unit_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  if(TESK_FUZZ)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_options(${name} PRIVATE ${tesk_test_optimize})
  set(labels unit ${T_LABELS})
  gtest_discover_tests(${name} PROPERTIES LABELS "${labels}" DISCOVERY_TIMEOUT 60)
  add_dependencies(tesk-unit-tests ${name})
endfunction()

# tesk_fuzz_target(NAME SOURCES... LIBS ... [SECONDS n]): a libFuzzer target and a short CTest run of it.
function(tesk_fuzz_target name)
  cmake_parse_arguments(T "" "SECONDS" "SOURCES;LIBS" ${ARGN})
  if(NOT TESK_FUZZ)
    return()
  endif()
  if(NOT T_SECONDS)
    set(T_SECONDS 30)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(tesk-fuzz-targets ${name})
  set(corpus ${CMAKE_CURRENT_BINARY_DIR}/${name}-corpus)
  add_test(NAME ${name}
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1
      $<TARGET_FILE:${name}> -max_total_time=${T_SECONDS} -timeout=10 -rss_limit_mb=2048
      ${corpus} ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 600)
  file(MAKE_DIRECTORY ${corpus})
endfunction()
