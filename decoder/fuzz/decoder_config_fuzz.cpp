// Feeds arbitrary bytes to the decoder configuration readers: as JSON text (parsed, then read as a
// configuration) and as YAML text. Every input must give a configuration or an error, never a
// crash, a leak or unbounded work.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "velmora/decoder/config_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmora::decoder;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (auto value = parse_json_value(text)) {
        auto schema = parse_decoder_config(*value);
        if (!schema) {
            (void)schema.error().display();
        }
    }

    auto from_yaml = parse_decoder_config_yaml(text);
    if (!from_yaml) {
        (void)from_yaml.error().display();
    }
    return 0;
}
