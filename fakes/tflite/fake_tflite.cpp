// A stand-in for the TFLite C library, for tests: it reads real .tflite flatbuffers (through our
// schema subset), runs a handful of float and 8-bit kernels on the CPU, calls the telemetry
// profiler around each operator, and hands custom operators to a stand-in delegate that claims
// them. Build flags remove symbols to make the variants the tests need:
//   FAKE_NO_XNNPACK       no TfLiteXNNPackDelegate* functions
//   FAKE_NO_PROFILER      no TfLiteInterpreterOptionsSetTelemetryProfiler
//   FAKE_NO_CANCELLATION  no TfLiteInterpreterOptionsEnableCancellation
// A model's description string can ask for failures ("fake:" then ';'-separated knobs):
//   allocate_status=N, invoke_status=N, null_output=I, unset_dims=I, null_data=I

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fake_abi.h"
#include "tflite_subset_generated.h"

// Gives each entry point C linkage and default visibility, so a test's dlsym or the dynamic linker
// finds it under its plain C name.
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

namespace fb = fake_tflite;

// The C API's type numbering differs from the file's (FLOAT32 is 0 in the file, 1 in the API).
int api_type_of(fb::TensorType t) {
    // Example: a file tensor of FLOAT32 reports 1 through TfLiteTensorType and INT8 reports 9.
    // Only the enumerators listed here are mapped.
    switch (t) {
        case fb::TensorType_FLOAT32: return 1;
        case fb::TensorType_INT32: return 2;
        case fb::TensorType_UINT8: return 3;
        case fb::TensorType_INT64: return 4;
        case fb::TensorType_STRING: return 5;
        case fb::TensorType_BOOL: return 6;
        case fb::TensorType_INT16: return 7;
        case fb::TensorType_COMPLEX64: return 8;
        case fb::TensorType_INT8: return 9;
        case fb::TensorType_FLOAT16: return 10;
        case fb::TensorType_FLOAT64: return 11;
        case fb::TensorType_COMPLEX128: return 12;
        case fb::TensorType_UINT64: return 13;
        case fb::TensorType_RESOURCE: return 14;
        case fb::TensorType_VARIANT: return 15;
        case fb::TensorType_UINT32: return 16;
        case fb::TensorType_UINT16: return 17;
    }
    // Any type value not listed above, such as one outside the subset schema, reports 0.
    return 0;
}

// Bytes per element. This sizes every tensor at interpreter creation and every row chunk in
// concatenation. COMPLEX64 counts as 8 bytes, two floats. The 1-byte default covers INT8, UINT8
// and BOOL, and also STRING, RESOURCE and VARIANT.
std::size_t element_size(fb::TensorType t) {
    switch (t) {
        case fb::TensorType_FLOAT64: case fb::TensorType_INT64: case fb::TensorType_UINT64:
        case fb::TensorType_COMPLEX64: return 8;
        case fb::TensorType_COMPLEX128: return 16;
        case fb::TensorType_FLOAT32: case fb::TensorType_INT32: case fb::TensorType_UINT32: return 4;
        case fb::TensorType_FLOAT16: case fb::TensorType_INT16: case fb::TensorType_UINT16: return 2;
        default: return 1;
    }
}

// The defaults mean no failure: a status of 0 passes, and an index of -1 matches no tensor.
struct Knobs {
    int allocate_status = 0;
    int invoke_status = 0;
    int null_output = -1;
    int unset_dims = -1;
    int null_data = -1;
};

// Example: "fake:invoke_status=3;null_output=1" sets invoke_status to 3 and null_output to 1 and
// leaves the rest at their defaults. Items without '=' are skipped and unknown keys are ignored.
// atoi turns a non-number into 0, so "allocate_status=x" leaves allocation succeeding.
Knobs parse_knobs(const flatbuffers::String* description) {
    Knobs k;
    if (description == nullptr) return k;
    std::string_view d(description->c_str(), description->size());
    // A model without a description, or whose description lacks the prefix, keeps every knob at
    // its default.
    if (!d.starts_with("fake:")) return k;
    d.remove_prefix(5);
    while (!d.empty()) {
        const auto semi = d.find(';');
        const std::string_view item = d.substr(0, semi);
        const auto eq = item.find('=');
        if (eq != std::string_view::npos) {
            const std::string key(item.substr(0, eq));
            const int value = std::atoi(std::string(item.substr(eq + 1)).c_str());
            if (key == "allocate_status") k.allocate_status = value;
            if (key == "invoke_status") k.invoke_status = value;
            if (key == "null_output") k.null_output = value;
            if (key == "unset_dims") k.unset_dims = value;
            if (key == "null_data") k.null_data = value;
        }
        // The last item has no ';'. Otherwise the item and its separator are dropped, so a
        // trailing ';' leaves an empty view and ends the loop.
        if (semi == std::string_view::npos) break;
        d.remove_prefix(semi + 1);
    }
    return k;
}

}  // namespace

