# Cases for cmake/check_layers.cmake, each a small tree of its own:
#   cmake -DCHECKER=cmake/check_layers.cmake -DWORK=<scratch folder> -P tests/cmake/check_layers_test.cmake
# The graph of every case: ident (config/ident.h alone) <- low (src/low) <-
# high (src/high) <- sub (src/high/sub); cfg (the rest of config/) links low.
# The library header wrapped.h is low's alone.
cmake_minimum_required(VERSION 3.25)
if(NOT CHECKER OR NOT WORK)
  message(FATAL_ERROR "pass -DCHECKER=<check_layers.cmake> -DWORK=<folder>")
endif()

set(failures 0)

# case(<name> <expected: "" passes, else a text the failure holds> <file> <text> ...)
function(check_case name expected)
  set(root "${WORK}/${name}")
  file(REMOVE_RECURSE "${root}")
  # The same headers in every case; the case adds the file under test.
  set(files
    src/low/low.h "#pragma once"
    src/high/high.h "#pragma once\n#include \"low/low.h\""
    src/high/sub/sub.h "#pragma once\n#include \"high/high.h\""
    config/ident.h "#pragma once"
    config/cfg.h "#pragma once\n#include \"low/low.h\""
    ${ARGN})
  while(files)
    list(POP_FRONT files path text)
    file(WRITE "${root}/${path}" "${text}\n")
  endwhile()
  file(WRITE "${root}/manifest.cmake" "
set(TAVOLIN_LAYERS ident low cfg high sub)
set(TAVOLIN_INCLUDE_ROOTS \"${root}/src\" \"${root}/config\")
set(TAVOLIN_LAYER_ident_FOLDER \"${root}/config\")
set(TAVOLIN_LAYER_ident_FILES ident.h)
set(TAVOLIN_LAYER_ident_ALLOWED ident)
set(TAVOLIN_LAYER_low_FOLDER \"${root}/src/low\")
set(TAVOLIN_LAYER_low_ALLOWED low ident)
set(TAVOLIN_LAYER_cfg_FOLDER \"${root}/config\")
set(TAVOLIN_LAYER_cfg_ALLOWED cfg low ident)
set(TAVOLIN_LAYER_high_FOLDER \"${root}/src/high\")
set(TAVOLIN_LAYER_high_ALLOWED high low ident)
set(TAVOLIN_LAYER_sub_FOLDER \"${root}/src/high/sub\")
set(TAVOLIN_LAYER_sub_ALLOWED sub high low ident)
set(TAVOLIN_WRAPPED_HEADERS wrapped.h)
set(TAVOLIN_WRAPPED_wrapped.h_LAYER low)
")
  execute_process(COMMAND ${CMAKE_COMMAND} -DMANIFEST=${root}/manifest.cmake -P ${CHECKER}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(out "${out}${err}")
  string(REPLACE "${root}/" "" out "${out}")
  if(expected STREQUAL "")
    if(NOT status EQUAL 0)
      message(SEND_ERROR "${name}: expected to pass, failed with:\n${out}")
      math(EXPR failures "${failures} + 1")
    endif()
  else()
    string(FIND "${out}" "${expected}" at)
    if(status EQUAL 0 OR at EQUAL -1)
      message(SEND_ERROR "${name}: expected a failure holding\n  ${expected}\ngot status ${status}:\n${out}")
      math(EXPR failures "${failures} + 1")
    endif()
  endif()
  set(failures ${failures} PARENT_SCOPE)
endfunction()

check_case(the_graph_as_it_stands "")
check_case(a_downward_include_from_a_source ""
  src/high/high.cpp "#include \"high/high.h\"\n#include \"low/low.h\"")
check_case(a_header_beside_the_file ""
  src/low/low.cpp "#include \"low.h\"")
check_case(headers_of_no_layer_are_not_checked ""
  src/low/low.cpp "#include <vector>\n#include \"generated_settings.h\"")
check_case(the_identity_header_is_below_the_low_layer ""
  src/low/low.cpp "#include \"ident.h\"")
check_case(a_layer_includes_what_its_links_link ""
  src/high/sub/sub.cpp "#include \"low/low.h\"")

check_case(a_quoted_upward_include
  "src/low/low.cpp: includes \"high/high.h\" of high, which low does not link"
  src/low/low.cpp "#include \"high/high.h\"")
check_case(an_angled_upward_include
  "src/low/bad.h: includes \"high/high.h\" of high, which low does not link"
  src/low/bad.h "#pragma once\n#  include <high/high.h>")
check_case(a_folder_includes_its_own_sublayer
  "src/high/high.cpp: includes \"high/sub/sub.h\" of sub, which high does not link"
  src/high/high.cpp "#include \"high/sub/sub.h\"")
check_case(an_include_beside_the_file_into_a_sublayer
  "src/high/high.cpp: includes \"sub/sub.h\" of sub, which high does not link"
  src/high/high.cpp "#include \"sub/sub.h\"")
check_case(the_rest_of_the_configuration_is_above_the_low_layer
  "src/low/low.cpp: includes \"cfg.h\" of cfg, which low does not link"
  src/low/low.cpp "#include \"cfg.h\"")
check_case(the_wrapping_layer_includes_its_library_header ""
  src/low/low.cpp "#include <wrapped.h>")
check_case(a_layer_above_includes_a_wrapped_header
  "src/high/high.cpp: includes \"wrapped.h\", which only low may include"
  src/high/high.cpp "#include \"high/high.h\"\n#include <wrapped.h>")
check_case(a_header_above_includes_a_wrapped_header_quoted
  "src/high/sub/sub.h: includes \"wrapped.h\", which only low may include"
  src/high/sub/sub.h "#pragma once\n#include \"wrapped.h\"")
check_case(every_violation_is_listed
  "src/low/low.cpp: includes \"high/sub/sub.h\" of sub, which low does not link"
  src/low/low.cpp "#include \"high/high.h\"\n#include \"high/sub/sub.h\"")

if(failures GREATER 0)
  message(FATAL_ERROR "${failures} layer check case(s) failed")
endif()
message(STATUS "All layer check cases passed")
