# What the build's model records share: the record read as one JSON object,
# and a file's size and SHA-256 as the program checks a download by them.
# A record the program could not use stops the configuration; each message
# starts with the record's label.
# The includer sets CMP0057 (if(IN_LIST)) before it includes this file.

# The JSON object in file, its surrounding blanks stripped, into out_var.
function(pv_read_json_record label file out_var)
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "${label}: no such file: ${file}")
  endif()
  file(READ "${file}" _record)
  string(STRIP "${_record}" _record)
  string(JSON _type ERROR_VARIABLE _error TYPE "${_record}")
  if(_error OR NOT _type STREQUAL "OBJECT")
    message(FATAL_ERROR "${label}: ${file} is not a JSON object")
  endif()
  set(${out_var} "${_record}" PARENT_SCOPE)
endfunction()

# The entry at where (a list of keys and indices) has a size in bytes, a
# whole positive JSON number no larger than any real model file (100 GB),
# and a SHA-256 of 64 hexadecimal digits, only lower-case ones when digits
# is LOWER.
function(pv_check_record_size_and_sha256 label record where name digits)
  string(JSON _size ERROR_VARIABLE _e1 GET "${record}" ${where} size)
  string(JSON _size_type ERROR_VARIABLE _e2 TYPE "${record}" ${where} size)
  if(_e1 OR _e2 OR NOT _size_type STREQUAL "NUMBER" OR NOT _size MATCHES "^[1-9][0-9]*$")
    message(FATAL_ERROR "${label}: ${name} needs its size in bytes")
  endif()
  # Compared as text: twelve digits without a leading zero sort as numbers,
  # and longer ones would overflow CMake's arithmetic.
  string(LENGTH "${_size}" _size_digits)
  if(_size_digits GREATER 12 OR (_size_digits EQUAL 12 AND _size STRGREATER "100000000000"))
    message(FATAL_ERROR "${label}: ${name} has a size no real file has (over 100 GB): ${_size}")
  endif()
  if(digits STREQUAL "LOWER")
    set(_allowed "0-9a-f")
    set(_words "lower-case hexadecimal digits")
  else()
    set(_allowed "0-9a-fA-F")
    set(_words "hexadecimal digits")
  endif()
  string(JSON _sha ERROR_VARIABLE _e3 GET "${record}" ${where} sha256)
  string(LENGTH "${_sha}" _sha_length)
  if(_e3 OR NOT _sha_length EQUAL 64 OR NOT _sha MATCHES "^[${_allowed}]+$")
    message(FATAL_ERROR "${label}: ${name} needs its SHA-256 as 64 ${_words}")
  endif()
endfunction()

# The key at where is one of known and not in the list seen_var names, to
# which it is added; it goes to out_var. unknown is the message otherwise.
function(pv_record_entry_key label record where known seen_var unknown out_var)
  string(JSON _key ERROR_VARIABLE _error GET "${record}" ${where})
  if(_error OR NOT _key IN_LIST known)
    message(FATAL_ERROR "${label}: ${unknown}")
  endif()
  set(_seen ${${seen_var}})
  if(_key IN_LIST _seen)
    message(FATAL_ERROR "${label}: ${_key} is listed twice")
  endif()
  list(APPEND _seen "${_key}")
  set(${seen_var} "${_seen}" PARENT_SCOPE)
  set(${out_var} "${_key}" PARENT_SCOPE)
endfunction()