// model points into the caller's bytes, because GetModel does not copy. Those bytes must outlive
// the model and every interpreter built from it, since constant tensors are read from them in
// place.
struct TfLiteModel {
    const fb::Model* model;
    Knobs knobs;
};

// num_threads is recorded and traced but is not read anywhere else here. delegates holds only
// pointers that carried the magic word. profiler is kept untyped until an interpreter is created.
struct TfLiteInterpreterOptions {
    int num_threads = -1;
    std::vector<FakeDelegate*> delegates;
    void* profiler = nullptr;
};

// Returned by value from TfLiteTensorQuantizationParams. Only one scale and zero point exist per
// tensor.
struct TfLiteQuantizationParams {
    float scale;
    std::int32_t zero_point;
};

// data points either into storage (tensors without constant bytes) or into the model's buffer
// bytes. bytes is fixed at interpreter creation from the declared shape. unset_dims only changes
// what TfLiteTensorNumDims reports.
struct TfLiteTensor {
    fb::TensorType file_type = fb::TensorType_FLOAT32;
    std::vector<std::int32_t> dims;
    std::string name;
    std::vector<std::uint8_t> storage;
    std::uint8_t* data = nullptr;
    std::size_t bytes = 0;
    TfLiteQuantizationParams quant{0.0f, 0};
    bool unset_dims = false;

    // data is null until TfLiteInterpreterAllocateTensors, so this pointer is null before
    // allocation too.
    template <class T>
    T* as() { return reinterpret_cast<T*>(data); }
    // A negative dimension counts as 0 and an empty shape (a scalar) counts as 1. Example:
    // {1,-1,3} gives 0 elements, and {1,4,4,3} gives 48.
    std::size_t count() const {
        std::size_t n = 1;
        for (auto d : dims) n *= static_cast<std::size_t>(std::max(d, 0));
        return n;
    }
};

// The telemetry profiler callback record as the library receives it.
struct FakeProfiler {
    // Fields are read by position from the pointer stored by
    // TfLiteInterpreterOptionsSetTelemetryProfiler, so their order and types must match the record
    // the caller passes. Only begin, end and op_invoke are called.
    void* data;
    void* report_event;
    void* report_op_event;
    void* report_settings;
    // begin returns a handle that is later handed to end for the same operator.
    std::uint32_t (*begin)(FakeProfiler*, const char*, std::int64_t, std::int64_t);
    void (*end)(FakeProfiler*, std::uint32_t);
    // Used for custom operators only. It receives the operator name, the elapsed microseconds, the
    // operator's position and 0.
    void (*op_invoke)(FakeProfiler*, const char*, std::uint64_t, std::int64_t, std::int64_t);
};

// Only subgraph 0 is run. tensors parallels the file's tensor table index for index. delegates is
// a copy taken at creation. allocated gates Invoke.
struct TfLiteInterpreter {
    const TfLiteModel* model;
    const fb::SubGraph* graph;
    std::vector<TfLiteTensor> tensors;
    std::vector<FakeDelegate*> delegates;
    FakeProfiler* profiler;
    bool allocated = false;
};

