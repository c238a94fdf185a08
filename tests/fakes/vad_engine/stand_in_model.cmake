# Writes the stand-in voice activity model the tests use: a file of the real
# model's exact size (885098 bytes) with fixed content, and sets
# PV_STAND_IN_SILERO_VAD_MODEL and PV_STAND_IN_SILERO_VAD_SHA256.
set(PV_STAND_IN_SILERO_VAD_MODEL ${CMAKE_BINARY_DIR}/fakes/vad_server/ggml-silero-v6.2.0.bin)
set(_header "parlovance stand-in voice activity model\n")
string(LENGTH "${_header}" _header_len)
math(EXPR _pad "885098 - ${_header_len}")
math(EXPR _blocks "${_pad} / 64")
math(EXPR _rest "${_pad} % 64")
string(REPEAT "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ+\n" ${_blocks} _body)
string(SUBSTRING "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ+\n" 0 ${_rest} _tail)
file(WRITE ${PV_STAND_IN_SILERO_VAD_MODEL} "${_header}${_body}${_tail}")
file(SIZE ${PV_STAND_IN_SILERO_VAD_MODEL} _size)
if(NOT _size EQUAL 885098)
  message(FATAL_ERROR "stand-in voice activity model has ${_size} bytes")
endif()
file(SHA256 ${PV_STAND_IN_SILERO_VAD_MODEL} PV_STAND_IN_SILERO_VAD_SHA256)
