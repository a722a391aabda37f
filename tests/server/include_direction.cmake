# The server core knows the handler and command interfaces and no handler
# class: no file under src/server includes a header of src/remoting, except
# the program's main, which hands the library's tables to the start-up.
#
#   cmake -DSOURCE_DIR=<repository> -P include_direction.cmake
if(NOT SOURCE_DIR)
  message(FATAL_ERROR "SOURCE_DIR is not set")
endif()
set(allowed "${SOURCE_DIR}/src/server/main.cpp")
file(GLOB_RECURSE files "${SOURCE_DIR}/src/server/*")
set(found "")
foreach(file IN LISTS files)
  if(file STREQUAL allowed OR NOT file MATCHES "\\.(c|cc|cpp|cxx|h|hh|hpp|hxx|inl|ipp)$")
    continue()
  endif()
  file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]remoting/")
  foreach(line IN LISTS lines)
    file(RELATIVE_PATH shown "${SOURCE_DIR}" "${file}")
    string(STRIP "${line}" line)
    string(APPEND found "\n  ${shown}: ${line}")
  endforeach()
endforeach()
if(found)
  message(FATAL_ERROR "src/server includes headers of src/remoting; hand what the server needs over at "
                      "start-up (src/server/main.cpp) or move the interface into src/server:${found}")
endif()
message(STATUS "src/server includes no header of src/remoting outside src/server/main.cpp")
