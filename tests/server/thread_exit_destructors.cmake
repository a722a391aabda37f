# No thread_local object of the program has a destructor: the C library
# allocates to record it the first time a thread touches the object, and
# ends the process when that finds no memory, where nothing can answer a
# shortage. The compiler records each through __cxa_thread_atexit.
#
#   cmake -DNM=<nm> -DPROGRAM=<zandor> -P thread_exit_destructors.cmake
if(NOT NM OR NOT PROGRAM)
  message(FATAL_ERROR "NM and PROGRAM must be set")
endif()
execute_process(COMMAND "${NM}" --undefined-only "${PROGRAM}" OUTPUT_VARIABLE symbols RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${PROGRAM}")
endif()
if(symbols MATCHES "__cxa_thread_atexit")
  message(FATAL_ERROR "a thread_local object of ${PROGRAM} has a destructor; keep a pointer in its place "
                      "(cutl::per_thread), or references on the thread's own stack (thread_copies)")
endif()
message(STATUS "no thread_local object of ${PROGRAM} has a destructor")
