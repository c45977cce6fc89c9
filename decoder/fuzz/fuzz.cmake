# The decoder configuration readers over arbitrary bytes, as JSON text and as YAML text. They are
# built from source here: their only dependencies are header-only nlohmann-json and C libyaml.
velmora_fuzz_target(decoder_config
    SOURCES
        decoder_config_fuzz.cpp
        ../src/read.cpp
        ../src/enums.cpp
        ../src/shape.cpp
        ../src/schema.cpp
        ../src/configs.cpp
        ../src/error.cpp
        ../src/json_text.cpp
        ../src/yaml_value.cpp
        ../src/config_reader.cpp
    DEPS yaml)