namespace {

// Returns null for a builtin without a kernel here, which TfLiteInterpreterCreate treats as
// unsupported. The larger of the two code fields is used, so a code stored in either field is
// recognised. A custom name points into the model bytes.
const char* op_name(const fb::Model* m, const fb::Operator* op) {
    const auto* code = m->operator_codes()->Get(op->opcode_index());
    const int builtin = std::max<int>(code->deprecated_builtin_code(), code->builtin_code());
    switch (builtin) {
        case fb::BuiltinOperator_ADD: return "ADD";
        case fb::BuiltinOperator_CONCATENATION: return "CONCATENATION";
        case fb::BuiltinOperator_CONV_2D: return "CONV_2D";
        case fb::BuiltinOperator_DEQUANTIZE: return "DEQUANTIZE";
        case fb::BuiltinOperator_LOGISTIC: return "LOGISTIC";
        case fb::BuiltinOperator_MUL: return "MUL";
        case fb::BuiltinOperator_RELU: return "RELU";
        case fb::BuiltinOperator_RESHAPE: return "RESHAPE";
        case fb::BuiltinOperator_QUANTIZE: return "QUANTIZE";
        case fb::BuiltinOperator_CUSTOM: return code->custom_code() ? code->custom_code()->c_str() : "CUSTOM";
        default: return nullptr;
    }
}

// Neither lookup checks opcode_index itself. Both rely on TfLiteInterpreterCreate having checked
// it against operator_codes.
int builtin_of(const fb::Model* m, const fb::Operator* op) {
    const auto* code = m->operator_codes()->Get(op->opcode_index());
    return std::max<int>(code->deprecated_builtin_code(), code->builtin_code());
}

// Example: RELU6 turns 7.5 into 6, and RELU_N1_TO_1 turns -3 into -1. NONE and any other function
// pass the value through.
float activate(float v, fb::ActivationFunctionType a) {
    switch (a) {
        case fb::ActivationFunctionType_RELU: return std::max(v, 0.0f);
        case fb::ActivationFunctionType_RELU6: return std::min(std::max(v, 0.0f), 6.0f);
        case fb::ActivationFunctionType_RELU_N1_TO_1: return std::min(std::max(v, -1.0f), 1.0f);
        case fb::ActivationFunctionType_TANH: return std::tanh(v);
        default: return v;
    }
}

/// Element-wise with numpy broadcasting over right-aligned shapes of up to 4 dimensions.
template <class F>
bool broadcast(TfLiteTensor& a, TfLiteTensor& b, TfLiteTensor& out, F f) {
    // Only the two inputs are checked to be float. The output is written as float whatever its
    // declared type.
    if (a.file_type != fb::TensorType_FLOAT32 || b.file_type != fb::TensorType_FLOAT32) return false;
    const std::size_t rank = out.dims.size();
    // A false return becomes status 1 in run_op.
    if (rank > 4) return false;
    // Shapes are right-aligned into four dimensions, e.g. {2,3} becomes {1,1,2,3}.
    auto padded = [&](const std::vector<std::int32_t>& d) {
        std::vector<std::size_t> p(4, 1);
        for (std::size_t i = 0; i < d.size(); ++i) p[4 - d.size() + i] = static_cast<std::size_t>(d[i]);
        return p;
    };
    const auto da = padded(a.dims), db = padded(b.dims), dout = padded(out.dims);
    // A dimension of size 1 gets stride 0, so its single element repeats along it. Example:
    // {1,1,2,3} gives strides {0,0,3,1}, and {1,1,1,3} gives {0,0,0,1}. Adding a {2,3} tensor to a
    // {3} tensor therefore reuses the {3} row for both rows.
    auto strides = [](const std::vector<std::size_t>& d) {
        std::vector<std::size_t> s(4);
        std::size_t acc = 1;
        for (int i = 3; i >= 0; --i) {
            s[static_cast<std::size_t>(i)] = d[static_cast<std::size_t>(i)] == 1 ? 0 : acc;
            acc *= d[static_cast<std::size_t>(i)];
        }
        return s;
    };
    const auto sa = strides(da), sb = strides(db);
    const float* pa = a.as<float>();
    const float* pb = b.as<float>();
    float* po = out.as<float>();
    // The output is filled linearly in row-major order over its own padded shape. The input shapes
    // are only used for strides.
    std::size_t o = 0;
    for (std::size_t i0 = 0; i0 < dout[0]; ++i0)
        for (std::size_t i1 = 0; i1 < dout[1]; ++i1)
            for (std::size_t i2 = 0; i2 < dout[2]; ++i2)
                for (std::size_t i3 = 0; i3 < dout[3]; ++i3) {
                    const std::size_t ia = i0 * sa[0] + i1 * sa[1] + i2 * sa[2] + i3 * sa[3];
                    const std::size_t ib = i0 * sb[0] + i1 * sb[1] + i2 * sb[2] + i3 * sb[3];
                    po[o++] = f(pa[ia], pb[ib]);
                }
    return true;
}

// Layouts are NHWC for input and output and OHWI for the filter, meaning filter dims {cout, kh,
// kw, cin}. Only the input's type is checked to be float.
bool conv2d(TfLiteInterpreter* in, const fb::Operator* op) {
    auto& input = in->tensors[static_cast<std::size_t>(op->inputs()->Get(0))];
    auto& filter = in->tensors[static_cast<std::size_t>(op->inputs()->Get(1))];
    // There is no bias when the third input is absent or is -1.
    TfLiteTensor* bias = op->inputs()->size() > 2 && op->inputs()->Get(2) >= 0
                             ? &in->tensors[static_cast<std::size_t>(op->inputs()->Get(2))]
                             : nullptr;
    auto& out = in->tensors[static_cast<std::size_t>(op->outputs()->Get(0))];
    const auto* o = op->builtin_options_as_Conv2DOptions();
    if (o == nullptr || input.dims.size() != 4 || filter.dims.size() != 4 || out.dims.size() != 4) return false;
    if (input.file_type != fb::TensorType_FLOAT32) return false;
    const int n = input.dims[0], h = input.dims[1], w = input.dims[2], cin = input.dims[3];
    const int cout = filter.dims[0], kh = filter.dims[1], kw = filter.dims[2];
    const int oh = out.dims[1], ow = out.dims[2];
    const int sh = o->stride_h(), sw = o->stride_w();
    const int dh = o->dilation_h_factor(), dw = o->dilation_w_factor();
    int pad_h = 0, pad_w = 0;
    // For SAME padding, the total padding is halved with floor, so the odd extra row or column
    // goes to the bottom or right. Example: h=5, oh=3, stride 2, kh=3 gives (4+2+1-5)/2 = 1. With
    // h=4, oh=2, stride 2, kh=3 it gives 0. VALID padding keeps 0.
    if (o->padding() == fb::Padding_SAME) {
        pad_h = std::max((oh - 1) * sh + (kh - 1) * dh + 1 - h, 0) / 2;
        pad_w = std::max((ow - 1) * sw + (kw - 1) * dw + 1 - w, 0) / 2;
    }
    const float* x = input.as<float>();
    const float* k = filter.as<float>();
    const float* b = bias ? bias->as<float>() : nullptr;
    float* y = out.as<float>();
    for (int bi = 0; bi < n; ++bi)
        for (int yi = 0; yi < oh; ++yi)
            for (int xi = 0; xi < ow; ++xi)
                for (int co = 0; co < cout; ++co) {
                    float acc = b ? b[co] : 0.0f;
                    for (int ky = 0; ky < kh; ++ky) {
                        const int iy = yi * sh - pad_h + ky * dh;
                        // Taps that fall outside the image are skipped, which equals reading zeros
                        // there.
                        if (iy < 0 || iy >= h) continue;
                        for (int kx = 0; kx < kw; ++kx) {
                            const int ix = xi * sw - pad_w + kx * dw;
                            if (ix < 0 || ix >= w) continue;
                            const float* px = x + ((bi * h + iy) * w + ix) * cin;
                            const float* pk = k + ((co * kh + ky) * kw + kx) * cin;
                            for (int ci = 0; ci < cin; ++ci) acc += px[ci] * pk[ci];
                        }
                    }
                    // The fused activation is applied once per output element, after the bias and
                    // every tap have been summed.
                    y[((bi * oh + yi) * ow + xi) * cout + co] = activate(acc, o->fused_activation_function());
                }
    return true;
}

// Copies raw bytes, so it works for any element type given the output's element size. Example:
// output {2,5,4} float on axis 1 from inputs {2,2,4} and {2,3,4} gives outer=2 and inner=16 bytes.
// Each outer row then copies 32 bytes, then 48.
bool concatenation(TfLiteInterpreter* in, const fb::Operator* op) {
    auto& out = in->tensors[static_cast<std::size_t>(op->outputs()->Get(0))];
    const auto* o = op->builtin_options_as_ConcatenationOptions();
    int axis = o ? o->axis() : 0;
    const int rank = static_cast<int>(out.dims.size());
    // A negative axis counts from the end, e.g. -1 with rank 3 becomes 2.
    if (axis < 0) axis += rank;
    if (axis < 0 || axis >= rank) return false;
    const std::size_t esize = element_size(out.file_type);
    std::size_t outer = 1, inner = esize;
    for (int i = 0; i < axis; ++i) outer *= static_cast<std::size_t>(out.dims[static_cast<std::size_t>(i)]);
    for (int i = axis + 1; i < rank; ++i) inner *= static_cast<std::size_t>(out.dims[static_cast<std::size_t>(i)]);
    std::uint8_t* dst = out.data;
    for (std::size_t r = 0; r < outer; ++r) {
        for (std::size_t k = 0; k < op->inputs()->size(); ++k) {
            auto& t = in->tensors[static_cast<std::size_t>(op->inputs()->Get(static_cast<flatbuffers::uoffset_t>(k)))];
            const std::size_t chunk = static_cast<std::size_t>(t.dims[static_cast<std::size_t>(axis)]) * inner;
            std::memcpy(dst, t.data + r * chunk, chunk);
            dst += chunk;
        }
    }
    return true;
}

// Computes q = round(x/scale) + zero_point, with halves rounded away from zero, then clamps to Q's
// range. Example for int8 with scale 0.5 and zero point -128: x=1.0 gives -126, and x=200 gives
// 272, which clamps to 127.
template <class Q>
void quantize(const float* x, Q* q, std::size_t n, TfLiteQuantizationParams p) {
    for (std::size_t i = 0; i < n; ++i) {
        const long v = std::lround(x[i] / p.scale) + p.zero_point;
        q[i] = static_cast<Q>(std::clamp<long>(v, std::numeric_limits<Q>::min(), std::numeric_limits<Q>::max()));
    }
}

// Computes x = (q - zero_point) * scale. Example for uint8 with q=130, zero point 128 and scale
// 0.1: the result is 0.2.
template <class Q>
void dequantize(const Q* q, float* x, std::size_t n, TfLiteQuantizationParams p) {
    for (std::size_t i = 0; i < n; ++i) x[i] = static_cast<float>(static_cast<int>(q[i]) - p.zero_point) * p.scale;
}

/// Runs one operator; a C status.
int run_op(TfLiteInterpreter* in, const fb::Operator* op) {
    // The first output and first input are taken for every operator. TfLiteInterpreterCreate has
    // already required both lists to be non-empty.
    auto tensor = [&](int i) -> TfLiteTensor& { return in->tensors[static_cast<std::size_t>(i)]; };
    auto& out = tensor(op->outputs()->Get(0));
    auto& a = tensor(op->inputs()->Get(0));
    // Status 1 means the kernel refused: an unsupported type, rank or options. Status 7 means a
    // custom operator found no claiming delegate.
    switch (builtin_of(in->model->model, op)) {
        case fb::BuiltinOperator_ADD: {
            const auto* o = op->builtin_options_as_AddOptions();
            const auto act = o ? o->fused_activation_function() : fb::ActivationFunctionType_NONE;
            // The activation is captured once and applied to each element's sum.
            return broadcast(a, tensor(op->inputs()->Get(1)), out, [&](float x, float y) { return activate(x + y, act); }) ? 0 : 1;
        }
        case fb::BuiltinOperator_MUL: {
            const auto* o = op->builtin_options_as_MulOptions();
            const auto act = o ? o->fused_activation_function() : fb::ActivationFunctionType_NONE;
            return broadcast(a, tensor(op->inputs()->Get(1)), out, [&](float x, float y) { return activate(x * y, act); }) ? 0 : 1;
        }
        case fb::BuiltinOperator_CONV_2D: return conv2d(in, op) ? 0 : 1;
        case fb::BuiltinOperator_LOGISTIC:
            if (a.file_type != fb::TensorType_FLOAT32) return 1;
            // Reads as many input elements as the output holds, so the input is assumed to have at
            // least out.count() floats.
            for (std::size_t i = 0; i < out.count(); ++i) out.as<float>()[i] = 1.0f / (1.0f + std::exp(-a.as<float>()[i]));
            return 0;
        case fb::BuiltinOperator_RELU:
            if (a.file_type != fb::TensorType_FLOAT32) return 1;
            for (std::size_t i = 0; i < out.count(); ++i) out.as<float>()[i] = std::max(a.as<float>()[i], 0.0f);
            return 0;
        case fb::BuiltinOperator_RESHAPE:
            // Only bytes move. The result's shape is simply the output's declared dims, and the
            // smaller byte size bounds the copy.
            std::memcpy(out.data, a.data, std::min(out.bytes, a.bytes));
            return 0;
        case fb::BuiltinOperator_CONCATENATION: return concatenation(in, op) ? 0 : 1;
        // QUANTIZE uses the output's parameters and DEQUANTIZE uses the input's, the side that
        // holds the integer values.
        case fb::BuiltinOperator_QUANTIZE:
            if (a.file_type != fb::TensorType_FLOAT32) return 1;
            if (out.file_type == fb::TensorType_INT8) quantize(a.as<float>(), out.as<std::int8_t>(), out.count(), out.quant);
            else if (out.file_type == fb::TensorType_UINT8) quantize(a.as<float>(), out.as<std::uint8_t>(), out.count(), out.quant);
            else return 1;
            return 0;
        case fb::BuiltinOperator_DEQUANTIZE:
            if (out.file_type != fb::TensorType_FLOAT32) return 1;
            if (a.file_type == fb::TensorType_INT8) dequantize(a.as<std::int8_t>(), out.as<float>(), out.count(), a.quant);
            else if (a.file_type == fb::TensorType_UINT8) dequantize(a.as<std::uint8_t>(), out.as<float>(), out.count(), a.quant);
            else return 1;
            return 0;
        case fb::BuiltinOperator_CUSTOM: {
            const char* name = op_name(in->model->model, op);
            // Delegates are asked in the order they were added. The first one that claims the name
            // runs it with input 0 and output 0, and its status is returned as is.
            for (FakeDelegate* d : in->delegates) {
                if (d->claims_custom && d->claims_custom(d, name)) return d->run_custom(d, name, a.data, a.bytes, out.data, out.bytes);
            }
            // Reached when no attached delegate claims the name at run time, even though one did
            // at creation.
            return 7;
        }
        default: return 1;
    }
}

// Applies the same claim test as run_op, but at interpreter creation. model is not consulted.
bool custom_claimed(const TfLiteModel* model, const std::vector<FakeDelegate*>& delegates, const char* name) {
    (void)model;
    for (FakeDelegate* d : delegates) {
        if (d->claims_custom && d->claims_custom(d, name)) return true;
    }
    return false;
}

}  // namespace

