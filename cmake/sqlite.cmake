# SQLite from the pinned upstream amalgamation (see scripts/setup). Built
# thread-safe, and with hidden symbols so that another SQLite loaded into the
# same process (the web view brings its own) never binds to ours. Memory
# statistics are off: nothing reads them, and keeping them takes one global
# mutex on every allocation, which the LAN's pooled connections queue on.
if(NOT EXISTS "${SQLITE_SOURCE_DIR}/sqlite3.c")
  message(FATAL_ERROR "SQLite source not found in ${SQLITE_SOURCE_DIR}; run scripts/setup")
endif()
add_library(sqlite3_static STATIC "${SQLITE_SOURCE_DIR}/sqlite3.c")
target_include_directories(sqlite3_static SYSTEM PUBLIC "${SQLITE_SOURCE_DIR}")
target_compile_definitions(sqlite3_static PRIVATE SQLITE_THREADSAFE=1 SQLITE_DEFAULT_MEMSTATUS=0)
target_compile_options(sqlite3_static PRIVATE -fvisibility=hidden -w)
set_target_properties(sqlite3_static PROPERTIES C_VISIBILITY_PRESET hidden POSITION_INDEPENDENT_CODE ON)
target_link_libraries(sqlite3_static PUBLIC Threads::Threads ${CMAKE_DL_LIBS} m)
