# predictions.parquet writing beside DuckDB (the columnar benchmark's DuckDB script).
velmora_bench(session_bench SOURCES session_bench.cpp DEPS velmora::vision_pipeline)
target_compile_definitions(session_bench PRIVATE
    VELMORA_INTEROP_DIR="${PROJECT_SOURCE_DIR}/tests/interop"
    VELMORA_DUCKDB_BENCH="${PROJECT_SOURCE_DIR}/bench/columnar/duckdb_bench.mjs")
