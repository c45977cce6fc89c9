#pragma once

// A stand-in for the GL side of pixel-buffer tensors, for tests. `FakePboGl` plays the GL worker:
// it owns heap-backed "GL buffers" and records every request; `ops()` hands out an operation table
// per tensor, as the GL back-end gives every pixel-buffer tensor its own handle on its queue.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "velmora/tensor/pbo.hpp"

namespace velmora::fakes {

class FakePboGl : public std::enable_shared_from_this<FakePboGl> {
public:
    /// How the next map or unmap requests answer.
    enum class Answer : std::uint8_t {
        Ok,
        Disconnected,  // PboDisconnected
        Failed,        // NotImplemented "GL PBO map failed: fake" / "GL PBO unmap failed: fake"
        Null,          // map only: a null address
    };

    static std::shared_ptr<FakePboGl> create() { return std::shared_ptr<FakePboGl>(new FakePboGl()); }

    /// Makes a zero-filled buffer of `size` bytes; its GL name (1, 2, ...).
    std::uint32_t create_buffer(std::uint64_t size);
    /// A new operation table on this GL side (owned by the tensor it is given to).
    std::shared_ptr<tensor::PboOps> ops();

    void set_map_answer(Answer a);
    void set_unmap_answer(Answer a);
    /// The worker stops: maps and unmaps answer PboDisconnected, deletes do nothing.
    void disconnect();

    /// "map 1 64 ReadWrite", "unmap 1", "delete 1", "release ops", in order.
    std::vector<std::string> events() const;
    void clear();
    /// Buffers created and not yet deleted.
    std::size_t live_buffers() const;
    /// Operation tables handed out and not yet released.
    std::size_t live_ops() const;
    /// The bytes of a live buffer (empty when deleted).
    std::vector<std::uint8_t> contents(std::uint32_t id) const;

private:
    class Ops;
    FakePboGl() = default;

    mutable std::mutex lock_;
    std::map<std::uint32_t, std::vector<std::uint8_t>> buffers_;
    std::vector<std::string> events_;
    std::uint32_t next_id_ = 1;
    std::size_t live_ops_ = 0;
    Answer map_answer_ = Answer::Ok;
    Answer unmap_answer_ = Answer::Ok;
    bool connected_ = true;
};

}  // namespace velmora::fakes
