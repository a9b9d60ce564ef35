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

if(TAVOLIN_PCH)
  get_property(tavolin_layers GLOBAL PROPERTY TAVOLIN_LAYERS)
  target_precompile_headers(${TAVOLIN_PCH_HOST} PRIVATE ${TAVOLIN_PCH_HEADERS})
  tavolin_collect_targets("${CMAKE_SOURCE_DIR}" tavolin_all_targets)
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
