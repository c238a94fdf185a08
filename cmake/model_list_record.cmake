# Reads and checks the model list record given by PARLOVANCE_MODEL_LIST_FILE:
#   {"base_url": "https://...", "files": [{"name", "size", "sha256"}, ...]}
# A record the program could not use stops the configuration with the reason.
# Run as a script (cmake -DRECORD=<file> -P model_list_record.cmake) it only
# checks the record.

cmake_policy(SET CMP0057 NEW)  # if(IN_LIST), also when run as a script

# The file names of the built-in model list.
set(PV_MODEL_LIST_NAMES
    ggml-base-q8_0.bin ggml-small-q8_0.bin ggml-large-v3-turbo-q5_0.bin
    ggml-large-v3-turbo-q8_0.bin ggml-large-v3-q5_0.bin ggml-large-v3-turbo.bin)

function(pv_read_model_list_record file out_var)
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "model list record: no such file: ${file}")
  endif()
  file(READ "${file}" _record)
  string(STRIP "${_record}" _record)
  string(JSON _type ERROR_VARIABLE _error TYPE "${_record}")
  if(_error OR NOT _type STREQUAL "OBJECT")
    message(FATAL_ERROR "model list record: ${file} is not a JSON object")
  endif()
  string(JSON _base ERROR_VARIABLE _no_base GET "${_record}" base_url)
  if(NOT _no_base AND NOT _base MATCHES "^https://[^ ]+$")
    message(FATAL_ERROR "model list record: base_url must be an https address")
  endif()
  string(JSON _count ERROR_VARIABLE _error LENGTH "${_record}" files)
  if(_error OR _count EQUAL 0)
    message(FATAL_ERROR "model list record: no files")
  endif()
  math(EXPR _last "${_count} - 1")
  set(_seen "")
  foreach(_i RANGE ${_last})
    string(JSON _name ERROR_VARIABLE _e1 GET "${_record}" files ${_i} name)
    string(JSON _size ERROR_VARIABLE _e2 GET "${_record}" files ${_i} size)
    string(JSON _size_type ERROR_VARIABLE _e4 TYPE "${_record}" files ${_i} size)
    string(JSON _sha ERROR_VARIABLE _e3 GET "${_record}" files ${_i} sha256)
    if(_e1 OR NOT _name IN_LIST PV_MODEL_LIST_NAMES)
      message(FATAL_ERROR "model list record: file ${_i} is not a model of the list (${PV_MODEL_LIST_NAMES})")
    endif()
    if(_name IN_LIST _seen)
      message(FATAL_ERROR "model list record: ${_name} is listed twice")
    endif()
    list(APPEND _seen ${_name})
    if(_e2 OR _e4 OR NOT _size_type STREQUAL "NUMBER" OR NOT _size MATCHES "^[1-9][0-9]*$")
      message(FATAL_ERROR "model list record: ${_name} needs its size in bytes")
    endif()
    string(LENGTH "${_sha}" _sha_length)
    if(_e3 OR NOT _sha_length EQUAL 64 OR NOT _sha MATCHES "^[0-9a-fA-F]+$")
      message(FATAL_ERROR "model list record: ${_name} needs its SHA-256 as 64 hexadecimal digits")
    endif()
  endforeach()
  set(${out_var} "${_record}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE AND DEFINED RECORD)
  pv_read_model_list_record("${RECORD}" _checked)
  message(STATUS "model list record accepted")
endif()
