// A handle that ends what it stands for when it goes: a scheduled event, a pin listener. The
// source gives ids and takes them back with cancel(id); a cancelled or finished id is ignored.
#pragma once

#include <cstdint>

namespace vardo::sim {

// Movable, not copyable; assigning another handle ends the one held. Must not outlive its
// source.
template <class Source>
class Scoped {
  public:
    Scoped() = default;
    Scoped(Source* source, uint64_t id) : source_(source), id_(id) {}
    Scoped(Scoped&& o) noexcept : source_(o.source_), id_(o.id_) { o.id_ = 0; }
    Scoped& operator=(Scoped&& o) noexcept {
        if (this != &o) {
            cancel();
            source_ = o.source_;
            id_ = o.id_;
            o.id_ = 0;
        }
        return *this;
    }
    Scoped(const Scoped&) = delete;
    Scoped& operator=(const Scoped&) = delete;
    ~Scoped() { cancel(); }
    void cancel() {
        if (id_ && source_) source_->cancel(id_);
        id_ = 0;
    }
    // Still in force (for an event: not yet run).
    bool pending() const { return id_ && source_ && source_->pending(id_); }

  private:
    Source* source_ = nullptr;
    uint64_t id_ = 0;
};

}  // namespace vardo::sim
