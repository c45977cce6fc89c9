# Fuzz targets of the columnar readers (included by fuzz/CMakeLists.txt). The flatbuffers schema is
# compiled here too; flatbuffers is used header-only and the codecs are C libraries.
find_program(COLUMNAR_FLATC flatc REQUIRED)
find_library(COLUMNAR_ZSTD zstd REQUIRED)
find_library(COLUMNAR_LZ4 lz4 REQUIRED)
find_library(COLUMNAR_SNAPPY snappy REQUIRED)
find_library(COLUMNAR_Z z REQUIRED)
set(columnar_dir ${CMAKE_CURRENT_LIST_DIR}/..)
set(columnar_fbs ${columnar_dir}/fbs/arrow_schema.fbs ${columnar_dir}/fbs/arrow_message.fbs
    ${columnar_dir}/fbs/arrow_file.fbs)
set(columnar_gen ${CMAKE_CURRENT_BINARY_DIR}/columnar_generated)
add_custom_command(OUTPUT ${columnar_gen}/arrow_schema_generated.h ${columnar_gen}/arrow_message_generated.h
                          ${columnar_gen}/arrow_file_generated.h
    COMMAND ${CMAKE_COMMAND} -E make_directory ${columnar_gen}
    COMMAND ${COLUMNAR_FLATC} --cpp --scoped-enums --no-warnings -o ${columnar_gen} ${columnar_fbs}
    DEPENDS ${columnar_fbs})
file(GLOB columnar_sources ${columnar_dir}/src/*.cpp)
set(columnar_generated ${columnar_gen}/arrow_schema_generated.h ${columnar_gen}/arrow_message_generated.h
    ${columnar_gen}/arrow_file_generated.h)
foreach(target parquet_read ipc_file_read ipc_stream_read)
    velmora_fuzz_target(${target}
        SOURCES ${target}_fuzz.cpp ${columnar_sources} ${columnar_generated}
        INCLUDES ${columnar_gen}
        DEPS ${COLUMNAR_ZSTD} ${COLUMNAR_LZ4} ${COLUMNAR_SNAPPY} ${COLUMNAR_Z})
endforeach()
