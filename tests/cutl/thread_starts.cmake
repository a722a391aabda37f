# No thread of the program is started but through cutl::thread, which runs
# its body inside the loop that survives a throw (cutl/threads.hpp): a
# thread made at a start may first run once memory is short, and what leaves
# a thread ends the process. Only the facility names the other ways.
#
#   cmake -DSOURCE_DIR=<repository> -P thread_starts.cmake
cmake_minimum_required(VERSION 3.25)
if(NOT SOURCE_DIR)
  message(FATAL_ERROR "SOURCE_DIR is not set")
endif()
include("${CMAKE_CURRENT_LIST_DIR}/../source_lines.cmake")
# What starts a thread; std::thread's count of processors does not.
find_source_lines(found "${SOURCE_DIR}/src"
                  "(std::j?thread|boost::thread(_group)?|thread_pool|std::async|pthread_create)([^A-Za-z0-9_]|$)"
                  UNLESS "std::thread::hardware_concurrency"
                  ALLOWED "${SOURCE_DIR}/src/lib/cutl/include/cutl/threads.hpp" "${SOURCE_DIR}/src/lib/cutl/src/threads.cpp")
if(found)
  message(FATAL_ERROR "threads started other than through cutl::thread (cutl/threads.hpp):${found}")
endif()
message(STATUS "every thread of src is started through cutl::thread")
