# whisper.cpp's own recognition server, for the program's runtime package and
# the real-server test, built once from its pinned source (cmake/ggml_server.cmake).
#
# Sets PV_WHISPER_SERVER (the program's path, empty without the source) and
# the target whisper_server that makes it.
include(${CMAKE_CURRENT_LIST_DIR}/ggml_server.cmake)
pv_ggml_server(ENV ${CMAKE_SOURCE_DIR}/cmake/whisper_cpp_source.env PREFIX WHISPER_CPP PROJECT whisper.cpp
               PROGRAM whisper-server TARGET whisper_server
               SOURCE_DIR_VAR PARLOVANCE_WHISPER_SOURCE_DIR SERVER_VAR PV_WHISPER_SERVER
               DOC "whisper.cpp source tree the real-server test builds its server from"
               MISSING "the program gets no recognition server and the real-server test is left out "
                       "(scripts/install-deps.sh fetches it)")
