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
include(${CMAKE_CURRENT_LIST_DIR}/record_checks.cmake)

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
  pv_check_record_size_and_sha256("assistant model record" "${record}" "${where}" "${label}" LOWER)
endfunction()

function(pv_read_assistant_model_record file out_var)
  pv_read_json_record("assistant model record" "${file}" _record)
  string(JSON _models_type ERROR_VARIABLE _error TYPE "${_record}" models)
  if(_error OR NOT _models_type STREQUAL "ARRAY")
    message(FATAL_ERROR "assistant model record: needs a list \"models\" (it may be empty)")
  endif()
  string(JSON _count LENGTH "${_record}" models)
  set(_seen "")
  if(_count GREATER 0)
    math(EXPR _last "${_count} - 1")
    foreach(_i RANGE ${_last})
      pv_record_entry_key("assistant model record" "${_record}" "models;${_i};id" "${PV_ASSISTANT_MODEL_IDS}" _seen
                          "model ${_i} is not an id of the catalogue (${PV_ASSISTANT_MODEL_IDS})" _id)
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
