// The GL worker thread, the converter front and the pixel-buffer operations.

#include "worker.hpp"

#include <atomic>
#include <future>
#include <string>
#include <thread>

#include "velmora/common/env.hpp"
#include "velmora/common/log.hpp"
#include "velmora/common/thread.hpp"
#include "velmora/tensor/tensor_dyn.hpp"

namespace velmora::image {

// The return after the switch covers values outside the enumerators.
std::string_view transfer_backend_name(TransferBackend t) noexcept {
    switch (t) {
        case TransferBackend::DmaBuf:
            return "DmaBuf";
        case TransferBackend::Pbo:
            return "Pbo";
        case TransferBackend::Sync:
            return "Sync";
    }
    return "Sync";
}

namespace gl {

// Indexed by the enumerator's value, so the names must stay in enum order.
std::string_view message_name(GlMessageKind k) noexcept {
    static constexpr std::string_view names[] = {"ImageConvert",
                                                 "ImageConvertFenced",
                                                 "Flush",
                                                 "SetColors",
                                                 "DrawDecodedMasks",
                                                 "DrawProtoMasks",
                                                 "SetInt8Interpolation",
                                                 "SetColorimetryMode",
                                                 "CacheStats",
                                                 "FeedStats",
                                                 "PboCreate",
                                                 "PboMap",
                                                 "PboUnmap",
                                                 "PboDelete",
                                                 "CudaRegister",
                                                 "CudaMap",
                                                 "CudaUnmap",
                                                 "CudaUnregister"};
    return names[static_cast<std::size_t>(k)];
}

std::string_view policy_name(GlSerializePolicy p) noexcept {
    return p == GlSerializePolicy::Full ? "Full (per-message global lock)"
                                        : "LifecycleOnly (parallel across processors)";
}

// Only the exact strings "full" and "lifecycle" override the default. "FULL" or an unset variable
// keeps it: Full for Vivante or virtualized GL, LifecycleOnly otherwise.
GlSerializePolicy choose_policy(bool vivante_or_virtualized, const std::optional<std::string>& env) {
    if (env == "full") return GlSerializePolicy::Full;
    if (env == "lifecycle") return GlSerializePolicy::LifecycleOnly;
    return vivante_or_virtualized ? GlSerializePolicy::Full : GlSerializePolicy::LifecycleOnly;
}

// Waits until the queue is empty, which caps it at one pending request. It returns false once the
// channel is closed or the worker has stopped receiving; in that case the message is destroyed
// unrun.
bool Worker::send(GlMessage m) {
    std::unique_lock g(lock_);
    changed_.wait(g, [&] { return queue_.empty() || closed_ || !receiving_; });
    if (closed_ || !receiving_) return false;
    queue_.push_back(std::move(m));
    changed_.notify_all();
    return true;
}

void Worker::close() {
    std::lock_guard g(lock_);
    closed_ = true;
    changed_.notify_all();
}

// After close, remaining requests are still handed out. nullopt comes only when the channel is
// both closed and empty.
std::optional<GlMessage> Worker::receive() {
    std::unique_lock g(lock_);
    changed_.wait(g, [&] { return !queue_.empty() || closed_; });
    if (queue_.empty()) return std::nullopt;
    GlMessage m = std::move(queue_.front());
    queue_.pop_front();
    changed_.notify_all();
    return m;
}

// The pending requests are swapped out under the lock and destroyed after it is released, together
// with whatever their handlers capture. Waiting senders are woken and then see receiving_ false.
void Worker::stop_receiving() {
    std::deque<GlMessage> dropped;
    {
        std::lock_guard g(lock_);
        receiving_ = false;
        dropped.swap(queue_);
        changed_.notify_all();
    }
}

namespace {

// Orders engine creation and release (and, under Full, every request) across all workers.
std::mutex g_gl_global_lock;

// Kinds up to and including PboUnmap in enum order run inside the failure barrier. PboDelete and
// the Cuda kinds run without it.
bool protected_kind(GlMessageKind k) {
    return static_cast<int>(k) <= static_cast<int>(GlMessageKind::PboUnmap);
}

// After the first exception from a protected request, the context counts as poisoned. Every later
// request is refused, or dropped if it has no refuse handler, and never reaches the engine.
void serve(GLProcessorST& engine, GlMessage& m, bool& poisoned) {
    if (poisoned) {
        if (m.refuse) m.refuse(ImageError::internal("GL context is poisoned after a prior panic"));
        return;
    }
    if (!protected_kind(m.kind)) {
        m.run(engine);
        return;
    }
    std::string prefix = "GL thread panicked during " + std::string(message_name(m.kind)) + ": ";
    std::optional<std::string> failure;
    try {
        m.run(engine);
    } catch (const std::exception& e) {
        failure = prefix + e.what();
    } catch (...) {
        failure = prefix + "unknown panic";
    }
    if (!failure) return;
    poisoned = true;
    if (m.refuse) {
        // An exception thrown by the refusal handler is swallowed, so the worker loop keeps
        // running.
        try {
            m.refuse(ImageError::internal(*failure));
        } catch (...) {
        }
    }
}

}  // namespace

void gl_worker_main(std::shared_ptr<Worker> worker, std::optional<EglDisplayKind> display,
                    std::function<void(std::expected<GlCapabilities, ImageError>)> report) {
    // Named, and numbered per converter, so that its trace track and log lines are not taken for
    // those of the thread that made the converter, whose (cut) name it would otherwise inherit.
    static std::atomic<unsigned> next_worker{0};
    set_current_thread_name("GL worker " + std::to_string(next_worker.fetch_add(1)));
    std::unique_ptr<GLProcessorST> engine;
    {
        // Engine creation holds the global lock whatever the policy.
        std::lock_guard g(g_gl_global_lock);
        auto e = GLProcessorST::create(display);
        // stop_receiving comes before report, so any send made once the creator has its answer
        // returns false instead of waiting.
        if (!e) {
            worker->stop_receiving();
            report(std::unexpected(e.error()));
            return;
        }
        engine = std::move(*e);
    }
    bool vivante = engine->is_vivante();
    // Float and half-float colour buffers are reported as absent on Vivante, even when the engine
    // supports them.
    report(GlCapabilities{static_cast<std::uint8_t>(engine->float_color_buffers() && !vivante),
                          static_cast<std::uint8_t>(engine->half_float_color_buffers() && !vivante),
                          engine->transfer()});
    GlSerializePolicy policy =
        choose_policy(vivante || engine->is_virtualized(), env_raw("VELMORA_GL_SERIALIZE"));
    VELMORA_DEBUG(kLogThreaded, "GL serialization policy: {}", policy_name(policy));
    bool poisoned = false;
    while (auto m = worker->receive()) {
        std::unique_lock<std::mutex> full;
        // Under Full, the global lock is held for the whole of each request. Under LifecycleOnly,
        // requests on different workers run in parallel.
        if (policy == GlSerializePolicy::Full) full = std::unique_lock(g_gl_global_lock);
        serve(*engine, *m, poisoned);
    }
    // The loop ends once the channel is closed and drained. The engine is released under the
    // global lock, and later sends, such as PBO deletes from surviving tensors, then return false.
    std::lock_guard g(g_gl_global_lock);
    engine.reset();
    worker->stop_receiving();
}

namespace {

// Sends a request whose handler answers through a one-shot reply, and waits for the answer.
template <class T, class Op>
std::expected<T, ImageError> request(Worker* worker, GlMessageKind kind, Op op) {
    // A null worker is a converter without a running thread.
    if (!worker) return std::unexpected(ImageError::internal("GL processor is shutting down"));
    auto reply = std::make_shared<std::promise<std::expected<T, ImageError>>>();
    auto answer = reply->get_future();
    // The promise is shared between the run and refuse handlers, so exactly one of them sets the
    // answer for a served or refused request. The result of op must already be std::expected<T,
    // ImageError>.
    GlMessage m{kind, [reply, op](GLProcessorST& e) { reply->set_value(op(e)); },
                [reply](const ImageError& err) { reply->set_value(std::unexpected(err)); }};
    if (!worker->send(std::move(m)))
        return std::unexpected(ImageError::internal("GL converter thread exited"));
    try {
        return answer.get();
    } catch (const std::future_error&) {
        return std::unexpected(ImageError::internal("GL converter error messaging closed without update"));
    }
}

// The pixel-buffer operations of the tensors this converter made; they reach the worker only
// while it still receives.
class GlWorkerPboOps final : public tensor::PboOps {
  public:
    // Holds the worker weakly, so tensors that outlive the converter neither keep the thread's
    // channel alive nor block on it.
    explicit GlWorkerPboOps(std::weak_ptr<Worker> worker) : worker_(std::move(worker)) {}

