/*
 * Checks the client's JSON record readers against shared fixtures and exact error texts. `read_as`
 * and `read_envelope` wrap each record type or `RpcResponse` envelope in one shape: text goes in,
 * and either the record as `dump` writes it back or the error's display text comes out.
 * `readers()` maps each fixture kind to one of these wrappers. The fixture test compares every
 * reading with what `jq` makes of the same file, and `check_errors` runs lists of bad inputs
 * through the same table. The remaining tests call the library directly, covering parameter
 * variants, writing forms, name filtering, label indices and polygon rings.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "record_dump.hpp"
#include "velmora/client/api_read.hpp"

namespace velmora::client {
namespace {

namespace fs = std::filesystem;

using Json = nlohmann::json;

/// What a reader made of a text: the record as the test writer dumps it, or the error's text.
using Reading = std::expected<Json, std::string>;
using ReadFn = std::function<Reading(std::string_view)>;

// Turns the typed result of `from_json<T>` into a comparable JSON value, so one loop can treat
// every record type alike and compare by value rather than by type.
template <class T>
Reading read_as(std::string_view text) {
    auto got = from_json<T>(text);
    if (!got) return std::unexpected(got.error().display());
    return dump(*got);
}

// Same wrapper as `read_as`, but for the whole envelope read by `RpcResponse<T>::from_json`, so
// ids, the protocol field and the error object are checked along with the result.
template <class T>
Reading read_envelope(std::string_view text) {
    auto got = RpcResponse<T>::from_json(text);
    if (!got) return std::unexpected(got.error().display());
    return dump(*got);
}

/// Readers by fixture folder, and envelopes by the prefix of their file name.
const std::map<std::string, ReadFn>& readers() {
    // Built once on first use, as a function-local static. Plain keys name a fixture folder or a
    // single record; keys with the "rpc." prefix name envelopes, matched by the first dot-free
    // part of a file name in the RpcResponse folder. A kind missing here fails the fixture test
    // outright.
    static const std::map<std::string, ReadFn> table{
        {"LoginResult", read_as<LoginResult>},
        {"Task", read_as<Task>},
        {"Artifact", read_as<Artifact>},
        {"Experiment", read_as<Experiment>},
        {"Project", read_as<Project>},
        {"TrainingSession", read_as<TrainingSession>},
        {"ValidationSession", read_as<ValidationSession>},
        {"Params", read_as<Params>},
        {"NewValidationSession", read_as<NewValidationSession>},
        {"Job", read_as<Job>},
        {"SamplesCountResult", read_as<SamplesCountResult>},
        {"SamplesListResult", read_as<SamplesListResult>},
        {"Label", read_as<Label>},
        {"Box2d", read_as<Box2d>},
        {"Box3d", read_as<Box3d>},
        {"Parameter", read_as<Parameter>},
        {"ParameterMap", read_as<ParameterMap>},
        {"TaskID", read_as<TaskID>},
        {"Labels", read_as<std::vector<Label>>},
        {"Projects", read_as<std::vector<Project>>},
        {"rpc.LoginResult", read_envelope<LoginResult>},
        {"rpc.Projects", read_envelope<std::vector<Project>>},
        {"rpc.Experiments", read_envelope<std::vector<Experiment>>},
        {"rpc.Artifacts", read_envelope<std::vector<Artifact>>},
        {"rpc.String", read_envelope<std::string>},
        {"rpc.Task", read_envelope<Task>},
        {"rpc.Labels", read_envelope<std::vector<Label>>},
        {"rpc.Value", read_envelope<nlohmann::ordered_json>},
        {"rpc.SamplesCountResult", read_envelope<SamplesCountResult>},
        {"rpc.SamplesListResult", read_envelope<SamplesListResult>},
        {"rpc.NewValidationSession", read_envelope<NewValidationSession>},
        {"rpc.Job", read_envelope<Job>},
        {"rpc.ValidationSession", read_envelope<ValidationSession>},
        {"rpc.TrainingSession", read_envelope<TrainingSession>},
    };
    return table;
}

// Reads the whole file byte for byte; binary mode keeps line endings exactly as stored, so error
// positions and parsing see the file as written.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

/// Standard output of a shell command.
std::string run(const std::string& command) {
    // Collects the child's standard output only; when the pipe cannot be opened the result stays
    // empty, and callers treat empty output as failure.
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    // The output is read in fixed chunks until `fread` returns zero, so output of any length is
    // kept whole; the exit status from `pclose` is not looked at.
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    ::pclose(pipe);
    return out;
}

// Each folder under the fixture root names a kind, and each plain .json file inside it is an
// input. The reader's output must equal `jq`'s canonical form of the expected file, compared as
// JSON values so key order and spacing do not matter.
TEST(RecordFixtures, EachReadsToWhatJqSees) {
    // The fixture root is a compile-time definition given to this test, not a path found at run
    // time.
    const fs::path root = VELMORA_RECORD_FIXTURES;
    int checked = 0;
    for (const auto& folder : fs::directory_iterator(root)) {
        for (const auto& entry : fs::directory_iterator(folder.path())) {
            const fs::path path = entry.path();
            const std::string name = path.filename().string();
            // A companion like "a.expected.json" also has the extension ".json", so the name check
            // is needed to keep companions from being read as inputs themselves.
            if (path.extension() != ".json" || name.ends_with(".expected.json")) continue;
            SCOPED_TRACE(path.string());
            std::string kind = folder.path().filename().string();
            // Envelope fixtures share one folder, so the kind comes from the file name instead:
            // "LoginResult.ok.json" gives "rpc.LoginResult". Every such name has a dot, because
            // the extension check has passed.
            if (kind == "RpcResponse") kind = "rpc." + name.substr(0, name.find('.'));
            const auto reader = readers().find(kind);
            ASSERT_NE(reader, readers().end()) << "no reader for " << kind;

            // For "x.json" this looks for "x.expected.json". Without a companion, the input file
            // is its own reference, so the reader must read it back to the same JSON value.
            fs::path expected = path;
            expected.replace_extension(".expected.json");
            if (!fs::exists(expected)) expected = path;
            // `-S` sorts keys and `-c` prints one compact line, giving a reference that does not
            // depend on how the fixture was written.
            const std::string jq = run("jq -S -c . '" + expected.string() + "'");
            // Empty output means `jq` could not run, could not parse the file, or the pipe failed;
            // none of these can be told apart here.
            ASSERT_FALSE(jq.empty());

            const Reading got = reader->second(read_file(path));
            ASSERT_TRUE(got.has_value()) << got.error();
            // On a mismatch the reader's own dump is printed, so it can be compared by eye with
            // the `jq` line.
            EXPECT_EQ(*got, Json::parse(jq)) << "read: " << got->dump();
            ++checked;
        }
    }
    // A floor on the number of files checked, so an empty or misplaced fixture root cannot pass
    // with nothing checked.
    EXPECT_GE(checked, 60);
}

// One bad input: the `readers()` key to read it with, the text, and the exact display message
// expected, position included.
struct ErrorCase {
    const char* reader;
    std::string text;
    const char* message;
};

// Every case must fail, and its message must match character for character. An unknown reader or
// an unexpected success stops the run at that case; the trace shows the reader and the input.
void check_errors(const std::vector<ErrorCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.reader) + ": " + c.text);
        const auto reader = readers().find(c.reader);
        ASSERT_NE(reader, readers().end());
        const Reading got = reader->second(c.text);
        ASSERT_FALSE(got.has_value()) << "read as " << got->dump();
        EXPECT_EQ(got.error(), c.message);
    }
}

// A valid task, reused as the nested docker task in session cases, so the failures those cases
// expect come from other fields.
const std::string kTask =
    R"({"id":42,"name":"t","type":"v","status":"s","instance_type":"i","date":"2024-05-01T10:20:30Z"})";

// Positions count columns from 1 at the last character consumed. In `{"id":0` the `0` is character
// 7, hence "column 7" for a numeric id; empty input reports column 0. The expectations require
// string ids and a string "jsonrpc", reject duplicate keys, take the array form only with exactly
// four elements, and hold error codes to i32.
TEST(RecordErrors, EnvelopeCases) {
    check_errors({
        {"rpc.LoginResult", "", "EOF while parsing a value at line 1 column 0"},
        {"rpc.LoginResult", "<html><body>502</body></html>", "expected value at line 1 column 1"},
        {"rpc.LoginResult", R"({"id":0,"jsonrpc":"2.0","result":{"token":"t"}})",
         "invalid type: integer `0`, expected a string at line 1 column 7"},
        {"rpc.LoginResult", R"({"id":"0","result":{"token":"t"}})", "missing field `jsonrpc` at line 1 column 33"},
        {"rpc.LoginResult", R"({"result":null})", "missing field `id` at line 1 column 15"},
        {"rpc.LoginResult", R"({"id":"0","jsonrpc":"2.0","result":null,"result":{"token":"t"}})",
         "duplicate field `result` at line 1 column 48"},
        {"rpc.LoginResult", R"({"id":"0","jsonrpc":"2.0","id":"1"})", "duplicate field `id` at line 1 column 30"},
        {"rpc.LoginResult", R"({"id":"0","jsonrpc":2})", "invalid type: integer `2`, expected a string at line 1 column 21"},
        {"rpc.LoginResult", R"("ok")", "invalid type: string \"ok\", expected struct RpcResponse at line 1 column 4"},
        {"rpc.LoginResult", R"(null)", "invalid type: null, expected struct RpcResponse at line 1 column 4"},
        {"rpc.LoginResult", R"(["0","2.0"])",
         "invalid length 2, expected struct RpcResponse with 4 elements at line 1 column 11"},
        {"rpc.LoginResult", R"(["0","2.0",null,null,5])", "trailing characters at line 1 column 22"},
        {"rpc.LoginResult", "{\"id\":\"0\",\"jsonrpc\":\"2.0\"}\n{}", "trailing characters at line 2 column 1"},
        {"rpc.LoginResult", R"({"id":"0","jsonrpc":"2.0","error":{"code":4294967296,"message":"m"}})",
         "invalid value: integer `4294967296`, expected i32 at line 1 column 52"},
        {"rpc.LoginResult", R"({"id":"0","jsonrpc":"2.0","error":{"code":1.5,"message":"m"}})",
         "invalid type: floating point `1.5`, expected i32 at line 1 column 45"},
        {"rpc.LoginResult", R"({"id":"0","jsonrpc":"2.0","error":{"message":"m"}})",
         "missing field `code` at line 1 column 49"},
        {"rpc.LoginResult", R"({"id":"0","jsonrpc":"2.0","error":{"code":1}})",
         "missing field `message` at line 1 column 44"},
        {"rpc.LoginResult", R"({"id":"0","jsonrpc":"2.0","error":7})",
         "invalid type: integer `7`, expected struct RpcError at line 1 column 35"},
        {"rpc.LoginResult", R"({"id":"0","jsonrpc":"2.0","error":[1]})",
         "invalid length 1, expected struct RpcError with 2 elements at line 1 column 37"},
        {"rpc.LoginResult", R"({"id":"0","jsonrpc":"2.0","result":true})",
         "invalid type: boolean `true`, expected struct LoginResult at line 1 column 39"},
        {"rpc.String", R"({"id":"0","jsonrpc":"2.0","result":{}})",
         "invalid type: map, expected a string at line 1 column 35"},
        {"rpc.LoginResult", R"({"id":"0","jsonrpc":"2.0","result":{"token":"t"})", "EOF while parsing an object at line 1 column 48"},
        {"rpc.LoginResult", R"({"id":"0" "jsonrpc":"2.0"})", "expected `,` or `}` at line 1 column 11"},
        {"rpc.LoginResult", R"({"id":"0",})", "trailing comma at line 1 column 11"},
        {"rpc.LoginResult", R"({"id":"0","x":[1,]})", "trailing comma at line 1 column 18"},
        {"rpc.LoginResult", R"({id:"0"})", "key must be a string at line 1 column 2"},
        {"rpc.LoginResult", R"({"id"})", "expected `:` at line 1 column 6"},
        {"rpc.LoginResult", R"({"id":"0)", "EOF while parsing a string at line 1 column 8"},
        {"rpc.LoginResult", R"({"id":"\x"})", "invalid escape at line 1 column 9"},
        {"rpc.LoginResult", R"({"id":"0","x":01})", "invalid number at line 1 column 16"},
        {"rpc.LoginResult", R"({"id":"0","x":[1,2)", "EOF while parsing a list at line 1 column 18"},
        {"rpc.LoginResult", R"({"id":"0","x":[1 2]})", "expected `,` or `]` at line 1 column 18"},
    });
}

TEST(RecordErrors, NestingLimit) {
    // Gives n opening then n closing brackets; nested(2) is "[[]]".
    const auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    // The envelope is the first level: 126 more fit, the 128th level fails at its bracket.
    const std::string fits = R"({"id":"0","jsonrpc":"2.0","x":)" + nested(126) + "}";
    EXPECT_TRUE(RpcResponse<LoginResult>::from_json(fits).has_value());
    const std::string deep = R"({"id":"0","jsonrpc":"2.0","x":)" + nested(127) + "}";
    const auto got = RpcResponse<LoginResult>::from_json(deep);
    ASSERT_FALSE(got.has_value());
    // The prefix before the brackets is 30 characters long, so the 127 brackets take columns 31 to
    // 157. The last of them opens the 128th level and is where the limit trips.
    EXPECT_EQ(got.error().display(), "recursion limit exceeded at line 1 column 157");
}

// The expectations show that field names are case-sensitive ("Token" does not fill `token`) and
// that the first failure in reading order wins. A null `token` fails at column 13 before the
// duplicate is ever seen. Unsigned ids reject negatives and floats, strings are never read as
// numbers, and dates must be full RFC 3339 text with an offset.
TEST(RecordErrors, RecordFamilyCases) {
    check_errors({
        {"LoginResult", R"({"token":"a","token":"b"})", "duplicate field `token` at line 1 column 20"},
        {"LoginResult", R"({"token":null,"token":"b"})", "invalid type: null, expected a string at line 1 column 13"},
        {"LoginResult", R"({})", "missing field `token` at line 1 column 2"},
        {"LoginResult", "{\n  \"Token\": \"a\"\n}", "missing field `token` at line 3 column 1"},
        {"Project", R"({"ID":3,"name":"p","description":""})", "missing field `id` at line 1 column 36"},
        {"Project", R"([1,"a"])", "invalid length 2, expected struct Project with 3 elements at line 1 column 7"},
        {"Project", R"([1,"a","b","c"])", "trailing characters at line 1 column 12"},
        {"Project", R"([1,"a","b",])", "trailing comma at line 1 column 12"},
        {"Projects", R"(null)", "invalid type: null, expected a sequence at line 1 column 4"},
        {"Projects", R"({"id":1})", "invalid type: map, expected a sequence at line 1 column 0"},
        {"Experiment", R"({"id":-1,"project_id":3,"name":"e","description":""})",
         "invalid value: integer `-1`, expected u64 at line 1 column 8"},
        {"Experiment", R"({"id":1.0,"project_id":3,"name":"e","description":""})",
         "invalid type: floating point `1.0`, expected u64 at line 1 column 9"},
        {"Experiment", R"({"id":"7","project_id":3,"name":"e","description":""})",
         "invalid type: string \"7\", expected u64 at line 1 column 9"},
        {"Experiment", R"({"id":1,"description":""})", "missing field `project_id` at line 1 column 25"},
        {"Experiment", R"("e")", "invalid type: string \"e\", expected struct Experiment at line 1 column 3"},
        {"Task", R"([42,"t","v","s",null,"i"])", "invalid length 6, expected struct Task with 7 elements at line 1 column 25"},
        {"Task", R"({"id":42,"name":"t","type":"v","status":"s","instance_type":"i","date":"2024-05-01T10:20:30"})",
         "premature end of input at line 1 column 92"},
        {"Task", R"({"id":42,"name":"t","type":"v","status":"s","instance_type":"i","date":"2024-05-01 10:20:30Z x"})",
         "trailing input at line 1 column 95"},
        {"Task", R"({"id":42,"name":"t","type":"v","status":"s","instance_type":"i","date":"2024-13-01T10:20:30Z"})",
         "input is out of range at line 1 column 93"},
        {"Task", R"({"id":42,"name":"t","type":"v","status":"s","instance_type":"i","date":"2024/05/01T10:20:30Z"})",
         "input contains invalid characters at line 1 column 93"},
        {"Task", R"({"id":42,"name":"t","type":"v","status":"s","instance_type":"i","date":1714558830})",
         "invalid type: integer `1714558830`, expected an RFC 3339 formatted date and time string at line 1 column 81"},
        {"TrainingSession",
         R"({"id":31,"trainer_id":17,"model":"m","name":"n","description":"","params":{"model_params":{}},"docker_task":)" +
             kTask + "}",
         "missing field `dataset_params` at line 1 column 93"},
        {"TrainingSession",
         R"({"id":31,"trainer_id":17,"model":"m","name":"n","description":"","params":{"model_params":null,)"
         R"("dataset_params":[1,2,"t","v"]},"docker_task":)" +
             kTask + "}",
         "invalid type: null, expected a map at line 1 column 94"},
        {"TrainingSession",
         R"({"id":31,"trainer_id":17,"name":"n","description":"","params":{"model_params":{},)"
         R"("dataset_params":[1,2,"t","v"]},"docker_task":)" +
             kTask + "}",
         "missing field `model` at line 1 column 222"},
        {"TrainingSession",
         R"({"id":31,"trainer_id":17,"model":"m","name":"n","description":"","params":{"model_params":{},)"
         R"("dataset_params":{"dataset_id":1,"annotation_set_id":2,"val_group_name":"v"}},"docker_task":null})",
         "missing field `train_group_name` at line 1 column 169"},
        {"TrainingSession",
         R"({"id":31,"trainer_id":17,"model":"m","name":"n","description":"","params":{"model_params":{},)"
         R"("dataset_params":[1,2,"t","v"]},"docker_task":null})",
         "invalid type: null, expected struct Task at line 1 column 143"},
        {"ValidationSession", R"({"id":1,"description":"","dataset_id":2,"experiment_id":3,"training_session_id":4,)"
                              R"("params":[{},{"model":"m"}],"docker_task":)" + kTask + "}",
         "missing field `gt_annotation_set_id` at line 1 column 219"},
        {"ValidationSession", R"({"id":1})", "missing field `description` at line 1 column 8"},
        {"Params", R"({"model_params":{}})", "missing field `validate_params` at line 1 column 19"},
        {"Params", R"({"model_params":{"validation":{"a":null}},"validate_params":{"model":"m"}})",
         "data did not match any variant of untagged enum Parameter at line 1 column 40"},
        {"Params", R"({"model_params":{"validation":[]},"validate_params":{"model":"m"}})",
         "invalid type: sequence, expected a map at line 1 column 30"},
        {"Job", R"({"task_id":42,"code":null})", "invalid type: null, expected a string at line 1 column 25"},
        {"Job", R"({})", "missing field `task_id` at line 1 column 2"},
        {"Job", R"(["a","b"])", "invalid length 6, expected struct Job with 7 elements at line 1 column 9"},
        {"Job", R"({"task_id":9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 30"},
        {"Job", R"({"task_id":1e3})", "invalid type: floating point `1000.0`, expected i64 at line 1 column 14"},
        {"Job", R"({"task_id":"42"})", "invalid type: string \"42\", expected i64 at line 1 column 15"},
        {"NewValidationSession", R"({"val_session_id":5})", "missing field `id` at line 1 column 20"},
        {"NewValidationSession", R"([])",
         "invalid length 0, expected struct NewValidationSession with 2 elements at line 1 column 2"},
        {"NewValidationSession", R"({"id":5,"val_session_id":-5})",
         "invalid value: integer `-5`, expected u64 at line 1 column 27"},
    });
}

// Sample fields are held to their declared widths: `frame_number` is i32, so 4294967295 fails, and
// `width` and label indices are u32, so -1 fails. Either order of `group` and `group_name` reports
// a duplicate `group`, so both keys land in one field.
TEST(RecordErrors, SampleCases) {
    check_errors({
        {"SamplesCountResult", R"({"total":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 11"},
        {"SamplesCountResult", R"({"total":1.0})", "invalid type: floating point `1.0`, expected u64 at line 1 column 12"},
        {"SamplesCountResult", R"({"count":5})", "missing field `total` at line 1 column 11"},
        {"SamplesCountResult", R"([])", "invalid length 0, expected struct SamplesCountResult with 1 element at line 1 column 2"},
        {"SamplesListResult", R"({"continue_token":"p2"})", "missing field `samples` at line 1 column 23"},
        {"SamplesListResult", R"({"samples":null})", "invalid type: null, expected a sequence at line 1 column 15"},
        {"SamplesListResult", R"([[]])", "invalid length 1, expected struct SamplesListResult with 2 elements at line 1 column 4"},
        {"SamplesListResult", R"({"samples":[5]})", "invalid type: integer `5`, expected struct SampleRaw at line 1 column 13"},
        {"SamplesListResult", R"({"samples":[[1,"g"]]})",
         "invalid length 2, expected struct SampleRaw with 18 elements at line 1 column 19"},
        {"SamplesListResult", R"({"samples":[{"group":"a","group_name":"b"}]})",
         "duplicate field `group` at line 1 column 37"},
        {"SamplesListResult", R"({"samples":[{"group_name":"a","group":"b"}]})",
         "duplicate field `group` at line 1 column 37"},
        {"SamplesListResult", R"({"samples":[{"frame_number":4294967295}]})",
         "invalid value: integer `4294967295`, expected i32 at line 1 column 38"},
        {"SamplesListResult", R"({"samples":[{"width":-1}]})", "invalid value: integer `-1`, expected u32 at line 1 column 23"},
        {"SamplesListResult", R"({"samples":[{"image_name":5}]})",
         "invalid type: integer `5`, expected a string at line 1 column 27"},
        {"SamplesListResult", R"({"samples":[{"neg_label_indices":[1,-2]}]})",
         "invalid value: integer `-2`, expected u32 at line 1 column 38"},
        {"SamplesListResult", R"({"samples":[{"date":"2024-05-01"}]})", "premature end of input at line 1 column 32"},
        // Any failure inside the annotations is one failure of the untagged value, placed where the sample ends.
        {"SamplesListResult", R"({"samples":[{"annotations":[{"iscrowd":1}]}]})",
         "data did not match any variant of untagged enum AnnotationsFormat at line 1 column 43"},
        {"SamplesListResult", R"({"samples":[{"annotations":{"bbox":[],"other":5}},{}]})",
         "data did not match any variant of untagged enum AnnotationsFormat at line 1 column 49"},
        {"SamplesListResult", R"({"samples":[{"annotations":[{"frame_number":-1}]}]})",
         "data did not match any variant of untagged enum AnnotationsFormat at line 1 column 49"},
        {"SamplesListResult", R"({"samples":[{"annotations":[{"label_name":"a","label_name":"b"}]}]})",
         "data did not match any variant of untagged enum AnnotationsFormat at line 1 column 65"},
        {"SamplesListResult", R"({"samples":[{"annotations":"none","id":1}]})",
         "data did not match any variant of untagged enum AnnotationsFormat at line 1 column 33"},
        {"SamplesListResult", R"({"samples":[{"annotations":[{"box2d":[1,2,3]}]}]})",
         "data did not match any variant of untagged enum AnnotationsFormat at line 1 column 47"},
        // A syntax failure inside the annotations stands as it is.
        {"SamplesListResult", R"({"samples":[{"annotations":[{"iscrowd":1},{"x" 1}]}]})",
         "expected `:` at line 1 column 48"},
        {"Label", R"([1,2,3])", "invalid length 3, expected struct Label with 5 elements at line 1 column 7"},
        {"Label", R"({"id":1,"index":0})", "missing field `name` at line 1 column 18"},
        {"Labels", R"([{"id":1,"index":0,"name":"a"},{"index":0,"name":"b"}])", "missing field `id` at line 1 column 53"},
        {"Box2d", R"({"x":1,"y":2})", "missing field `h` at line 1 column 13"},
        {"Box2d", R"({"x":1,"y":2,"h":3})", "missing field `w` at line 1 column 19"},
        {"Box2d", R"([1,2,3])", "invalid length 3, expected struct Box2d with 4 elements at line 1 column 7"},
        {"Box2d", R"({"x":"1","y":2,"w":3,"h":4})", "invalid type: string \"1\", expected f32 at line 1 column 8"},
        {"Box3d", R"({"x":1,"y":2,"z":3,"w":4,"h":5})", "missing field `l` at line 1 column 31"},
        {"Box3d", R"([1,2,3,4,5])", "invalid length 5, expected struct Box3d with 6 elements at line 1 column 11"},
    });
}

// A bare `Parameter` that matches no variant gives a message with no position. The same failure
// inside a map gives one, placed after the value that failed, while a syntax error keeps its own
// position.
TEST(RecordErrors, ParameterCases) {
    check_errors({
        {"Parameter", "null", "data did not match any variant of untagged enum Parameter"},
        {"Parameter", "[1,null]", "data did not match any variant of untagged enum Parameter"},
        {"Parameter", "[1,null,]", "trailing comma at line 1 column 9"},
        {"ParameterMap", R"({"a":[1,{"b":null}],"c":2})",
         "data did not match any variant of untagged enum Parameter at line 1 column 19"},
        {"ParameterMap", R"({"a":null})", "data did not match any variant of untagged enum Parameter at line 1 column 10"},
        {"ParameterMap", R"([])", "invalid type: sequence, expected a map at line 1 column 0"},
        {"TaskID", "1.5", "invalid type: floating point `1.5`, expected i64 at line 1 column 3"},
    });
}

// Samples keep their input order rather than being sorted by id, and a null `continue_token`, like
// an absent `timing`, reads as an empty optional.
TEST(Records, SamplePageKeepsOrderAndFailsWhole) {
    const auto page = from_json<SamplesListResult>(
        R"({"samples":[{"id":3},{"id":1},{"id":2}],"continue_token":null})");
    ASSERT_TRUE(page.has_value());
    ASSERT_EQ(page->samples.size(), 3u);
    EXPECT_EQ(page->samples[0].id, 3u);
    EXPECT_EQ(page->samples[2].id, 2u);
    EXPECT_FALSE(page->continue_token.has_value());
    EXPECT_FALSE(page->samples[0].timing.has_value());
}

// Integers that fit i64 are Integer, down to its minimum. 9223372036854775808, one past the i64
// maximum, and the u64 maximum both become Real, as do "3.0" and "1e3", even though their values
// are whole numbers.
TEST(Records, ParameterVariantsByForm) {
    struct Case {
        const char* text;
        std::size_t variant;  // Integer, Real, Boolean, String, Array, Object
    };
    const Case cases[] = {
        {"3", 0}, {"-3", 0}, {"-9223372036854775808", 0}, {"3.0", 1}, {"1e3", 1}, {"18446744073709551615", 1},
        {"9223372036854775808", 1}, {"true", 2}, {"\"3\"", 3}, {"[1,\"a\",[true]]", 4}, {"{\"a\":1}", 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto got = from_json<Parameter>(c.text);
        ASSERT_TRUE(got.has_value()) << got.error().display();
        EXPECT_EQ(got->value.index(), c.variant);
    }
    const auto big = from_json<Parameter>("18446744073709551615");
    // The u64 maximum is kept as the nearest double, not rejected or cut down to a smaller value.
    EXPECT_EQ(std::get<double>(big->value), 18446744073709551615.0);
    // Unlike record fields, duplicate keys in a parameter object are accepted, and the later value
    // wins: "a" ends up as 2.
    const auto twice = from_json<Parameter>(R"({"a":1,"a":2})");
    ASSERT_TRUE(twice.has_value());
    EXPECT_EQ(std::get<ParameterMap>(twice->value).at("a"), Parameter(std::int64_t{2}));
}

// Reals are written with a decimal point or an exponent (2.0, 1e300), so they read back as Real
// rather than Integer. NaN is written as null. The debug form names the variant around its value.
TEST(Records, ParameterWritingAndDebugForms) {
    struct Case {
        Parameter value;
        const char* json;
        const char* debug;
    };
    const Case cases[] = {
        {Parameter(2.0), "2.0", "Real(2.0)"},
        {Parameter(0.1), "0.1", "Real(0.1)"},
        {Parameter(0.5), "0.5", "Real(0.5)"},
        {Parameter(1e300), "1e300", "Real(1e300)"},
        {Parameter(1.5e-7), "1.5e-7", "Real(1.5e-7)"},
        {Parameter(123456.0), "123456.0", "Real(123456.0)"},
        {Parameter(std::nan("")), "null", "Real(NaN)"},
        {Parameter(std::int64_t{-7}), "-7", "Integer(-7)"},
        {Parameter(std::int64_t{5}), "5", "Integer(5)"},
        {Parameter(true), "true", "Boolean(true)"},
        {Parameter("a\"b"), R"("a\"b")", R"(String("a\"b"))"},
        {Parameter(Parameter::Array{Parameter(std::int64_t{1}), Parameter(std::int64_t{2})}), "[1,2]",
         "Array([Integer(1), Integer(2)])"},
        {Parameter(ParameterMap{{"k", Parameter(std::int64_t{1})}}), R"({"k":1})", R"(Object({"k": Integer(1)}))"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        std::string out;
        append_json(out, c.value);
        EXPECT_EQ(out, c.json);
        EXPECT_EQ(debug(c.value), c.debug);
    }
    // The second argument selects the multi-line debug form: the value is indented four spaces and
    // followed by a trailing comma.
    EXPECT_EQ(debug(Parameter(std::int64_t{5}), true), "Integer(\n    5,\n)");
    // Going through the generic JSON value, an infinite Real also becomes null.
    const auto generic = to_json_value(ParameterMap{{"r", Parameter(std::numeric_limits<double>::infinity())}});
    EXPECT_TRUE(generic["r"].is_null());
}

// The expectations show matching that ignores case. Names without the query are dropped, and a
// name equal to the query in its exact case comes before one equal only up to case. An empty query
// keeps every name, in the order Road, road, Field, Roadside, Crossroads.
TEST(Records, FilterByName) {
    const auto projects = [](std::initializer_list<const char*> names) {
        std::vector<Project> out;
        for (const char* n : names) out.push_back(Project{0, n, ""});
        return out;
    };
    const auto names = [](const std::vector<Project>& items) {
        std::vector<std::string> out;
        for (const auto& p : items) out.push_back(p.name);
        return out;
    };
    const auto list = projects({"Road", "road", "Roadside", "Crossroads", "Field"});
    using V = std::vector<std::string>;
    EXPECT_EQ(names(filter_by_name(list, "road")), (V{"road", "Road", "Roadside", "Crossroads"}));
    EXPECT_EQ(names(filter_by_name(list, "Road")), (V{"Road", "road", "Roadside", "Crossroads"}));
    EXPECT_EQ(names(filter_by_name(list, "")), (V{"Road", "road", "Field", "Roadside", "Crossroads"}));
    // "straße" does not match "STRASSE", so case is compared letter by letter, with no expansion
    // of ß; the accented À in the next line does match its lowercase form.
    EXPECT_EQ(names(filter_by_name(projects({"STRASSE", "Straße"}), "straße")), (V{"Straße"}));
    EXPECT_EQ(names(filter_by_name(projects({"ÀB", "àb"}), "àb")), (V{"àb", "ÀB"}));
}

// Three annotations cover each path: a name found in the label map takes the map's index (car gets
// 3), a name the map lacks keeps its own index 9, and an annotation with neither has no index.
TEST(Records, LabelIndicesFromTheLabelMap) {
    auto raw = from_json<SampleRaw>(R"({"annotations":[{"label_name":"car"},{"label_name":"bus","label_index":9},{}]})");
    ASSERT_TRUE(raw.has_value());
    const Sample sample = sample_from_raw(std::move(*raw), {{"car", 3}});
    ASSERT_EQ(sample.annotations.size(), 3u);
    EXPECT_EQ(sample.annotations[0].label_index, 3u);
    EXPECT_EQ(sample.annotations[1].label_index, 9u) << "a name the map lacks keeps its index";
    EXPECT_FALSE(sample.annotations[2].label_index.has_value());
}

// A flat coordinate list is read in pairs, so [0,0,1,0,1,1] gives three points. A value of the
// wrong kind, such as a string, gives no rings. Point arrays are also accepted, but a coordinate
// beyond the float range, like 1e39, drops its whole ring, and here that leaves nothing.
TEST(Records, PolygonRingsFromAGenericValue) {
    const auto rings = parse_polygon_rings(nlohmann::ordered_json::parse(R"({"rings":[[0,0,1,0,1,1]],"polygon":[]})"));
    ASSERT_EQ(rings.size(), 1u);
    EXPECT_EQ(rings[0], (Ring{{0, 0}, {1, 0}, {1, 1}}));
    EXPECT_TRUE(parse_polygon_rings(nlohmann::ordered_json("x")).empty());
    EXPECT_TRUE(parse_polygon_rings(nlohmann::ordered_json::parse(R"([[[0,0],[1e39,0],[1,0]]])")).empty())
        << "a point beyond the float range is dropped, and the ring with it";
}

}  // namespace
}  // namespace velmora::client
