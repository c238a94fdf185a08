# A server program of a ggml project (whisper.cpp, llama.cpp), built once
# from the source scripts/install-deps.sh fetched into the user's cache, and
# kept in that cache under a key of the source and build script digests, so
# a build where it is already made does nothing.
#
#   pv_ggml_server(ENV <x_cpp_source.env> PREFIX <WHISPER_CPP> PROJECT <whisper.cpp>
#                  PROGRAM <whisper-server> TARGET <target> SOURCE_DIR_VAR <cache variable>
#                  SERVER_VAR <variable> DOC <source dir doc> MISSING <what a build without it lacks>...)
#
# Sets each <PREFIX>_* line of the env file, the cached source folder
# <SOURCE_DIR_VAR> and <SERVER_VAR> (the program's path, empty without the
# source) in the caller's scope, and adds <TARGET>, which makes the program.
#
#   pv_ggml_source_dir(ENV <x_cpp_source.env> PREFIX <WHISPER_CPP> PROJECT <whisper.cpp>
#                      SOURCE_DIR_VAR <cache variable> DOC <source dir doc>)
#
# Only the cached source folder (and the env file's lines): for what reads
# the source without building its server.
macro(pv_ggml_source_dir)
  cmake_parse_arguments(_g "" "ENV;PREFIX;PROJECT;SOURCE_DIR_VAR;DOC" "" ${ARGN})
  file(STRINGS ${_g_ENV} _env REGEX "^${_g_PREFIX}_[A-Z_]+=")
  foreach(_line ${_env})
    string(REGEX MATCH "^([A-Z_]+)=(.*)$" _ ${_line})
    set(${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
  endforeach()
  set(_version "${${_g_PREFIX}_VERSION}")
  string(SHA256 _key "${${_g_PREFIX}_NPM_INTEGRITY}")
  string(SUBSTRING ${_key} 0 16 _key)
  if(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
    set(_cache "$ENV{XDG_CACHE_HOME}/parlovance")
  else()
    set(_cache "$ENV{HOME}/.cache/parlovance")
  endif()
  set(${_g_SOURCE_DIR_VAR} "${_cache}/${_g_PROJECT}-${_version}-${_key}" CACHE PATH "${_g_DOC}")
endmacro()

# What a server's build depends on beyond its source and scripts: the
# release (its os-release record and Debian version) and the C and C++
# compilers the build scripts run (CC and CXX, else cc and c++), as
# <identity_var>; <release_var> is the release's short name for the folder
# (debian12, debian-forky-sid).
function(pv_build_identity identity_var release_var)
  set(_identity "")
  foreach(_file /etc/os-release /etc/debian_version)
    if(EXISTS ${_file})
      file(READ ${_file} _text)
      string(APPEND _identity "${_text}")
    endif()
  endforeach()
  foreach(_pair "CC;cc" "CXX;c++")
    list(GET _pair 0 _variable)
    list(GET _pair 1 _compiler)
    if(NOT "$ENV{${_variable}}" STREQUAL "")
      set(_compiler "$ENV{${_variable}}")
    endif()
    execute_process(COMMAND ${_compiler} --version OUTPUT_VARIABLE _text ERROR_QUIET)
    string(APPEND _identity "${_compiler}: ${_text}")
    # An upgraded compiler configures again, and so gets its own servers.
    find_program(_path ${_compiler} NO_CACHE)
    if(_path)
      file(REAL_PATH ${_path} _path)
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_path})
    endif()
    unset(_path)
  endforeach()
  set(_release "")
  if(EXISTS /etc/os-release)
    foreach(_field ID VERSION_ID)
      file(STRINGS /etc/os-release _line REGEX "^${_field}=")
      string(REGEX REPLACE "^[A-Z_]+=\"?([^\"]*)\"?$" "\\1" _value "${_line}")
      string(APPEND _release "${_value}")
    endforeach()
    if(NOT _release MATCHES "[0-9]" AND EXISTS /etc/debian_version)
      file(STRINGS /etc/debian_version _codename LIMIT_COUNT 1)
      string(APPEND _release "-${_codename}")
    endif()
  endif()
  string(REGEX REPLACE "[^A-Za-z0-9.]+" "-" _release "${_release}")
  if(_release STREQUAL "")
    set(_release "unknown")
  endif()
  set(${identity_var} "${_identity}" PARENT_SCOPE)
  set(${release_var} "${_release}" PARENT_SCOPE)
endfunction()

function(pv_ggml_server)
  cmake_parse_arguments(PARSE_ARGV 0 _s "" "ENV;PREFIX;PROJECT;PROGRAM;TARGET;SOURCE_DIR_VAR;SERVER_VAR;DOC"
                        "MISSING")
  string(JOIN "" _missing ${_s_MISSING})
  pv_ggml_source_dir(ENV ${_s_ENV} PREFIX ${_s_PREFIX} PROJECT ${_s_PROJECT} SOURCE_DIR_VAR ${_s_SOURCE_DIR_VAR}
                     DOC "${_s_DOC}")
  foreach(_line ${_env})
    string(REGEX MATCH "^([A-Z_]+)=(.*)$" _ ${_line})
    set(${CMAKE_MATCH_1} "${CMAKE_MATCH_2}" PARENT_SCOPE)
  endforeach()
  set(_source_dir "${${_s_SOURCE_DIR_VAR}}")
  set(_sums ${_source_dir}/.parlovance-source.sha256)
  set(${_s_SERVER_VAR} "" PARENT_SCOPE)
  if(NOT EXISTS ${_sums})
    message(WARNING "No ${_s_PROJECT} source in ${_source_dir}: ${_missing}")
    return()
  endif()
  set(_scripts ${CMAKE_SOURCE_DIR}/scripts/build-${_s_PROGRAM}.sh ${CMAKE_SOURCE_DIR}/scripts/build-ggml-server.sh
               ${CMAKE_SOURCE_DIR}/scripts/glslc-in-place.sh
               ${CMAKE_SOURCE_DIR}/scripts/build-flags.sh)
  file(GLOB _patches ${CMAKE_SOURCE_DIR}/scripts/patches/ggml-*.patch)
  list(SORT _patches)
  list(APPEND _scripts ${_patches})
  file(SHA256 ${_sums} _digests)
  foreach(_script ${_scripts})
    file(SHA256 ${_script} _digest)
    string(APPEND _digests "${_digest}")
  endforeach()
  # A build without Vulkan's headers and shader compiler (a release root)
  # makes a server without the Vulkan backend: another key, never shared.
  find_program(PV_GLSLC glslc)
  if(PV_GLSLC AND EXISTS /usr/include/vulkan/vulkan.hpp)
    string(APPEND _digests "vulkan")
  endif()
  # Built by this release's compiler against its libraries: a root of
  # another release sharing the cache builds its own.
  pv_build_identity(_identity _release)
  string(APPEND _digests "${_identity}")
  string(SHA256 _server_key "${_digests}")
  string(SUBSTRING ${_server_key} 0 16 _server_key)
  set(_server_dir "${_cache}/${_s_PROGRAM}-${_version}-${_release}-${_server_key}")
  set(_server ${_server_dir}/${_s_PROGRAM})
  add_custom_command(OUTPUT ${_server}
    COMMAND ${CMAKE_SOURCE_DIR}/scripts/build-${_s_PROGRAM}.sh ${_source_dir} ${_server_dir}
    DEPENDS ${_scripts}
    COMMENT "Building ${_s_PROJECT}'s ${_s_PROGRAM} (once, into ${_server_dir})"
    VERBATIM)
  add_custom_target(${_s_TARGET} ALL DEPENDS ${_server})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_sums})
  set(${_s_SERVER_VAR} ${_server} PARENT_SCOPE)
endfunction()
