# llama.cpp's own llama-server for the local assistant, built once from its
# pinned source (cmake/ggml_server.cmake). The target llama_server_runtime
# puts it into the program's runtime beside the built program (the build
# writes nothing into the source tree), with the manifest the program checks
# before each start.
#
# Sets PV_LLAMA_SERVER (the program's path, empty without the source) and
# PARLOVANCE_LLAMA_SOURCE_DIR (the source tree).
include(${CMAKE_CURRENT_LIST_DIR}/ggml_server.cmake)
option(PARLOVANCE_LLAMA_SERVER_RUNTIME "Put the built llama-server into the program's runtime" ON)
pv_ggml_server(ENV ${CMAKE_SOURCE_DIR}/cmake/llama_cpp_source.env PREFIX LLAMA_CPP PROJECT llama.cpp
               PROGRAM llama-server TARGET llama_server_program
               SOURCE_DIR_VAR PARLOVANCE_LLAMA_SOURCE_DIR SERVER_VAR PV_LLAMA_SERVER
               DOC "llama.cpp source tree the build makes its llama-server from"
               MISSING "the build makes no llama-server (scripts/install-deps.sh fetches it) and the local "
                       "assistant needs one of your own")
if(PV_LLAMA_SERVER AND PARLOVANCE_LLAMA_SERVER_RUNTIME)
  set(_pv_llama_manifest ${CMAKE_BINARY_DIR}/runtime/llama-server/cpu/llama-server.manifest.json)
  add_custom_command(OUTPUT ${_pv_llama_manifest}
    COMMAND ${CMAKE_SOURCE_DIR}/scripts/package-llama-server.sh --server ${PV_LLAMA_SERVER} --into ${CMAKE_BINARY_DIR}
    DEPENDS ${PV_LLAMA_SERVER} ${CMAKE_SOURCE_DIR}/scripts/package-llama-server.sh
    COMMENT "Putting llama-server into the program's runtime"
    VERBATIM)
  add_custom_target(llama_server_runtime ALL DEPENDS ${_pv_llama_manifest})
endif()
