/*
 * Lists a dataset's samples from the service and downloads their files to disk. Listing fetches
 * the dataset's labels and a sample count, then pages through samples.list by continue token, and
 * complete_sample fills each sample's annotations with frame, sequence, group and label index.
 * Downloading spreads the listed samples over a pool of threads that share one DownloadRun: each
 * thread claims the next sample index from an atomic counter, gets each requested file (by URL or
 * from inline data) and writes it through a temporary file renamed into place. After every thread
 * joins, a thrown failure is reported before a returned error.
 */
#include "velmora/client/datasets.hpp"

#include <atomic>
#include <charconv>
#include <exception>
#include <nlohmann/json.hpp>
#include <thread>
#include <unordered_set>

#include "detail/partial_file.hpp"
#include "velmora/client/api_params.hpp"
#include "velmora/client/call.hpp"
#include "velmora/client/retry.hpp"
#include "velmora/client/transfers.hpp"
#include "velmora/common/log.hpp"
#include "velmora/common/path_name.hpp"

namespace velmora::client {
namespace {

namespace fs = std::filesystem;

// Log target of the errors reported here.
constexpr const char* kTarget = "velmora_client::client";

// Builds the filter shared by samples.count and samples.list; `types` is moved in while group
// names and tag are copied.
SampleQueryParams query_params(DatasetID dataset, std::optional<AnnotationSetID> annotation_set,
                               std::vector<std::string> types, const std::vector<std::string>& group_names,
                               const std::optional<std::string>& tag) {
    SampleQueryParams params;
    params.dataset_id = dataset.value();
    if (annotation_set) params.annotation_set_id = annotation_set->value();
    params.types = std::move(types);
    params.group_names = group_names;
    params.tag = tag;
    return params;
}

// Maps each label name from label.list to its index; when a name repeats, insert_or_assign lets
// the later entry win.
std::expected<LabelIndexMap, ClientError> label_index_map(const Client& client, DatasetID dataset,
                                                          const std::optional<std::string>& tag) {
    auto labels = rpc_with_retry<std::vector<Label>, nlohmann::ordered_json>(
        client, *client.api_http(), "label.list", label_list_params(dataset.value(), tag));
    if (!labels) return std::unexpected(std::move(labels.error()));
    LabelIndexMap map;
    for (const Label& label : *labels) map.insert_or_assign(label.name, label.index);
    return map;
}

// The unsigned 32-bit number of `text`: decimal digits after at most one "+".
std::optional<std::uint32_t> parse_u32(std::string_view text) {
    // from_chars takes no sign, so one leading '+' is dropped first; an empty rest, any non-digit,
    // or a value above 4294967295 gives none, e.g. "+007" gives 7 and "12a" none.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Standard Base64 with padding; none when `text` is not exactly that.
std::optional<std::string> decode_base64_padded(std::string_view text) {
    auto value_of = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    // Only whole groups of four characters are accepted, so "QQ" without padding is rejected.
    if (text.size() % 4 != 0) return std::nullopt;
    // At most two trailing '=' count as padding; a third stays in the data and fails as an invalid
    // character.
    std::size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
    std::string out;
    std::uint32_t bits = 0;
    int count = 0;
    // Each character adds six bits; every fourth character completes 24 bits, emitted as three
    // bytes from the top down.
    for (std::size_t i = 0; i + padding < text.size(); ++i) {
        const int v = value_of(text[i]);
        if (v < 0) return std::nullopt;
        bits = (bits << 6) | static_cast<std::uint32_t>(v);
        if (++count == 4) {
            out.push_back(static_cast<char>(bits >> 16));
            out.push_back(static_cast<char>(bits >> 8));
            out.push_back(static_cast<char>(bits));
            bits = 0;
            count = 0;
        }
    }
    // Padding leaves three or two characters: 18 bits shifted up 6 give two bytes, 12 bits shifted
    // up 12 give one. E.g. "QQ==": 16<<6|16 = 0x410, shifted 12 is 0x410000, giving the single
    // byte 0x41.
    if (count == 3) {
        bits <<= 6;
        out.push_back(static_cast<char>(bits >> 16));
        out.push_back(static_cast<char>(bits >> 8));
    } else if (count == 2) {
        bits <<= 12;
        out.push_back(static_cast<char>(bits >> 16));
    }
    return out;
}

// The local file name suffix of a sensor file type.
std::string_view sensor_suffix(FileType type) {
    switch (type) {
        case FileType::LidarPcd:
            return "lidar.pcd";
        case FileType::LidarDepth:
            return "lidar.png";
        case FileType::LidarReflect:
            return "lidar.jpg";
        case FileType::RadarPcd:
            return "radar.pcd";
        case FileType::RadarPng:
            return "radar.png";
        // Any type other than the five sensor kinds gives an empty suffix.
        default:
            return {};
    }
}

// What one file type of a sample gives to write: none when the sample has nothing for it.
std::expected<std::optional<std::string>, ClientError> file_content(const Client& client,
                                                                    const Sample& sample, FileType type) {
    // Wraps fetch_url so that any fetched body counts as something to write, while a fetch error
    // is passed on.
    auto fetched = [&](std::string_view url) -> std::expected<std::optional<std::string>, ClientError> {
        auto body = fetch_url(client, url);
        if (!body) return std::unexpected(std::move(body.error()));
        return std::optional<std::string>(std::move(*body));
    };
    // All names no single file, so nothing is written for it.
    if (type == FileType::All) return std::nullopt;
    if (type == FileType::Image) {
        const auto& url = sample.image_url;
        // Only http and https image URLs are fetched; a missing or other image URL means no image
        // file.
        if (!url || !(url->starts_with("http://") || url->starts_with("https://"))) return std::nullopt;
        return fetched(*url);
    }
    // Sensor types look up their entry in sample.files; a URL is preferred over inline data.
    const SampleFile* file = sensor_file_names(type, sample.files);
    if (file == nullptr) return std::nullopt;
    if (file->url) return fetched(*file->url);
    if (file->data) return std::optional<std::string>(inline_file_content(*file->data));
    return std::nullopt;
}

// The file name of one file of a sample inside its directory.
std::expected<std::string, ClientError> local_file_name(const Sample& sample, FileType type,
                                                        std::string_view content, bool flatten,
                                                        const std::optional<std::string>& sequence) {
    if (type == FileType::Image) {
        if (sample.image_name) {
            return sample_file_stem(sanitize_path_component(*sample.image_name), flatten, sequence,
                                    sample.frame_number);
        }
        // Only a sample without an image name needs the content's type, for the extension.
        const auto extension = detect_image_extension(content);
        if (!extension) {
            return std::unexpected(
                ClientError::UnsupportedFormat{"Failed to identify image file format for sample"});
        }
        // This name skips sample_file_stem, so flatten, sequence and frame number play no part in
        // it.
        return "unknown." + std::string(*extension);
    }
    // Sensor files are named after the sample's image name, or "unknown", plus the type's suffix:
    // stem "a" with LidarPcd gives "a.lidar.pcd" before sample_file_stem.
    const auto base = sample_image_name(sample);
    const std::string stem = base ? sanitize_path_component(*base) : std::string("unknown");
    return sample_file_stem(stem + "." + std::string(sensor_suffix(type)), flatten, sequence,
                            sample.frame_number);
}

// Fetches and writes every requested file of one sample, one after another.
std::expected<void, ClientError> download_sample_files(const Client& client, const Sample& sample,
                                                       const std::vector<FileType>& file_types,
                                                       const fs::path& output, bool flatten) {
    // The sequence name is sanitized once and used both as the subdirectory and for the file
    // stems.
    std::optional<std::string> sequence;
    if (sample.sequence_name) sequence = sanitize_path_component(*sample.sequence_name);
    for (FileType type : file_types) {
        auto content = file_content(client, sample, type);
        if (!content) return std::unexpected(std::move(content.error()));
        // A type with nothing to write is skipped before any directory is made for it.
        if (!*content) continue;
        // Files go into a subdirectory named after their sequence unless flatten is set or the
        // sample has no sequence.
        const fs::path dir = flatten || !sequence ? output : output / *sequence;
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) return std::unexpected(ClientError(IoFailure{ec, {}}));
        // The name is built after the fetch because an image without a name takes its extension
        // from the content.
        auto name = local_file_name(sample, type, **content, flatten, sequence);
        if (!name) return std::unexpected(std::move(name.error()));
        // The first failing type stops the rest of this sample's types; files already written
        // stay.
        if (auto written = detail::write_file_atomically(dir / *name, **content); !written) return written;
    }
    return {};
}

// The shared state of one dataset download: samples are taken in order by the pool's threads, each
// outcome kept in its sample's slot.
struct DownloadRun {
    // The pointers borrow from download_dataset, whose frame outlives every thread of run_pool.
    const Client* client;
    const std::vector<Sample>* samples;
    const std::vector<FileType>* file_types;
    const fs::path* output;
    bool flatten = false;
    // Index of the next sample to claim; each increment hands out a distinct index, so no sample
    // is done twice.
    std::atomic<std::size_t> next{0};
    // Counts only samples whose files were all written, for progress.
    std::atomic<std::uint64_t> finished{0};
    // One slot per sample, sized before any thread starts, so each thread writes only the slots it
    // claimed and needs no lock.
    std::vector<std::optional<ClientError>> failures;
    // Message of an exception thrown while doing that sample.
    std::vector<std::optional<std::string>> aborted;

