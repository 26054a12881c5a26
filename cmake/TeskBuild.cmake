# Build speed: the linker and the amount of debug information. (Precompiled headers for JSON, Asio and
# GoogleTest were measured with GCC 12 and saved nothing: the time goes into instantiating templates and
# writing debug information, and loading a large header image cost more than parsing saved.)
include(CheckLinkerFlag)

# "full" (-g) or "lines" (line tables only: enough for backtraces and sanitizer reports, and much less
# for the compiler and the linker to write).
set(TESK_DEBUG_INFO "full" CACHE STRING "Debug information: full or lines")
set_property(CACHE TESK_DEBUG_INFO PROPERTY STRINGS full lines)
if(TESK_DEBUG_INFO STREQUAL "lines")
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    set(tesk_lines -gline-tables-only)
  else()
    set(tesk_lines -g1)
  endif()
  foreach(lang C CXX)
    foreach(config RELWITHDEBINFO DEBUG)
      string(REGEX REPLACE "(^| )-g( |$)" " ${tesk_lines} " CMAKE_${lang}_FLAGS_${config} "${CMAKE_${lang}_FLAGS_${config}}")
    endforeach()
  endforeach()
endif()

# lld links the test programs, with their debug information, several times faster than the default linker.
check_linker_flag(CXX -fuse-ld=lld tesk_have_lld)
if(tesk_have_lld)
  add_link_options(-fuse-ld=lld)
endif()

# Test programs' own code is compiled with -O1: it is not what is measured or shipped, and -O2 spends a
# fifth more compile time on GoogleTest's expansions. The code under test keeps the build's level.
set(tesk_test_optimize $<$<CONFIG:RelWithDebInfo,Release>:-O1>)

# Unity build: each target's sources are compiled eight to a unit, so the heavy headers (Asio, Beast, JSON,
# Qt, GoogleTest) are parsed once per eight files instead of once per file: about half the compile time of
# a whole build. Helpers private to a file must therefore have names of their own within their library.
option(TESK_UNITY_BUILD "Compile each target's sources in batches (faster whole builds)" ON)
if(TESK_UNITY_BUILD AND NOT DEFINED CMAKE_UNITY_BUILD)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE 8)
endif()