// Returns null for null data, fewer than 8 bytes, a buffer that fails flatbuffers verification, or
// a model without subgraphs or operator codes. Verification runs before any field is read.
FAKE_EXPORT TfLiteModel* TfLiteModelCreate(const void* data, std::size_t size) {
    if (data == nullptr || size < 8) return nullptr;
    flatbuffers::Verifier verifier(static_cast<const std::uint8_t*>(data), size);
    if (!fb::VerifyModelBuffer(verifier)) return nullptr;
    const fb::Model* m = fb::GetModel(data);
    if (m->subgraphs() == nullptr || m->subgraphs()->size() == 0 || m->operator_codes() == nullptr) return nullptr;
    return new TfLiteModel{m, parse_knobs(m->description())};
}

// Deleting null is a no-op.
FAKE_EXPORT void TfLiteModelDelete(TfLiteModel* model) { delete model; }

FAKE_EXPORT TfLiteInterpreterOptions* TfLiteInterpreterOptionsCreate() { return new TfLiteInterpreterOptions(); }
// The trace line lets tests order options deletion against interpreter and delegate deletion.
FAKE_EXPORT void TfLiteInterpreterOptionsDelete(TfLiteInterpreterOptions* options) {
    fake_trace("options_delete");
    delete options;
}
// Recorded and traced only. Kernels run on the calling thread.
FAKE_EXPORT void TfLiteInterpreterOptionsSetNumThreads(TfLiteInterpreterOptions* options, std::int32_t n) {
    options->num_threads = n;
    fake_trace(("set_num_threads " + std::to_string(n)).c_str());
}
// A null pointer, or one without the magic word, is dropped silently. The "add_delegate" trace
// line is written either way.
FAKE_EXPORT void TfLiteInterpreterOptionsAddDelegate(TfLiteInterpreterOptions* options, void* delegate) {
    auto* d = static_cast<FakeDelegate*>(delegate);
    if (d != nullptr && d->magic == FAKE_DELEGATE_MAGIC) options->delegates.push_back(d);
    fake_trace("add_delegate");
}
#ifndef FAKE_NO_PROFILER
// Stored untyped and reinterpreted as a FakeProfiler when an interpreter is created from these
// options.
FAKE_EXPORT void TfLiteInterpreterOptionsSetTelemetryProfiler(TfLiteInterpreterOptions* options, void* profiler) {
    options->profiler = profiler;
}
#endif
#ifndef FAKE_NO_CANCELLATION
// Accepted and ignored, always returning 0.
FAKE_EXPORT int TfLiteInterpreterOptionsEnableCancellation(TfLiteInterpreterOptions*, bool) { return 0; }
#endif
// A fixed version string.
FAKE_EXPORT const char* TfLiteVersion() { return "2.14.0-fake"; }

