# The till's code as a directed graph of layers: one static library per
# folder, each linking only layers declared before it. What a layer may
# include follows from what it links: a file may include headers of its own
# layer and of the layers it links, directly or through them, and nothing
# else. cmake/check_layers.cmake enforces that on every build, so an include
# of a higher layer fails the build with the file and the line named.
#
#   tavolin_layer(<target> <folder> [LINKS <targets>...] [PRIVATE_LINKS <targets>...])
#     A static library of every .cpp under <folder>, subfolders included,
#     except those under a folder that is a layer of its own.
#   tavolin_device_module(<target> <folder> [LINKS ...] [PRIVATE_LINKS ...])
#     The same, and the shell links it (the shell is declared after them).
#   tavolin_undeclared_device_modules(<parent> [EXCEPT <names>...])
#     Makes every folder of <parent> that no line declares a device module.
#   tavolin_layer_of_target(<target> <folder> [FILES <files>...])
#     Makes an existing target a layer for the check: FILES (paths relative to
#     <folder>) narrows it to those files, otherwise every file of the folder
#     and its subfolders is the layer's.
#   tavolin_wrapped_header(<header> <target>)
#     <header> (a library's, e.g. sqlite3.h) may be included by files of the
#     layer <target> alone, not by the layers above it: they use what <target>
#     makes of the library.
#   tavolin_layer_check()
#     After the last layer: writes the graph for the check and adds the check
#     to the build.
#
# Headers are found from src/ and config/ (quoted includes also beside the
# including file); an include found in neither (system, library, generated)
# is not checked.

set_property(GLOBAL PROPERTY TAVOLIN_LAYERS "")

function(_tavolin_layer_links target out)
  set(layers "")
  foreach(link IN LISTS ARGN)
    get_property(is_layer GLOBAL PROPERTY TAVOLIN_LAYER_${link}_FOLDER SET)
    if(is_layer)
      list(APPEND layers ${link})
    endif()
  endforeach()
  set(${out} ${layers} PARENT_SCOPE)
endfunction()

# Records <target> as a layer: its folder, its files (empty: the whole
# folder), and the layers it may include (itself and all it links).
function(_tavolin_record_layer target folder files)
  cmake_path(ABSOLUTE_PATH folder BASE_DIRECTORY "${CMAKE_SOURCE_DIR}" NORMALIZE OUTPUT_VARIABLE absolute)
  string(REGEX REPLACE "/$" "" absolute "${absolute}")
  _tavolin_layer_links(${target} direct ${ARGN})
  set(allowed ${target})
  foreach(layer IN LISTS direct)
    get_property(below GLOBAL PROPERTY TAVOLIN_LAYER_${layer}_ALLOWED)
    list(APPEND allowed ${below})
  endforeach()
  list(REMOVE_DUPLICATES allowed)
  set_property(GLOBAL PROPERTY TAVOLIN_LAYER_${target}_FOLDER "${absolute}")
  set_property(GLOBAL PROPERTY TAVOLIN_LAYER_${target}_FILES "${files}")
  set_property(GLOBAL PROPERTY TAVOLIN_LAYER_${target}_LINKS "${direct}")
  set_property(GLOBAL PROPERTY TAVOLIN_LAYER_${target}_ALLOWED "${allowed}")
  set_property(GLOBAL APPEND PROPERTY TAVOLIN_LAYERS ${target})
endfunction()

