/*
 * Backs FakePboGl with a map from GL name to a zero-filled byte vector and an event log, both
 * behind one mutex that the Ops tables lock as well. Each ops() call counts a new Ops holding a
 * shared_ptr to its FakePboGl, so the GL side outlives every table. Map, unmap and delete on a
 * table log an event and consult the configured answers, while disconnect makes map and unmap
 * report PboDisconnected and delete do nothing. ops() relies on shared_from_this, so the object
 * must come from create().
 */
#include "velmora/fakes/pbo.hpp"

#include "velmora/tensor/error.hpp"

namespace velmora::fakes {

class FakePboGl::Ops : public tensor::PboOps {
public:
    explicit Ops(std::shared_ptr<FakePboGl> gl) : gl_(std::move(gl)) {}
    // Each released table counts down and logs "release ops"; until then it keeps the GL side
    // alive.
    ~Ops() override {
        std::lock_guard guard(gl_->lock_);
        --gl_->live_ops_;
        gl_->events_.emplace_back("release ops");
    }

    std::expected<void*, tensor::TensorError> map_buffer(std::uint32_t id, std::uint64_t size,
                                                         tensor::CpuAccess access) override {
        std::lock_guard guard(gl_->lock_);
        gl_->events_.push_back("map " + std::to_string(id) + " " + std::to_string(size) + " " +
                               std::string(tensor::cpu_access_name(access)));
        // A disconnected worker overrides the configured answer; the event is logged before any
        // answer, so failed maps appear in the log too.
        const Answer a = gl_->connected_ ? gl_->map_answer_ : Answer::Disconnected;
        if (a == Answer::Disconnected) return std::unexpected(tensor::TensorError::pbo_disconnected());
        if (a == Answer::Failed) return std::unexpected(tensor::TensorError::not_implemented("GL PBO map failed: fake"));
        auto it = gl_->buffers_.find(id);
        // Null and an unknown name both give a null address as success, not an error.
        if (a == Answer::Null || it == gl_->buffers_.end()) return nullptr;
        // The address points into the vector and stays valid until a delete erases the buffer;
        // unmap leaves it alone.
        return it->second.data();
    }

    std::expected<void, tensor::TensorError> unmap_buffer(std::uint32_t id) override {
        std::lock_guard guard(gl_->lock_);
        gl_->events_.push_back("unmap " + std::to_string(id));
        const Answer a = gl_->connected_ ? gl_->unmap_answer_ : Answer::Disconnected;
        if (a == Answer::Disconnected) return std::unexpected(tensor::TensorError::pbo_disconnected());
        if (a == Answer::Failed) {
            return std::unexpected(tensor::TensorError::not_implemented("GL PBO unmap failed: fake"));
        }
        return {};
    }

    void delete_buffer(std::uint32_t id) override {
        std::lock_guard guard(gl_->lock_);
        // After disconnect a delete neither logs nor frees, so the buffer still counts in
        // live_buffers.
        if (!gl_->connected_) return;
        gl_->events_.push_back("delete " + std::to_string(id));
        gl_->buffers_.erase(id);
    }

private:
    std::shared_ptr<FakePboGl> gl_;
};

std::uint32_t FakePboGl::create_buffer(std::uint64_t size) {
    std::lock_guard guard(lock_);
    // Names start at 1 and are never reused within one FakePboGl.
    const std::uint32_t id = next_id_++;
    buffers_[id].assign(static_cast<std::size_t>(size), 0);
    return id;
}

std::shared_ptr<tensor::PboOps> FakePboGl::ops() {
    {
        std::lock_guard guard(lock_);
        ++live_ops_;
    }
    return std::make_shared<Ops>(shared_from_this());
}

void FakePboGl::set_map_answer(Answer a) {
    std::lock_guard guard(lock_);
    map_answer_ = a;
}

void FakePboGl::set_unmap_answer(Answer a) {
    std::lock_guard guard(lock_);
    unmap_answer_ = a;
}

void FakePboGl::disconnect() {
    std::lock_guard guard(lock_);
    connected_ = false;
}

std::vector<std::string> FakePboGl::events() const {
    std::lock_guard guard(lock_);
    return events_;
}

void FakePboGl::clear() {
    std::lock_guard guard(lock_);
    events_.clear();
}

std::size_t FakePboGl::live_buffers() const {
    std::lock_guard guard(lock_);
    return buffers_.size();
}

std::size_t FakePboGl::live_ops() const {
    std::lock_guard guard(lock_);
    return live_ops_;
}

std::vector<std::uint8_t> FakePboGl::contents(std::uint32_t id) const {
    std::lock_guard guard(lock_);
    auto it = buffers_.find(id);
    return it == buffers_.end() ? std::vector<std::uint8_t>{} : it->second;
}

}  // namespace velmora::fakes
