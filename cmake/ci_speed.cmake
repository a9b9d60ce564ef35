# Build-time levers that keep a full sanitizer build and test run within reach
# of a two-core machine. Nothing here changes what is compiled into the till
# or the tests, only how fast it compiles.
#
# Every C++ target of this project with several sources precompiles the
# headers that nearly every file pulls in and that cost the most to parse:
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

if(TAVOLIN_PCH)
  tavolin_collect_targets("${CMAKE_SOURCE_DIR}" tavolin_all_targets)
  foreach(target IN LISTS tavolin_all_targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY|MODULE_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    set(c_sources ${sources})
    list(FILTER sources INCLUDE REGEX "\\.(cpp|cc|cxx)$")
    list(FILTER c_sources INCLUDE REGEX "\\.c$")
    list(LENGTH sources source_count)
    # The headers are C++ only; a target that also compiles C keeps going without.
    if(source_count LESS TAVOLIN_PCH_MIN_SOURCES OR c_sources)
      continue()
    endif()
    target_precompile_headers(${target} PRIVATE ${TAVOLIN_PCH_HEADERS})
    tavolin_links_gtest(${target} uses_gtest)
    if(uses_gtest)
      target_precompile_headers(${target} PRIVATE ${TAVOLIN_PCH_TEST_HEADERS})
    endif()
  endforeach()
endif()
