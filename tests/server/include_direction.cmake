# The server core knows the handler and command interfaces and no handler
# class: no file under src/server includes a header of src/remoting, except
# the program's main, which hands the library's tables to the start-up.
#
#   cmake -DSOURCE_DIR=<repository> -P include_direction.cmake
cmake_minimum_required(VERSION 3.25)
if(NOT SOURCE_DIR)
  message(FATAL_ERROR "SOURCE_DIR is not set")
endif()
include("${CMAKE_CURRENT_LIST_DIR}/../source_lines.cmake")
find_source_lines(found "${SOURCE_DIR}/src/server" "^[ \t]*#[ \t]*include[ \t]*[<\"]remoting/"
                  ALLOWED "${SOURCE_DIR}/src/server/main.cpp")
if(found)
  message(FATAL_ERROR "src/server includes headers of src/remoting; hand what the server needs over at "
                      "start-up (src/server/main.cpp) or move the interface into src/server:${found}")
endif()
message(STATUS "src/server includes no header of src/remoting outside src/server/main.cpp")