// Every check happens before anything is allocated. A rejected graph returns null with no trace
// line and no change to any delegate's attached count.
FAKE_EXPORT TfLiteInterpreter* TfLiteInterpreterCreate(const TfLiteModel* model, const TfLiteInterpreterOptions* options) {
    if (model == nullptr) return nullptr;
    const fb::Model* m = model->model;
    const fb::SubGraph* g = m->subgraphs()->Get(0);
    if (g->tensors() == nullptr || g->operators() == nullptr) return nullptr;
    // The interpreter keeps its own copy, so options may be deleted, or have more delegates added,
    // afterwards without affecting it.
    std::vector<FakeDelegate*> delegates = options ? options->delegates : std::vector<FakeDelegate*>{};
    // Every operator must have a kernel here or in a delegate.
    for (const fb::Operator* op : *g->operators()) {
        if (op->opcode_index() >= m->operator_codes()->size() || op->inputs() == nullptr || op->outputs() == nullptr ||
            op->inputs()->size() == 0 || op->outputs()->size() == 0) {
            return nullptr;
        }
        const char* name = op_name(m, op);
        if (name == nullptr) return nullptr;
        // A custom operator needs a delegate that claims it at creation time. Otherwise creation
        // fails, as with an unsupported builtin.
        if (builtin_of(m, op) == fb::BuiltinOperator_CUSTOM && !custom_claimed(model, delegates, name)) return nullptr;
        for (auto idx : *op->inputs()) if (idx >= static_cast<int>(g->tensors()->size())) return nullptr;
        // Every output index must name a tensor of subgraph 0.
        for (auto idx : *op->outputs()) if (idx < 0 || idx >= static_cast<int>(g->tensors()->size())) return nullptr;
    }
    // Stores the model pointer, so the model must outlive the interpreter.
    auto* in = new TfLiteInterpreter{model, g, {}, std::move(delegates),
                                     options ? static_cast<FakeProfiler*>(options->profiler) : nullptr};
    in->tensors.resize(g->tensors()->size());
    for (std::size_t i = 0; i < in->tensors.size(); ++i) {
        const fb::Tensor* t = g->tensors()->Get(static_cast<flatbuffers::uoffset_t>(i));
        TfLiteTensor& x = in->tensors[i];
        x.file_type = t->type();
        if (t->shape()) x.dims.assign(t->shape()->begin(), t->shape()->end());
        if (t->name()) x.name.assign(t->name()->c_str(), t->name()->size());
        // Only the first scale and zero point are kept, so per-channel parameters reduce to
        // channel 0's. Without a scale the tensor keeps {0, 0}.
        if (const auto* q = t->quantization(); q && q->scale() && q->scale()->size() > 0) {
            x.quant.scale = q->scale()->Get(0);
            x.quant.zero_point = q->zero_point() && q->zero_point()->size() > 0
                                     ? static_cast<std::int32_t>(q->zero_point()->Get(0))
                                     : 0;
        }
        // Example: a float tensor of {1,4,4,3} gets 48 * 4 = 192 bytes.
        x.bytes = x.count() * element_size(x.file_type);
    }
    // The counts let the delegate-delete functions trace a delete that happens while an
    // interpreter still uses the delegate.
    for (FakeDelegate* d : in->delegates) ++d->attached;
    fake_trace("interpreter_create");
    return in;
}

