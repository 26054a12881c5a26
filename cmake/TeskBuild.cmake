# Build speed: precompiled headers, the linker and the amount of debug information.
include(CheckLinkerFlag)

# Precompiled headers pay when every compile parses them; ccache cannot cache a compile that uses one, so
# they are off by default when the build goes through ccache (a warm cache is faster still).
set(tesk_pch_default ON)
if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
  set(tesk_pch_default OFF)
endif()
option(TESK_PCH "Precompile the heavy third-party headers" ${tesk_pch_default})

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

set(tesk_pch_std
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <deque> <functional> <map> <memory>
  <mutex> <optional> <set> <span> <string> <string_view> <thread> <unordered_map> <utility> <variant> <vector>)
set(tesk_pch_json <nlohmann/json.hpp>)
set(tesk_pch_asio
  <boost/asio/io_context.hpp> <boost/asio/ip/tcp.hpp> <boost/asio/ip/udp.hpp> <boost/asio/post.hpp>
  <boost/asio/ssl/context.hpp> <boost/asio/ssl/stream.hpp> <boost/asio/steady_timer.hpp>)
set(tesk_pch_gtest <gtest/gtest.h> <gmock/gmock.h>)
set(tesk_pch_qt <QtCore/QObject> <QtCore/QString> <QtCore/QTimer> <QtWidgets/QWidget>)

# tesk_precompile(TARGET [STD] [JSON] [ASIO] [GTEST] [QT]): the named groups of headers, compiled once for
# the target.
function(tesk_precompile target)
  if(NOT TESK_PCH OR NOT TARGET ${target})
    return()
  endif()
  set(headers ${tesk_pch_std})
  foreach(group JSON ASIO GTEST QT)
    if(${group} IN_LIST ARGN)
      string(TOLOWER ${group} g)
      list(APPEND headers ${tesk_pch_${g}})
    endif()
  endforeach()
  target_precompile_headers(${target} PRIVATE ${headers})
endfunction()

# The unit tests share one precompiled header (GoogleTest, JSON and the standard library), compiled once
# for a small target with the same flags. GCC takes it wherever the flags agree; clang and position-
# independent (Qt) targets compile their own.
if(TESK_PCH AND NOT TESK_FUZZ AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  file(WRITE ${CMAKE_BINARY_DIR}/tesk_pch_test.cpp "// the unit tests' precompiled header\n")
  add_library(tesk-pch-test OBJECT ${CMAKE_BINARY_DIR}/tesk_pch_test.cpp)
  target_link_libraries(tesk-pch-test PRIVATE GTest::gtest GTest::gmock nlohmann_json::nlohmann_json)
  target_precompile_headers(tesk-pch-test PRIVATE ${tesk_pch_std} ${tesk_pch_json} ${tesk_pch_gtest})
endif()

# tesk_test_precompile(TARGET LIBS...): the shared header for a test program, or its own for one on Qt
# (position-independent code, which a header compiled without it does not serve; and no Qt keywords
# before the phone core's headers).
function(tesk_test_precompile target)
  if(NOT TESK_PCH)
    return()
  endif()
  set(qt OFF)
  foreach(lib ${ARGN})
    if(lib MATCHES "^Qt6::|^tesk-app")
      set(qt ON)
    endif()
  endforeach()
  if(qt)
    tesk_precompile(${target} JSON GTEST)
  elseif(TARGET tesk-pch-test)
    target_precompile_headers(${target} REUSE_FROM tesk-pch-test)
  else()
    tesk_precompile(${target} JSON GTEST)
  endif()
endfunction()

# The libraries' precompiled headers, set once all targets exist: each library gets the groups that most
# of its files include.
function(tesk_precompile_libraries)
  tesk_precompile(tesk-config JSON)
  tesk_precompile(tesk-audio JSON)
  tesk_precompile(tesk-media)
  tesk_precompile(tesk-webrtc)
  tesk_precompile(tesk-sip ASIO)
  tesk_precompile(tesk-sip-dialog)
  tesk_precompile(tesk-phone JSON)
  tesk_precompile(tesk-update JSON)
  tesk_precompile(tesk-app-platform JSON QT)
  # Not Qt here: its "emit" would clash with the phone core's headers, which these files include.
  tesk_precompile(tesk-app-service JSON)
endfunction()
