# Reads and checks the assistant model record given by
# PARLOVANCE_ASSISTANT_MODEL_FILE: for each catalogue id the file its host
# publishes and the licence text that goes with it,
#   {"models": [{"id": "<catalogue id>",
#                "file": {"name", "url", "size", "sha256"},
#                "license": {"url", "size", "sha256"}}, ...]}
# "name" is the file's name on its host; addresses are https. A record the program could not use
# stops the configuration with the reason. Run as a script
# (cmake -DRECORD=<file> -P assistant_model_record.cmake) it only checks it.

cmake_policy(SET CMP0057 NEW)  # if(IN_LIST), also when run as a script

# The ids of the built-in assistant catalogue.
set(PV_ASSISTANT_MODEL_IDS qwen3.5-4b-q4_k_m qwen3.5-2b-q4_k_m qwen3.5-0.8b-q8_0 qwen3.5-9b-q4_k_m)

function(_pv_check_assistant_part record where label)
  string(JSON _type ERROR_VARIABLE _error TYPE "${record}" ${where})
  if(_error OR NOT _type STREQUAL "OBJECT")
    message(FATAL_ERROR "assistant model record: ${label} needs an object")
  endif()
  string(JSON _url ERROR_VARIABLE _e1 GET "${record}" ${where} url)
  if(_e1 OR NOT _url MATCHES "^https://[^ \"\\\\]+$")
    message(FATAL_ERROR "assistant model record: ${label} needs its https address as url")
  endif()
  string(JSON _size ERROR_VARIABLE _e2 GET "${record}" ${where} size)
  string(JSON _size_type ERROR_VARIABLE _e3 TYPE "${record}" ${where} size)
  if(_e2 OR _e3 OR NOT _size_type STREQUAL "NUMBER" OR NOT _size MATCHES "^[1-9][0-9]*$")
    message(FATAL_ERROR "assistant model record: ${label} needs its size in bytes")
  endif()
  string(JSON _sha ERROR_VARIABLE _e4 GET "${record}" ${where} sha256)
  string(LENGTH "${_sha}" _sha_length)
  if(_e4 OR NOT _sha_length EQUAL 64 OR NOT _sha MATCHES "^[0-9a-f]+$")
    message(FATAL_ERROR "assistant model record: ${label} needs its SHA-256 as 64 lower-case hexadecimal digits")
  endif()
endfunction()

function(pv_read_assistant_model_record file out_var)
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "assistant model record: no such file: ${file}")
  endif()
  file(READ "${file}" _record)
  string(STRIP "${_record}" _record)
  string(JSON _type ERROR_VARIABLE _error TYPE "${_record}")
  if(_error OR NOT _type STREQUAL "OBJECT")
    message(FATAL_ERROR "assistant model record: ${file} is not a JSON object")
  endif()
  string(JSON _models_type ERROR_VARIABLE _error TYPE "${_record}" models)
  if(_error OR NOT _models_type STREQUAL "ARRAY")
    message(FATAL_ERROR "assistant model record: needs a list \"models\" (it may be empty)")
  endif()
  string(JSON _count LENGTH "${_record}" models)
  set(_seen "")
  if(_count GREATER 0)
    math(EXPR _last "${_count} - 1")
    foreach(_i RANGE ${_last})
      string(JSON _id ERROR_VARIABLE _e1 GET "${_record}" models ${_i} id)
      if(_e1 OR NOT _id IN_LIST PV_ASSISTANT_MODEL_IDS)
        message(FATAL_ERROR "assistant model record: model ${_i} is not an id of the catalogue (${PV_ASSISTANT_MODEL_IDS})")
      endif()
      if(_id IN_LIST _seen)
        message(FATAL_ERROR "assistant model record: ${_id} is listed twice")
      endif()
      list(APPEND _seen ${_id})
      string(JSON _name ERROR_VARIABLE _e2 GET "${_record}" models ${_i} file name)
      if(_e2 OR NOT _name MATCHES "^[A-Za-z0-9][A-Za-z0-9._+-]*\\.gguf$")
        message(FATAL_ERROR "assistant model record: ${_id} needs the plain name of a .gguf file as file.name")
      endif()
      _pv_check_assistant_part("${_record}" "models;${_i};file" "${_id} file")
      _pv_check_assistant_part("${_record}" "models;${_i};license" "${_id} license")
    endforeach()
  endif()
  set(${out_var} "${_record}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE AND DEFINED RECORD)
  pv_read_assistant_model_record("${RECORD}" _checked)
  message(STATUS "assistant model record accepted")
endif()