// A null interpreter is ignored. Otherwise each delegate's attached count drops by one.
FAKE_EXPORT void TfLiteInterpreterDelete(TfLiteInterpreter* in) {
    if (in == nullptr) return;
    for (FakeDelegate* d : in->delegates) --d->attached;
    fake_trace("interpreter_delete");
    delete in;
}

// A nonzero allocate_status knob is returned before anything is touched, leaving allocated false
// so Invoke then returns 1. A repeated call reassigns storage, zeroing non-constant tensors again.
FAKE_EXPORT int TfLiteInterpreterAllocateTensors(TfLiteInterpreter* in) {
    const Knobs& k = in->model->knobs;
    if (k.allocate_status != 0) return k.allocate_status;
    const fb::Model* m = in->model->model;
    for (std::size_t i = 0; i < in->tensors.size(); ++i) {
        TfLiteTensor& x = in->tensors[i];
        const fb::Tensor* t = in->graph->tensors()->Get(static_cast<flatbuffers::uoffset_t>(i));
        const auto* buffers = m->buffers();
        // A missing buffer table or an out-of-range buffer index is treated as a tensor without
        // constant data.
        const fb::Buffer* b = buffers && t->buffer() < buffers->size() ? buffers->Get(t->buffer()) : nullptr;
        if (b && b->data() && b->data()->size() > 0) {
            // Constant bytes shorter than the declared size fail with 1. Tensors processed earlier
            // in the loop keep their data, but allocated stays false.
            if (b->data()->size() < x.bytes) return 1;
            // Constant data is read in place from the model bytes, as the real library does.
            x.data = const_cast<std::uint8_t*>(b->data()->data());
        } else {
            // Non-constant tensors start zero-filled.
            x.storage.assign(x.bytes, 0);
            x.data = x.storage.data();
        }
    }
    // The knob indexes the graph's input list, not the tensor table. An out-of-range value is
    // ignored, and once set the flag stays set.
    if (k.unset_dims >= 0 && static_cast<std::size_t>(k.unset_dims) < in->graph->inputs()->size()) {
        in->tensors[static_cast<std::size_t>(in->graph->inputs()->Get(static_cast<flatbuffers::uoffset_t>(k.unset_dims)))].unset_dims = true;
    }
    in->allocated = true;
    return 0;
}