    std::expected<void*, tensor::TensorError> map_buffer(std::uint32_t id, std::uint64_t size,
                                                         tensor::CpuAccess) override {
        auto w = worker_.lock();
        // Once the converter and its worker are gone, map and unmap report a disconnected PBO
        // without sending anything.
        if (!w) return std::unexpected(tensor::TensorError::pbo_disconnected());
        auto r = request<void*>(w.get(), GlMessageKind::PboMap,
                                [id, size](GLProcessorST& e) { return e.pbo_map(id, size); });
        if (!r)
            return std::unexpected(
                tensor::TensorError::invalid_operation("GL PBO map failed: " + r.error().debug()));
        return *r;
    }
    std::expected<void, tensor::TensorError> unmap_buffer(std::uint32_t id) override {
        auto w = worker_.lock();
        if (!w) return std::unexpected(tensor::TensorError::pbo_disconnected());
        auto r = request<void>(w.get(), GlMessageKind::PboUnmap,
                               [id](GLProcessorST& e) { return e.pbo_unmap(id); });
        if (!r)
            return std::unexpected(
                tensor::TensorError::invalid_operation("GL PBO unmap failed: " + r.error().debug()));
        return {};
    }
    // Fire and forget: there is no refusal handler and the result of send is ignored. A delete
    // after the worker stops receiving is silently dropped.
    void delete_buffer(std::uint32_t id) override {
        if (auto w = worker_.lock())
            w->send(GlMessage{GlMessageKind::PboDelete, [id](GLProcessorST& e) { e.pbo_delete(id); }, {}});
    }

