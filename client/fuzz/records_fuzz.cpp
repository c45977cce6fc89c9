// Replies of the service are outside input: the first byte picks a reply record, the rest is the
// reply text. Every read either gives the record or an error whose place lies inside the text.
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <string_view>

#include "velmora/client/api_read.hpp"
#include "velmora/client/api_records.hpp"
#include "velmora/client/api_samples.hpp"
#include "velmora/client/rpc.hpp"

namespace {

using namespace velmora::client;

void check(bool ok) {
    if (!ok) __builtin_trap();
}

template <class T>
void read_one(std::string_view text) {
    const auto got = from_json<T>(text);
    if (got) return;
    // A place, when there is one, is a line and column of the text.
    const auto& e = got.error();
    check(e.line == 0 || e.line <= 1 + static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n')));
    check(e.column <= text.size());
    check(!e.message.empty());
}

template <class T>
void read_reply(std::string_view text) {
    const auto got = RpcResponse<T>::from_json(text);
    if (!got) check(!got.error().message.empty() && got.error().line > 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 16) {
        case 0: read_reply<SamplesListResult>(text); break;
        case 1: read_one<SamplesListResult>(text); break;
        case 2: read_one<TrainingSession>(text); break;
        case 3: read_one<ValidationSession>(text); break;
        case 4: read_one<Job>(text); break;
        case 5: read_one<NewValidationSession>(text); break;
        case 6: read_one<std::vector<Label>>(text); break;
        case 7: read_one<ParameterMap>(text); break;
        case 8: read_one<Parameter>(text); break;
        case 9: read_one<Task>(text); break;
        case 10: read_one<std::vector<Project>>(text); break;
        case 11: read_one<std::vector<Experiment>>(text); break;
        case 12: read_one<std::vector<Artifact>>(text); break;
        case 13: read_reply<LoginResult>(text); break;
        case 14: read_reply<nlohmann::ordered_json>(text); break;
        default: read_one<SamplesCountResult>(text); break;
    }
    return 0;
}
