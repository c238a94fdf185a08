# Writes the stand-in recognition model the tests use in place of a model
# file of the user's own (a small file with fixed content, named as the
# list's "Large v3 q5" file) and the model list record that gives its size
# and digest, as a user writes it for their file. Sets
# PV_STAND_IN_MODEL_FILE and PV_STAND_IN_MODEL_LIST_FILE.
set(PV_STAND_IN_MODEL_FILE ${CMAKE_BINARY_DIR}/fakes/models/ggml-large-v3-q5_0.bin)
set(PV_STAND_IN_MODEL_LIST_FILE ${CMAKE_BINARY_DIR}/fakes/models/model-list.json)
string(REPEAT "parlovance stand-in recognition model\n" 100 _body)
file(WRITE ${PV_STAND_IN_MODEL_FILE} "${_body}")
file(SIZE ${PV_STAND_IN_MODEL_FILE} _size)
file(SHA256 ${PV_STAND_IN_MODEL_FILE} _sha256)
file(WRITE ${PV_STAND_IN_MODEL_LIST_FILE}
     "{\"files\":[{\"name\":\"ggml-large-v3-q5_0.bin\",\"size\":${_size},\"sha256\":\"${_sha256}\"}]}\n")

# A second stand-in (the list's "Base" file) and a record naming both, for
# a program whose user chooses between two installed models. Sets
# PV_SECOND_STAND_IN_MODEL_FILE and PV_TWO_STAND_INS_MODEL_LIST_FILE.
set(PV_SECOND_STAND_IN_MODEL_FILE ${CMAKE_BINARY_DIR}/fakes/models/two/ggml-base-q8_0.bin)
set(PV_TWO_STAND_INS_MODEL_LIST_FILE ${CMAKE_BINARY_DIR}/fakes/models/two/model-list.json)
string(REPEAT "parlovance second stand-in recognition model\n" 100 _body)
file(WRITE ${PV_SECOND_STAND_IN_MODEL_FILE} "${_body}")
file(SIZE ${PV_SECOND_STAND_IN_MODEL_FILE} _second_size)
file(SHA256 ${PV_SECOND_STAND_IN_MODEL_FILE} _second_sha256)
file(WRITE ${PV_TWO_STAND_INS_MODEL_LIST_FILE}
     "{\"files\":[{\"name\":\"ggml-large-v3-q5_0.bin\",\"size\":${_size},\"sha256\":\"${_sha256}\"},"
     "{\"name\":\"ggml-base-q8_0.bin\",\"size\":${_second_size},\"sha256\":\"${_second_sha256}\"}]}\n")
