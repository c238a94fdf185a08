# Reads and checks the model list record given by PARLOVANCE_MODEL_LIST_FILE:
#   {"base_url": "https://...", "files": [{"name", "size", "sha256"}, ...]}
# A record the program could not use stops the configuration with the reason.
# Run as a script (cmake -DRECORD=<file> -P model_list_record.cmake) it only
# checks the record.

cmake_policy(SET CMP0057 NEW)  # if(IN_LIST), also when run as a script
include(${CMAKE_CURRENT_LIST_DIR}/record_checks.cmake)

# The file names of the built-in model list.
set(PV_MODEL_LIST_NAMES
    ggml-base-q8_0.bin ggml-small-q8_0.bin ggml-large-v3-turbo-q5_0.bin
    ggml-large-v3-turbo-q8_0.bin ggml-large-v3-q5_0.bin ggml-large-v3-turbo.bin)

function(pv_read_model_list_record file out_var)
  set(_label "model list record")
  pv_read_json_record("${_label}" "${file}" _record)
  string(JSON _base ERROR_VARIABLE _no_base GET "${_record}" base_url)
  if(NOT _no_base AND NOT _base MATCHES "^https://[^ ]+$")
    message(FATAL_ERROR "${_label}: base_url must be an https address")
  endif()
  string(JSON _count ERROR_VARIABLE _error LENGTH "${_record}" files)
  if(_error OR _count EQUAL 0)
    message(FATAL_ERROR "${_label}: no files")
  endif()
  math(EXPR _last "${_count} - 1")
  set(_seen "")
  foreach(_i RANGE ${_last})
    pv_record_entry_key("${_label}" "${_record}" "files;${_i};name" "${PV_MODEL_LIST_NAMES}" _seen
                        "file ${_i} is not a model of the list (${PV_MODEL_LIST_NAMES})" _name)
    pv_check_record_size_and_sha256("${_label}" "${_record}" "files;${_i}" "${_name}" ANY)
  endforeach()
  set(${out_var} "${_record}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE AND DEFINED RECORD)
  pv_read_model_list_record("${RECORD}" _checked)
  message(STATUS "model list record accepted")
endif()
