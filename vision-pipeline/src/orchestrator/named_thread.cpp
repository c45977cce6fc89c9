/*
 * Runs bodies on pthreads that carry a name, and keeps that name in three places: a thread-local
 * copy read by thread_full_name, the OS thread name set through set_current_thread_name, and a
 * process-wide map from thread id to name guarded by one mutex. spawn hands a heap State to
 * thread_main, which names the thread while the body runs and turns any escaping exception into a
 * panic string. join waits for the thread, takes that string and drops the State. The destructor
 * and move assignment both join first, so a NamedThread is never destroyed or overwritten while it
 * still owns an unjoined thread.
 */
#include "velmora/vision-pipeline/orchestrator/named_thread.hpp"

#include <exception>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include "velmora/common/thread.hpp"

namespace velmora::vision_pipeline {
namespace {

struct Registry {
    std::mutex mutex;
    std::unordered_map<std::uint32_t, std::string> names;
};

Registry& registry() {
    static Registry* r = new Registry;  // never destroyed: threads may name themselves during exit
    return *r;
}

// Read back only by thread_full_name on the same thread.
thread_local std::string t_full_name;

}  // namespace

void set_thread_full_name(std::string_view name) {
    t_full_name.assign(name);
    (void)velmora::set_current_thread_name(name);
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    // Keyed by current_thread_id, so naming the same thread again overwrites its earlier entry.
    r.names[velmora::current_thread_id()] = std::string(name);
}

std::string thread_full_name() { return t_full_name; }

std::optional<std::string> registered_thread_name(std::uint32_t tid) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.names.find(tid);
    // Threads that never named themselves, or whose ScopedThreadName has ended, have no entry.
    if (it == r.names.end()) return std::nullopt;
    return it->second;
}

ScopedThreadName::ScopedThreadName(std::string_view name) { set_thread_full_name(name); }

ScopedThreadName::~ScopedThreadName() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.names.erase(velmora::current_thread_id());
}

struct NamedThread::State {
    std::string name;
    std::function<void()> body;
    std::optional<std::string> panic;
    pthread_t handle{};
};

namespace {

void* thread_main(void* arg) {
    auto* state = static_cast<NamedThread::State*>(arg);
    // Lives until thread_main returns, so the registry entry is removed only after the body has
    // finished.
    const ScopedThreadName named(state->name);
    try {
        state->body();
    } catch (const std::exception& e) {
        state->panic = e.what();
    } catch (...) {
        state->panic = "unknown exception";
    }
    // Destroys the callable, and everything it captured, on the worker thread while it is still
    // named, rather than later on the joining thread.
    state->body = nullptr;
    return nullptr;
}

}  // namespace

NamedThread::NamedThread(std::unique_ptr<State> state) : state_(std::move(state)) {}

NamedThread::NamedThread(NamedThread&& other) noexcept = default;

NamedThread& NamedThread::operator=(NamedThread&& other) noexcept {
    // Joins the thread this object already owns before taking over the other one; that thread's
    // panic, if any, is discarded.
    if (this != &other) {
        (void)join();
        state_ = std::move(other.state_);
    }
    return *this;
}

NamedThread::~NamedThread() { (void)join(); }

const std::string& NamedThread::name() const noexcept {
    static const std::string kEmpty;
    // A moved-from or joined object has no State and reports an empty name.
    return state_ ? state_->name : kEmpty;
}

std::expected<NamedThread, Error> NamedThread::spawn(std::string name, std::size_t stack_bytes,
                                                     std::function<void()> body) {
    auto state = std::make_unique<State>();
    state->name = std::move(name);
    state->body = std::move(body);
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    // A stack_bytes of zero keeps the platform's default stack size.
    if (rc == 0 && stack_bytes != 0) rc = pthread_attr_setstacksize(&attr, stack_bytes);
    // The raw State pointer stays valid for the thread's whole life: moving the unique_ptr does
    // not move the State, and join resets it only after pthread_join.
    if (rc == 0) rc = pthread_create(&state->handle, &attr, thread_main, state.get());
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        return std::unexpected(
            Error::with_source(ErrorKind::Internal, "failed to spawn thread", std::error_code(rc, std::system_category())));
    }
    return NamedThread(std::move(state));
}

std::optional<std::string> NamedThread::join() {
    if (!state_) return std::nullopt;
    pthread_join(state_->handle, nullptr);
    auto panic = std::move(state_->panic);
    state_.reset();
    // nullopt means there was no thread to join or the body returned normally; otherwise it holds
    // the exception's what() text or "unknown exception".
    return panic;
}

}  // namespace velmora::vision_pipeline