// Runs in a fixed order: the allocation check, the invoke_status knob, every delegate's
// before_invoke hook with input 0, then the operators in file order.
FAKE_EXPORT int TfLiteInterpreterInvoke(TfLiteInterpreter* in) {
    if (!in->allocated) return 1;
    if (in->model->knobs.invoke_status != 0) return in->model->knobs.invoke_status;
    const auto* inputs = in->graph->inputs();
    if (inputs && inputs->size() > 0) {
        TfLiteTensor& input0 = in->tensors[static_cast<std::size_t>(inputs->Get(0))];
        // Every delegate with a hook sees input 0 before any operator runs. This is where a bound
        // DMA-BUF's bytes land in the input.
        for (FakeDelegate* d : in->delegates) {
            if (d->before_invoke) d->before_invoke(d, input0.data, input0.bytes);
        }
    }
    // The operator's position in the graph, passed to the profiler with each event.
    std::int64_t index = 0;
    for (const fb::Operator* op : *in->graph->operators()) {
        const char* name = op_name(in->model->model, op);
        const bool custom = builtin_of(in->model->model, op) == fb::BuiltinOperator_CUSTOM;
        int status = 0;
        // Custom operators are timed here with steady_clock and reported in one op_invoke call.
        // Builtins get a begin/end pair. In both cases the profiler hears about the operator even
        // when it fails.
        if (in->profiler != nullptr && custom) {
            // Delegate kernels report their time in one call.
            const auto t0 = std::chrono::steady_clock::now();
            status = run_op(in, op);
            const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
            in->profiler->op_invoke(in->profiler, name, static_cast<std::uint64_t>(us.count()), index, 0);
        } else if (in->profiler != nullptr) {
            const std::uint32_t handle = in->profiler->begin(in->profiler, name, index, 0);
            status = run_op(in, op);
            in->profiler->end(in->profiler, handle);
        } else {
            status = run_op(in, op);
        }
        // The first failing status is returned and later operators are not run.
        if (status != 0) return status;
        ++index;
    }
    return 0;
}