function(tavolin_layer target folder)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "LINKS;PRIVATE_LINKS")
  cmake_path(ABSOLUTE_PATH folder BASE_DIRECTORY "${CMAKE_SOURCE_DIR}" NORMALIZE OUTPUT_VARIABLE absolute)
  string(REGEX REPLACE "/$" "" absolute "${absolute}")
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${absolute}/*.cpp")
  # A folder inside an earlier layer's folder is taken out of that layer, and
  # folders of earlier layers inside this one are left out of this one.
  get_property(layers GLOBAL PROPERTY TAVOLIN_LAYERS)
  foreach(layer IN LISTS layers)
    get_property(other GLOBAL PROPERTY TAVOLIN_LAYER_${layer}_FOLDER)
    get_property(files GLOBAL PROPERTY TAVOLIN_LAYER_${layer}_FILES)
    if(files OR NOT TARGET ${layer})
      continue()
    endif()
    string(FIND "${absolute}/" "${other}/" at)
    if(at EQUAL 0)
      get_target_property(theirs ${layer} SOURCES)
      list(FILTER theirs EXCLUDE REGEX "^${absolute}/")
      set_property(TARGET ${layer} PROPERTY SOURCES ${theirs})
    endif()
    string(FIND "${other}/" "${absolute}/" at)
    if(at EQUAL 0)
      list(FILTER sources EXCLUDE REGEX "^${other}/")
    endif()
  endforeach()
  if(NOT sources)
    message(FATAL_ERROR "The layer ${target} has no sources in ${folder}")
  endif()
  add_library(${target} STATIC ${sources})
  target_compile_options(${target} PRIVATE ${TAVOLIN_WARNINGS})
  target_link_libraries(${target} PUBLIC ${arg_LINKS} PRIVATE ${arg_PRIVATE_LINKS})
  _tavolin_record_layer(${target} "${folder}" "" ${arg_LINKS} ${arg_PRIVATE_LINKS})
endfunction()

function(tavolin_device_module target folder)
  tavolin_layer(${target} ${folder} ${ARGN})
  set_property(GLOBAL APPEND PROPERTY TAVOLIN_DEVICE_MODULES ${target})
endfunction()

# Every folder directly under <parent> that holds sources and is neither a
# layer yet nor named in EXCEPT becomes a device module over the platform and
# every device module declared so far, with a warning: a module that arrives
# with a merge builds before it is given its own line.
function(tavolin_undeclared_device_modules parent)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "EXCEPT")
  file(GLOB children LIST_DIRECTORIES true "${CMAKE_SOURCE_DIR}/${parent}/*")
  get_property(layers GLOBAL PROPERTY TAVOLIN_LAYERS)
  set(folders "")
  foreach(layer IN LISTS layers)
    get_property(folder GLOBAL PROPERTY TAVOLIN_LAYER_${layer}_FOLDER)
    list(APPEND folders "${folder}")
  endforeach()
  foreach(child IN LISTS children)
    get_filename_component(name "${child}" NAME)
    if(NOT IS_DIRECTORY "${child}" OR child IN_LIST folders OR name IN_LIST arg_EXCEPT)
      continue()
    endif()
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${child}/*.cpp")
    if(NOT sources)
      continue()
    endif()
    get_property(modules GLOBAL PROPERTY TAVOLIN_DEVICE_MODULES)
    string(REPLACE ";" ", " listed "tavolin_platform;${modules}")
    message(WARNING "${parent}/${name} is built as the device module tavolin_${name} over "
                    "${listed}; give it its own line in CMakeLists.txt")
    tavolin_device_module(tavolin_${name} ${parent}/${name} LINKS tavolin_platform ${modules})
  endforeach()
endfunction()

function(tavolin_layer_of_target target folder)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "FILES")
  get_target_property(public ${target} INTERFACE_LINK_LIBRARIES)
  get_target_property(type ${target} TYPE)
  set(private "")
  if(NOT type STREQUAL "INTERFACE_LIBRARY")
    get_target_property(private ${target} LINK_LIBRARIES)
  endif()
  set(links "")
  foreach(link IN LISTS public private)
    if(link AND NOT link MATCHES "-NOTFOUND$")
      list(APPEND links ${link})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES links)
  _tavolin_record_layer(${target} "${folder}" "${arg_FILES}" ${links})
endfunction()

function(tavolin_wrapped_header header target)
  set_property(GLOBAL APPEND PROPERTY TAVOLIN_WRAPPED_HEADERS ${header})
  set_property(GLOBAL PROPERTY TAVOLIN_WRAPPED_${header}_LAYER ${target})
endfunction()

function(tavolin_layer_check)
  get_property(layers GLOBAL PROPERTY TAVOLIN_LAYERS)
  set(manifest "# Written by cmake/layers.cmake: the layers and what each may include.\n")
  string(APPEND manifest "set(TAVOLIN_LAYERS ${layers})\n")
  get_property(wrapped GLOBAL PROPERTY TAVOLIN_WRAPPED_HEADERS)
  string(APPEND manifest "set(TAVOLIN_WRAPPED_HEADERS ${wrapped})\n")
  foreach(header IN LISTS wrapped)
    get_property(owner GLOBAL PROPERTY TAVOLIN_WRAPPED_${header}_LAYER)
    string(APPEND manifest "set(TAVOLIN_WRAPPED_${header}_LAYER ${owner})\n")
  endforeach()
  string(APPEND manifest "set(TAVOLIN_INCLUDE_ROOTS \"${CMAKE_SOURCE_DIR}/src\" \"${CMAKE_SOURCE_DIR}/config\")\n")
  set(inputs "")
  foreach(layer IN LISTS layers)
    foreach(what FOLDER FILES ALLOWED)
      get_property(value GLOBAL PROPERTY TAVOLIN_LAYER_${layer}_${what})
      string(APPEND manifest "set(TAVOLIN_LAYER_${layer}_${what} \"${value}\")\n")
    endforeach()
    get_property(folder GLOBAL PROPERTY TAVOLIN_LAYER_${layer}_FOLDER)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS "${folder}/*.h" "${folder}/*.cpp" "${folder}/*.def")
    list(APPEND inputs ${found})
  endforeach()
  list(REMOVE_DUPLICATES inputs)
  set(manifest_file ${CMAKE_BINARY_DIR}/layers/manifest.cmake)
  file(CONFIGURE OUTPUT ${manifest_file} CONTENT "${manifest}")
  set(stamp ${CMAKE_BINARY_DIR}/layers/checked)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DMANIFEST=${manifest_file} -P ${CMAKE_SOURCE_DIR}/cmake/check_layers.cmake
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${manifest_file} ${inputs} ${CMAKE_SOURCE_DIR}/cmake/check_layers.cmake
    COMMENT "Checking that every include stays within its layer's graph"
    VERBATIM)
  add_custom_target(tavolin_layer_check ALL DEPENDS ${stamp})
  foreach(layer IN LISTS layers)
    get_target_property(type ${layer} TYPE)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      add_dependencies(${layer} tavolin_layer_check)
    endif()
  endforeach()
endfunction()

# Prints the graph (which layer links which) at configure time when asked:
# cmake -DTAVOLIN_PRINT_LAYERS=ON.
function(tavolin_print_layers)
  get_property(layers GLOBAL PROPERTY TAVOLIN_LAYERS)
  foreach(layer IN LISTS layers)
    get_property(links GLOBAL PROPERTY TAVOLIN_LAYER_${layer}_LINKS)
    string(REPLACE ";" ", " links "${links}")
    message(STATUS "layer ${layer} -> ${links}")
  endforeach()
endfunction()
