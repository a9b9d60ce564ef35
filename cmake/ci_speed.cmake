# Build-time levers that keep a full sanitizer build and test run within reach
# of a two-core machine. Nothing here changes what is compiled into the till
# or the tests, only how fast it compiles.
#
# The C++ targets of this project precompile the headers that nearly every
# file pulls in and that cost the most to parse:
# nlohmann's JSON, spdlog and fmt, the Asio coroutine headers and the
# standard library; targets that link GoogleTest add its headers. Beast is left
# out on purpose: it stays confined to the transport files.
option(TAVOLIN_PCH "Precompile the heaviest headers" ON)

set(TAVOLIN_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <cstdint> <cstdlib> <expected> <filesystem>
  <functional> <map> <memory> <mutex> <optional> <span> <string> <string_view>
  <thread> <utility> <variant> <vector>
  <nlohmann/json.hpp>
  <fmt/format.h>
  <spdlog/spdlog.h>
  <boost/asio/awaitable.hpp>
  <boost/asio/co_spawn.hpp>
  <boost/asio/io_context.hpp>
  <boost/asio/post.hpp>
  <boost/asio/steady_timer.hpp>
  <boost/asio/this_coro.hpp>
  <boost/asio/use_awaitable.hpp>)
set(TAVOLIN_PCH_TEST_HEADERS <gtest/gtest.h> <gmock/gmock.h>)

# A target compiling fewer files than this gains less than its header costs.
set(TAVOLIN_PCH_MIN_SOURCES 3)

# Each C++ target compiles its files a few at a time, joined into one unit:
# the headers are parsed once per batch instead of once per file, and the
# templates and inline code they all use (JSON, Asio's coroutines, GoogleTest,
# std::expected) are instantiated, instrumented and optimised once. Four
# route tests compiled with the sanitizers took 62 s one by one and 37 s
# joined. A batch is a unit like any other to the compiler: names local to a
# file must not clash with those of the files beside it. A target whose
# TAVOLIN_SEPARATE_FILES property is set compiles its files one by one.
option(TAVOLIN_UNITY "Compile each target's files in batches" ON)
set(TAVOLIN_UNITY_BATCH_SIZE 8 CACHE STRING "Files joined into one compile")

function(tavolin_collect_targets directory out)
  get_property(found DIRECTORY "${directory}" PROPERTY BUILDSYSTEM_TARGETS)
  get_property(children DIRECTORY "${directory}" PROPERTY SUBDIRECTORIES)
  foreach(child IN LISTS children)
    tavolin_collect_targets("${child}" more)
    list(APPEND found ${more})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(tavolin_links_gtest target out)
  get_target_property(libraries ${target} LINK_LIBRARIES)
  set(uses OFF)
  foreach(library IN LISTS libraries)
    if(library MATCHES "^GTest::")
      set(uses ON)
    endif()
  endforeach()
  set(${out} ${uses} PARENT_SCOPE)
endfunction()

# The layers (cmake/layers.cmake) and the other targets over them share one
# precompiled header, made once with the lowest layer: a header for each of a
# dozen libraries would cost more than all their files gain.
set(TAVOLIN_PCH_HOST tavolin_common)

tavolin_collect_targets("${CMAKE_SOURCE_DIR}" tavolin_all_targets)

if(TAVOLIN_UNITY)
  foreach(target IN LISTS tavolin_all_targets)
    get_target_property(type ${target} TYPE)
    get_target_property(separate ${target} TAVOLIN_SEPARATE_FILES)
    if(separate OR NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY|MODULE_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    set_target_properties(${target} PROPERTIES
      UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${TAVOLIN_UNITY_BATCH_SIZE})
    # g++ tells apart a type of a file's anonymous namespace used in a header
    # (an ODR hazard) from one used in the file itself by whether it stands in
    # the main file; in a batch no file is the main file, so every use would be
    # taken for the hazard. A build without batches keeps the check.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
    endif()
  endforeach()
endif()

if(TAVOLIN_PCH)
  get_property(tavolin_layers GLOBAL PROPERTY TAVOLIN_LAYERS)
  target_precompile_headers(${TAVOLIN_PCH_HOST} PRIVATE ${TAVOLIN_PCH_HEADERS})
  foreach(target IN LISTS tavolin_all_targets)
    get_target_property(type ${target} TYPE)
    if(target STREQUAL TAVOLIN_PCH_HOST OR
       NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY|MODULE_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    set(c_sources ${sources})
    list(FILTER sources INCLUDE REGEX "\\.(cpp|cc|cxx)$")
    list(FILTER c_sources INCLUDE REGEX "\\.c$")
    list(LENGTH sources source_count)
    # The headers are C++ only; a target that also compiles C keeps going without.
    if(c_sources)
      continue()
    endif()
    tavolin_links_gtest(${target} uses_gtest)
    if(uses_gtest)
      if(source_count GREATER_EQUAL TAVOLIN_PCH_MIN_SOURCES)
        target_precompile_headers(${target} PRIVATE ${TAVOLIN_PCH_HEADERS} ${TAVOLIN_PCH_TEST_HEADERS})
      endif()
    elseif(target IN_LIST tavolin_layers OR source_count GREATER_EQUAL TAVOLIN_PCH_MIN_SOURCES)
      target_precompile_headers(${target} REUSE_FROM ${TAVOLIN_PCH_HOST})
    endif()
  endforeach()
endif()
