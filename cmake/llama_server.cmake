# llama.cpp's own llama-server for the local assistant, built once from the
# source scripts/install-deps.sh fetched into the user's cache, and kept in
# that cache under a key of the source and build script digests, so a build
# where it is already made does nothing. The target llama_server_runtime
# puts it into the program's runtime (the project root for a build run from
# the source tree), with the manifest the program checks before each start.
#
# Sets PV_LLAMA_SERVER (the program's path, empty without the source) and
# PARLOVANCE_LLAMA_SOURCE_DIR (the source tree).
file(STRINGS ${CMAKE_SOURCE_DIR}/cmake/llama_cpp_source.env _pv_llama_env REGEX "^LLAMA_CPP_[A-Z_]+=")
foreach(_line ${_pv_llama_env})
  string(REGEX MATCH "^([A-Z_]+)=(.*)$" _ ${_line})
  set(${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
endforeach()
string(SHA256 _pv_llama_key "${LLAMA_CPP_NPM_INTEGRITY}")
string(SUBSTRING ${_pv_llama_key} 0 16 _pv_llama_key)
if(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(_pv_llama_cache "$ENV{XDG_CACHE_HOME}")
else()
  set(_pv_llama_cache "$ENV{HOME}/.cache")
endif()
set(PARLOVANCE_LLAMA_SOURCE_DIR "${_pv_llama_cache}/parlovance/llama.cpp-${LLAMA_CPP_VERSION}-${_pv_llama_key}"
    CACHE PATH "llama.cpp source tree the build makes its llama-server from")
option(PARLOVANCE_LLAMA_SERVER_RUNTIME "Put the built llama-server into the program's runtime" ON)
set(_pv_llama_sums ${PARLOVANCE_LLAMA_SOURCE_DIR}/.parlovance-source.sha256)
set(PV_LLAMA_SERVER "")
if(EXISTS ${_pv_llama_sums})
  file(SHA256 ${_pv_llama_sums} _pv_llama_source_digest)
  file(SHA256 ${CMAKE_SOURCE_DIR}/scripts/build-llama-server.sh _pv_llama_script_digest)
  string(SHA256 _pv_llama_server_key "${_pv_llama_source_digest}${_pv_llama_script_digest}")
  string(SUBSTRING ${_pv_llama_server_key} 0 16 _pv_llama_server_key)
  set(_pv_llama_server_dir "${_pv_llama_cache}/parlovance/llama-server-${LLAMA_CPP_VERSION}-${_pv_llama_server_key}")
  set(PV_LLAMA_SERVER ${_pv_llama_server_dir}/llama-server)
  add_custom_command(OUTPUT ${PV_LLAMA_SERVER}
    COMMAND ${CMAKE_SOURCE_DIR}/scripts/build-llama-server.sh ${PARLOVANCE_LLAMA_SOURCE_DIR} ${_pv_llama_server_dir} 8
    DEPENDS ${CMAKE_SOURCE_DIR}/scripts/build-llama-server.sh
    COMMENT "Building llama.cpp's llama-server (once, into ${_pv_llama_server_dir})"
    USES_TERMINAL VERBATIM)
  add_custom_target(llama_server_program ALL DEPENDS ${PV_LLAMA_SERVER})
  if(PARLOVANCE_LLAMA_SERVER_RUNTIME)
    set(_pv_llama_manifest ${CMAKE_SOURCE_DIR}/runtime/llama-server/cpu/llama-server.manifest.json)
    add_custom_command(OUTPUT ${_pv_llama_manifest}
      COMMAND ${CMAKE_SOURCE_DIR}/scripts/package-llama-server.sh --server ${PV_LLAMA_SERVER} --into ${CMAKE_SOURCE_DIR}
      DEPENDS ${PV_LLAMA_SERVER} ${CMAKE_SOURCE_DIR}/scripts/package-llama-server.sh
      COMMENT "Putting llama-server into the program's runtime"
      VERBATIM)
    add_custom_target(llama_server_runtime ALL DEPENDS ${_pv_llama_manifest})
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_pv_llama_sums})
else()
  message(WARNING "No llama.cpp source in ${PARLOVANCE_LLAMA_SOURCE_DIR}: the build makes no llama-server "
                  "(scripts/install-deps.sh fetches it) and the local assistant needs one of your own")
endif()
