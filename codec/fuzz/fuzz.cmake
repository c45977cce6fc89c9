# decode_image and probe_image over arbitrary bytes. The codec and the tensor library it writes
# into are built from source here; their outside dependencies are C libraries (libpng, libdl).
file(GLOB_RECURSE VELMORA_CODEC_FUZZ_SOURCES "${CMAKE_CURRENT_LIST_DIR}/../src/*.cpp")
file(GLOB VELMORA_TENSOR_FUZZ_SOURCES "${VELMORA_SOURCE_DIR}/tensor/src/*.cpp")
velmora_fuzz_target(codec_decode
    SOURCES
        codec_decode_fuzz.cpp
        ${VELMORA_CODEC_FUZZ_SOURCES}
        ${VELMORA_TENSOR_FUZZ_SOURCES}
    INCLUDES
        ../src
        ${VELMORA_SOURCE_DIR}/tensor/src
    DEPS png dl rt)