    void work(const std::optional<ProgressSender>& progress) {
        const std::size_t n = samples->size();
        // Each thread keeps claiming indices and stops at its first claim past the end.
        for (std::size_t i = next++; i < n; i = next++) {
            try {
                auto done = download_sample_files(*client, (*samples)[i], *file_types, *output, flatten);
                // A failed sample does not raise `finished`, so progress may stop short of n.
                if (!done) {
                    failures[i] = std::move(done.error());
                    continue;
                }
                // The count comes from the increment itself, so no two threads report the same
                // number, though reports may arrive out of order.
                const std::uint64_t count = ++finished;
                send_progress(progress, Progress{count, n, std::string("Downloading")});
            } catch (const std::exception& e) {
                aborted[i] = e.what();
            } catch (...) {
                aborted[i] = "sample task ended abnormally";
            }
        }
    }
};

// Runs the download on up to `max_tasks()` threads (the calling thread alone when none can start).
void run_pool(DownloadRun& run, const std::optional<ProgressSender>& progress) {
    // Never more threads than samples; with no samples none starts and the caller's own work loop
    // ends at once.
    const std::uint64_t tasks = std::min<std::uint64_t>(max_tasks(), run.samples->size());
    std::vector<std::thread> threads;
    for (std::uint64_t t = 0; t < tasks; ++t) {
        try {
            // Each thread gets its own copy of the progress sender; `run` is shared by reference
            // and stays alive because every thread is joined below.
            threads.emplace_back([&run, sender = progress]() { run.work(sender); });
        } catch (const std::system_error&) {
            break;
        }
    }
    // Only when no thread started does the caller do the work itself.
    if (threads.empty()) run.work(progress);
    for (std::thread& thread : threads) thread.join();
}

// Thrown failures come before returned errors, each in sample order; the message or error is moved
// out of run.
std::expected<void, ClientError> first_failure(DownloadRun& run) {
    for (auto& message : run.aborted) {
        if (message) return std::unexpected(ClientError(JoinFailure{std::move(*message)}));
    }
    for (auto& failure : run.failures) {
        if (failure) return std::unexpected(std::move(*failure));
    }
    return {};
}

}  // namespace

// Builds the types filter of the sample queries: annotation types map through kNames by enum
// value, the last two both giving "mask", then each file type's text follows.
std::vector<std::string> annotation_type_names(const std::vector<AnnotationType>& annotation_types,
                                               const std::vector<FileType>& file_types) {
    static constexpr std::string_view kNames[] = {"box2d", "box3d", "mask", "mask"};
    std::vector<std::string> names;
    names.reserve(annotation_types.size() + file_types.size());
    for (AnnotationType type : annotation_types) names.emplace_back(kNames[static_cast<std::size_t>(type)]);
    for (FileType type : file_types) names.emplace_back(file_type_text(type));
    return names;
}

// Counts through the api connection with the same filters the listing uses.
std::expected<SamplesCountResult, ClientError> samples_count(
    const Client& client, DatasetID dataset, std::optional<AnnotationSetID> annotation_set,
    const std::vector<AnnotationType>& annotation_types, const std::vector<std::string>& group_names,
    const std::vector<FileType>& file_types, const std::optional<std::string>& tag) {
    auto params = query_params(dataset, annotation_set, annotation_type_names(annotation_types, file_types),
                               group_names, tag);
    return rpc_with_retry<SamplesCountResult, SampleQueryParams>(client, *client.api_http(), "samples.count",
                                                                 std::move(params));
}

// Each page asks for samples_page_size(types) items and passes back the previous page's token;
// progress reports samples received against the caller's `total`, which may differ from what
// arrives.
std::expected<std::vector<Sample>, ClientError> samples_list(const Client& client, DatasetID dataset,
                                                             std::optional<AnnotationSetID> annotation_set,
                                                             std::vector<std::string> types,
                                                             const std::vector<std::string>& group_names,
                                                             std::optional<std::string> tag,
                                                             const LabelIndexMap& labels, std::uint64_t total,
                                                             std::optional<ProgressSender> progress) {
    std::vector<Sample> samples;
    std::optional<std::string> token;
    std::unordered_set<std::string> seen;
    std::uint64_t received = 0;
    for (;;) {
        // Params are rebuilt each page because the call consumes them.
        auto params = query_params(dataset, annotation_set, types, group_names, tag);
        params.continue_token = token;
        params.limit = samples_page_size(types);
        auto page = rpc_with_retry<SamplesListResult, SampleQueryParams>(client, *client.bulk_http(),
                                                                         "samples.list", std::move(params));
        if (!page) return std::unexpected(std::move(page.error()));
        token = std::move(page->continue_token);
        received += page->samples.size();
        // An empty page ends the listing even if it came with a token.
        if (page->samples.empty()) break;
        for (Sample& sample : page->samples) {
            complete_sample(sample, labels);
            samples.push_back(std::move(sample));
        }
        send_progress(progress, Progress{received, total, std::nullopt});
        // A missing or empty token ends it after this page's samples are kept.
        if (!token || token->empty()) break;
        // A service that hands back a token it gave before would keep the listing going for ever.
        if (!seen.insert(*token).second) {
            // The repeat is logged and the whole listing fails, dropping the samples gathered so
            // far.
            VELMORA_ERROR(kTarget, "samples.list returned the continue token '{}' a second time", *token);
            return std::unexpected(ClientError::InvalidResponse{});
        }
    }
    return samples;
}

// Looks up labels first, then counts; a zero count returns an empty list without calling
// samples.list. The count is taken without file types while the listing filters by them too.
std::expected<std::vector<Sample>, ClientError> dataset_samples(
    const Client& client, DatasetID dataset, std::optional<AnnotationSetID> annotation_set,
    const std::vector<AnnotationType>& annotation_types, const std::vector<std::string>& group_names,
    const std::vector<FileType>& file_types, std::optional<ProgressSender> progress,
    const std::optional<std::string>& tag) {
    auto types = annotation_type_names(annotation_types, file_types);
    auto labels = label_index_map(client, dataset, tag);
    if (!labels) return std::unexpected(std::move(labels.error()));
    auto count = samples_count(client, dataset, annotation_set, annotation_types, group_names, {}, tag);
    if (!count) return std::unexpected(std::move(count.error()));
    if (count->total == 0) return std::vector<Sample>{};
    return samples_list(client, dataset, annotation_set, std::move(types), group_names, tag, *labels,
                        count->total, std::move(progress));
}

// Lists samples with no annotation set or annotation types, creates the output directory, reports
// 0 of n, then runs the pool; the outcome slot vectors are sized to the sample count before any
// thread starts.
std::expected<void, ClientError> download_dataset(const Client& client, DatasetID dataset,
                                                  const std::vector<std::string>& group_names,
                                                  const std::vector<FileType>& file_types, fs::path output,
                                                  bool flatten, const std::optional<std::string>& tag,
                                                  std::optional<ProgressSender> progress) {
    auto samples = dataset_samples(client, dataset, std::nullopt, {}, group_names, file_types, progress, tag);
    if (!samples) return std::unexpected(std::move(samples.error()));
    std::error_code ec;
    fs::create_directories(output, ec);
    if (ec) return std::unexpected(ClientError(IoFailure{ec, {}}));
    send_progress(progress, Progress{0, samples->size(), std::string("Downloading")});
    DownloadRun run{&client,
                    &*samples,
                    &file_types,
                    &output,
                    flatten,
                    {0},
                    {0},
                    std::vector<std::optional<ClientError>>(samples->size()),
                    std::vector<std::optional<std::string>>(samples->size())};
    run_pool(run, progress);
    return first_failure(run);
}

// Reads a frame from a stem shaped "<sequence>_<digits>": with sequence "drive", stem "drive_0042"
// gives 42, while "drive2_7" or "drive" gives none.
std::optional<std::uint32_t> frame_from_image_name(const std::optional<std::string>& image_name,
                                                   const std::optional<std::string>& sequence_name) {
    if (!image_name || !sequence_name) return std::nullopt;
    const auto stem = path_file_stem(*image_name);
    const std::string& sequence = *sequence_name;
    if (!stem || stem->size() <= sequence.size() || !stem->starts_with(sequence) ||
        (*stem)[sequence.size()] != '_') {
        return std::nullopt;
    }
    return parse_u32(stem->substr(sequence.size() + 1));
}

// A frame number already on the sample wins over one read from the image name; that frame, the
// image name, sequence and group are copied onto every annotation, and the frame is written back
// to the sample.
void complete_sample(Sample& sample, const LabelIndexMap& labels) {
    const auto frame = sample.frame_number ? sample.frame_number
                                           : frame_from_image_name(sample.image_name, sample.sequence_name);
    const auto name = sample_image_name(sample);
    for (Annotation& annotation : sample.annotations) {
        annotation.name = name;
        annotation.sequence_name = sample.sequence_name;
        annotation.group_name = sample.group;
        annotation.frame_number = frame;
        // A label name the dataset does not list keeps the index it came with: none is made up.
        if (!annotation.label_name) continue;
        if (const auto it = labels.find(*annotation.label_name); it != labels.end())
            annotation.label_index = it->second;
    }
    sample.frame_number = frame;
}

// Recognizes an image by its leading bytes; WebP needs at least 12 bytes to check the marker after
// the RIFF size field.
std::optional<std::string_view> detect_image_extension(std::string_view c) {
    auto starts = [&](std::string_view magic) { return c.starts_with(magic); };
    if (starts("\xFF\xD8\xFF")) return "jpg";
    if (starts("\x89PNG\r\n\x1A\n")) return "png";
    if (starts("GIF87a") || starts("GIF89a")) return "gif";
    if (c.size() >= 12 && starts("RIFF") && c.substr(8, 4) == "WEBP") return "webp";
    if (starts("BM")) return "bmp";
    // The explicit length keeps the embedded NUL, which would otherwise end the literal early.
    if (starts(std::string_view("II*\0", 4)) || starts(std::string_view("MM\0*", 4))) return "tif";
    return std::nullopt;
}

// Data that is exactly padded Base64 is decoded, other data used as given. If the result starts
// with '{' and is a non-empty JSON object whose first member is a string, that string is returned:
// {"k":"v"} gives "v". ordered_json keeps members in written order.
std::string inline_file_content(std::string_view data) {
    auto decoded = decode_base64_padded(data);
    std::string candidate = decoded ? std::move(*decoded) : std::string(data);
    if (candidate.empty() || candidate.front() != '{') return candidate;
    // With exceptions off, bad JSON gives a discarded value, which is no object, so the text is
    // returned as is.
    const auto value = nlohmann::ordered_json::parse(candidate, nullptr, false);
    if (value.is_object() && !value.empty() && value.begin()->is_string())
        return value.begin()->get<std::string>();
    return candidate;
}

}  // namespace velmora::client