  private:
    std::weak_ptr<Worker> worker_;
};

}  // namespace

}  // namespace gl

std::expected<std::unique_ptr<GLConverter>, ImageError> GLConverter::create(
    std::optional<EglDisplayKind> display) {
    auto worker = std::make_shared<gl::Worker>();
    auto started = std::make_shared<std::promise<std::expected<GlCapabilities, ImageError>>>();
    auto answer = started->get_future();
    // The thread owns the engine from start to end. The callback fulfils `started` once, with the
    // capabilities or the creation error.
    std::thread t(
        gl::gl_worker_main, worker, display,
        [started](std::expected<GlCapabilities, ImageError> r) { started->set_value(std::move(r)); });
    // This placeholder is always replaced by the answer or by the messaging error.
    std::expected<GlCapabilities, ImageError> caps = std::unexpected(ImageError::internal(""));
    try {
        caps = answer.get();
    } catch (const std::future_error&) {
        caps = std::unexpected(ImageError::internal("GL converter error messaging closed without update"));
    }
    if (!caps) {
        // On failure, the thread has already stopped receiving and returns right after reporting,
        // so it is detached rather than joined.
        t.detach();
        return std::unexpected(caps.error());
    }
    std::unique_ptr<GLConverter> c(new GLConverter());
    c->worker_ = std::move(worker);
    c->thread_ = std::move(t);
    c->caps_ = *caps;
    return c;
}

// close lets the worker finish the requests already queued, and join waits for the engine to be
// released.
GLConverter::~GLConverter() {
    if (worker_) worker_->close();
    if (thread_.joinable()) thread_.join();
}

std::expected<void, ImageError> GLConverter::convert(const tensor::TensorDyn& src, tensor::TensorDyn& dst,
                                                     Rotation rotation, Flip flip, const Crop& crop) {
    // src and dst are captured by reference. This holds because request blocks until the worker
    // answers.
    return gl::request<void>(worker_.get(), gl::GlMessageKind::ImageConvert,
                             [&src, &dst, rotation, flip, crop](gl::GLProcessorST& e) {
                                 return e.convert_impl(src, dst, rotation, flip, crop);
                             });
}

std::expected<void, ImageError> GLConverter::set_colorimetry(ColorimetryMode mode) {
    return gl::request<void>(worker_.get(), gl::GlMessageKind::SetColorimetryMode,
                             [mode](gl::GLProcessorST& e) {
                                 e.set_colorimetry(mode);
                                 return std::expected<void, ImageError>{};
                             });
}

std::expected<std::array<ImportCacheStats, 3>, ImageError> GLConverter::cache_stats() {
    return gl::request<std::array<ImportCacheStats, 3>>(
        worker_.get(), gl::GlMessageKind::CacheStats, [](gl::GLProcessorST& e) {
            return std::expected<std::array<ImportCacheStats, 3>, ImageError>(e.cache_stats());
        });
}

std::expected<FeedStats, ImageError> GLConverter::feed_stats() {
    return gl::request<FeedStats>(worker_.get(), gl::GlMessageKind::FeedStats, [](gl::GLProcessorST& e) {
        return std::expected<FeedStats, ImageError>(e.feed_stats());
    });
}

std::expected<tensor::TensorDyn, ImageError> GLConverter::create_pbo_image(std::uint64_t width,
                                                                           std::uint64_t height,
                                                                           tensor::PixelFormat format,
                                                                           tensor::ElementType dtype) {
    // Only one-byte elements are allowed, so the buffer size in bytes equals the element count.
    if (dtype != tensor::ElementType::U8 && dtype != tensor::ElementType::I8) {
        return std::unexpected(ImageError::not_supported("PBO images of this converter are u8 or i8"));
    }
    std::uint64_t channels = tensor::pixel_channels(format);
    // For example, 640 x 480 RGB gives 640 * 480 * 3 = 921600 bytes.
    std::uint64_t size = width * height * channels;
    auto id = gl::request<GLuint>(worker_.get(), gl::GlMessageKind::PboCreate,
                                  [size](gl::GLProcessorST& e) { return e.pbo_create(size); });
    if (!id) return std::unexpected(id.error());
    auto ops = std::make_shared<gl::GlWorkerPboOps>(worker_);
    // The tensor has shape height, width, channels, and its map, unmap and delete calls go through
    // the worker.
    auto t = tensor::TensorDyn::from_pbo(*id, size, {height, width, channels}, dtype, std::nullopt, ops);
    if (!t) return std::unexpected(ImageError::tensor(t.error().debug()));
    if (auto r = t->set_format(format); !r) return std::unexpected(ImageError::tensor(r.error().debug()));
    std::uint64_t identity = t->core().buffer_identity();
    // This reuses the PboCreate kind, so registering the tensor's buffer identity with the PBO id
    // also runs inside the failure barrier.
    auto reg = gl::request<void>(worker_.get(), gl::GlMessageKind::PboCreate,
                                 [identity, id = *id](gl::GLProcessorST& e) {
                                     e.pbo_register(identity, id);
                                     return std::expected<void, ImageError>{};
                                 });
    if (!reg) return std::unexpected(reg.error());
    return std::move(*t);
}

}  // namespace velmora::image
