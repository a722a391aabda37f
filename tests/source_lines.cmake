# For the checks of the sources (tests/*/*.cmake, run with cmake -P).

# The lines of the C and C++ files under `folder` that match `pattern`, as
# "\n  <path from SOURCE_DIR>: <line>" each, in `found`. Files named in
# ALLOWED are passed over; what matches UNLESS in a line is taken out before
# the line is matched again.
function(find_source_lines found folder pattern)
  cmake_parse_arguments(PARSE_ARGV 3 arg "" "UNLESS" "ALLOWED")
  file(GLOB_RECURSE files "${folder}/*")
  set(result "")
  foreach(file IN LISTS files)
    if(file IN_LIST arg_ALLOWED OR NOT file MATCHES "\\.(c|cc|cpp|cxx|h|hh|hpp|hxx|inl|ipp)$")
      continue()
    endif()
    file(STRINGS "${file}" lines REGEX "${pattern}")
    foreach(line IN LISTS lines)
      if(arg_UNLESS)
        string(REGEX REPLACE "${arg_UNLESS}" "" rest "${line}")
        if(NOT rest MATCHES "${pattern}")
          continue()
        endif()
      endif()
      file(RELATIVE_PATH shown "${SOURCE_DIR}" "${file}")
      string(STRIP "${line}" line)
      string(APPEND result "\n  ${shown}: ${line}")
    endforeach()
  endforeach()
  set(${found} "${result}" PARENT_SCOPE)
endfunction()
