# whisper.cpp's own recognition server, for the program's runtime package and
# the real-server test, built once from the source scripts/install-deps.sh
# fetched into the user's cache, and
# kept in that cache under a key of the source and build script digests, so
# a build where it is already made does nothing.
#
# Sets PV_WHISPER_SERVER (the program's path, empty without the source) and
# the target whisper_server that makes it.
file(STRINGS ${CMAKE_SOURCE_DIR}/cmake/whisper_cpp_source.env _pv_whisper_env REGEX "^WHISPER_CPP_[A-Z_]+=")
foreach(_line ${_pv_whisper_env})
  string(REGEX MATCH "^([A-Z_]+)=(.*)$" _ ${_line})
  set(${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
endforeach()
string(SHA256 _pv_whisper_key "${WHISPER_CPP_NPM_INTEGRITY}")
string(SUBSTRING ${_pv_whisper_key} 0 16 _pv_whisper_key)
if(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(_pv_cache_home "$ENV{XDG_CACHE_HOME}")
else()
  set(_pv_cache_home "$ENV{HOME}/.cache")
endif()
set(PARLOVANCE_WHISPER_SOURCE_DIR "${_pv_cache_home}/parlovance/whisper.cpp-${WHISPER_CPP_VERSION}-${_pv_whisper_key}"
    CACHE PATH "whisper.cpp source tree the real-server test builds its server from")
set(_pv_source_sums ${PARLOVANCE_WHISPER_SOURCE_DIR}/.parlovance-source.sha256)
set(PV_WHISPER_SERVER "")
if(EXISTS ${_pv_source_sums})
  file(SHA256 ${_pv_source_sums} _pv_source_digest)
  file(SHA256 ${CMAKE_SOURCE_DIR}/scripts/build-whisper-server.sh _pv_script_digest)
  string(SHA256 _pv_server_key "${_pv_source_digest}${_pv_script_digest}")
  string(SUBSTRING ${_pv_server_key} 0 16 _pv_server_key)
  set(_pv_server_dir "${_pv_cache_home}/parlovance/whisper-server-${WHISPER_CPP_VERSION}-${_pv_server_key}")
  set(PV_WHISPER_SERVER ${_pv_server_dir}/whisper-server)
  add_custom_command(OUTPUT ${PV_WHISPER_SERVER}
    COMMAND ${CMAKE_SOURCE_DIR}/scripts/build-whisper-server.sh ${PARLOVANCE_WHISPER_SOURCE_DIR} ${_pv_server_dir} 8
    DEPENDS ${CMAKE_SOURCE_DIR}/scripts/build-whisper-server.sh
    COMMENT "Building whisper.cpp's whisper-server (once, into ${_pv_server_dir})"
    USES_TERMINAL VERBATIM)
  add_custom_target(whisper_server ALL DEPENDS ${PV_WHISPER_SERVER})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_pv_source_sums})
else()
  message(WARNING "No whisper.cpp source in ${PARLOVANCE_WHISPER_SOURCE_DIR}: the program gets no "
                  "recognition server and the real-server test is left out (scripts/install-deps.sh fetches it)")
endif()