FAKE_EXPORT std::int32_t TfLiteInterpreterGetInputTensorCount(const TfLiteInterpreter* in) {
    return in->graph->inputs() ? static_cast<std::int32_t>(in->graph->inputs()->size()) : 0;
}
// Returns a mutable tensor so the caller can fill its data. i is a position in the inputs list,
// mapped to the tensor table index.
FAKE_EXPORT TfLiteTensor* TfLiteInterpreterGetInputTensor(const TfLiteInterpreter* in, std::int32_t i) {
    if (i < 0 || i >= TfLiteInterpreterGetInputTensorCount(in)) return nullptr;
    auto* self = const_cast<TfLiteInterpreter*>(in);
    return &self->tensors[static_cast<std::size_t>(in->graph->inputs()->Get(static_cast<flatbuffers::uoffset_t>(i)))];
}
FAKE_EXPORT std::int32_t TfLiteInterpreterGetOutputTensorCount(const TfLiteInterpreter* in) {
    return in->graph->outputs() ? static_cast<std::int32_t>(in->graph->outputs()->size()) : 0;
}
FAKE_EXPORT const TfLiteTensor* TfLiteInterpreterGetOutputTensor(const TfLiteInterpreter* in, std::int32_t i) {
    if (i < 0 || i >= TfLiteInterpreterGetOutputTensorCount(in)) return nullptr;
    // The null_output knob makes an otherwise valid index return null.
    if (i == in->model->knobs.null_output) return nullptr;
    return &in->tensors[static_cast<std::size_t>(in->graph->outputs()->Get(static_cast<flatbuffers::uoffset_t>(i)))];
}

FAKE_EXPORT int TfLiteTensorType(const TfLiteTensor* t) { return api_type_of(t->file_type); }
FAKE_EXPORT std::int32_t TfLiteTensorNumDims(const TfLiteTensor* t) {
    // Reports -1 for the input chosen by the unset_dims knob.
    return t->unset_dims ? -1 : static_cast<std::int32_t>(t->dims.size());
}
// There is no range check, so i must be below TfLiteTensorNumDims.
FAKE_EXPORT std::int32_t TfLiteTensorDim(const TfLiteTensor* t, std::int32_t i) { return t->dims[static_cast<std::size_t>(i)]; }
FAKE_EXPORT std::size_t TfLiteTensorByteSize(const TfLiteTensor* t) { return t->bytes; }
// Null before TfLiteInterpreterAllocateTensors. After it, this may point into the model bytes for
// constant tensors.
FAKE_EXPORT void* TfLiteTensorData(const TfLiteTensor* t) { return t->data; }
// An empty string when the file gives no name. It stays valid as long as the interpreter lives.
FAKE_EXPORT const char* TfLiteTensorName(const TfLiteTensor* t) { return t->name.c_str(); }
FAKE_EXPORT TfLiteQuantizationParams TfLiteTensorQuantizationParams(const TfLiteTensor* t) { return t->quant; }

#ifndef FAKE_NO_XNNPACK
// Larger than two registers, as the real record is: returned through a caller-provided buffer.
struct FakeXnnpackOptions {
    std::int32_t num_threads;
    std::uint32_t flags;
    void* weights_cache;
    bool handle_variable_ops;
    const char* weight_cache_file_path;
    int weight_cache_file_descriptor;
};
// Guarantees the record exceeds 16 bytes, so returning it by value goes through a caller-provided
// buffer.
static_assert(sizeof(FakeXnnpackOptions) > 16);

// Defaults are 0 threads and no flags, with no weight cache, cache path or cache descriptor (-1).
FAKE_EXPORT FakeXnnpackOptions TfLiteXNNPackDelegateOptionsDefault() { return FakeXnnpackOptions{0, 0, nullptr, false, nullptr, -1}; }
// Null options trace threads=-1. The delegate is value-initialised, so its hooks are null: it
// never claims custom operators and has no before_invoke, which the interpreter checks before
// calling.
FAKE_EXPORT void* TfLiteXNNPackDelegateCreate(const FakeXnnpackOptions* options) {
    auto* d = new FakeDelegate{};
    d->magic = FAKE_DELEGATE_MAGIC;
    d->kind = FAKE_DELEGATE_XNNPACK;
    d->name = "xnnpack";
    fake_trace(("xnnpack_create threads=" + std::to_string(options ? options->num_threads : -1)).c_str());
    return d;
}
FAKE_EXPORT void TfLiteXNNPackDelegateDelete(void* delegate) {
    auto* d = static_cast<FakeDelegate*>(delegate);
    // Traces separately when the delegate is deleted while an interpreter still counts it as
    // attached.
    fake_trace(d->attached > 0 ? "xnnpack_delete while attached" : "xnnpack_delete");
    delete d;
}
#endif
