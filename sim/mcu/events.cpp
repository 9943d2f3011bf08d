// The event queue: a binary heap of (time, order) with cancelled entries left to fall out.
#include "sim/mcu/events.h"

#include <algorithm>

#include "sim/mcu/board.h"

namespace vardo::sim {

// Runs callbacks in virtual-time order from a heap whose entries point into a table of reusable
// slots. Scheduling stores the callback in a slot and a (time, id) entry in the heap; cancelling
// empties just the slot, so an entry is live while its slot still holds the same id. Dead entries
// leave at the top or in a compaction. front_ follows the heap's top, dead or live, so it is a
// lower bound.
EventQueue::Id EventQueue::schedule(Ticks at, std::function<void()> fn, Owner owner) {
    size_t slot;
    if (!free_.empty()) {
        slot = free_.back();
        free_.pop_back();
    } else {
        slot = slots_.size();
        if (slot > kSlotMask) throw SimFault("too many events scheduled at once");
        slots_.emplace_back();
    }
    Id id = (next_seq_++ << kSlotBits) | slot;
    Slot& s = slots_[slot];
    s.fn = std::move(fn);
    s.id = id;
    s.owner = owner;
    heap_.push_back({at, id});
    std::push_heap(heap_.begin(), heap_.end(), Later{});
    front_ = heap_.front().at;
    ++live_;
    return id;
}

void EventQueue::free_slot(size_t slot) {
    slots_[slot].fn = nullptr;
    slots_[slot].id = 0;
    free_.push_back(static_cast<uint32_t>(slot));
    --live_;
}

void EventQueue::cancel(Id id) {
    size_t slot = id & kSlotMask;
    if (id == 0 || slot >= slots_.size() || slots_[slot].id != id) return;
    free_slot(slot);
    // Sweeps once dead entries outnumber live ones by more than three to one: 68 entries with 17
    // live stay, 69 are compacted.
    if (heap_.size() > 64 && heap_.size() > 4 * live_) compact();
}

void EventQueue::compact() {
    std::erase_if(heap_, [this](const Entry& e) { return !live(e); });
    std::make_heap(heap_.begin(), heap_.end(), Later{});
    front_ = heap_.empty() ? kNever : heap_.front().at;
}

void EventQueue::drop_owned_by(Owner owner) {
    for (size_t i = 0; i < slots_.size(); ++i) {
        if (slots_[i].id != 0 && slots_[i].owner == owner) free_slot(i);
    }
    compact();
}

void EventQueue::skip_dead() const {
    while (!heap_.empty() && !live(heap_.front())) {
        std::pop_heap(heap_.begin(), heap_.end(), Later{});
        heap_.pop_back();
    }
    front_ = heap_.empty() ? kNever : heap_.front().at;
}

bool EventQueue::run_one(Ticks t) {
    skip_dead();
    if (heap_.empty() || heap_.front().at > t) return false;
    size_t slot = heap_.front().id & kSlotMask;
    std::pop_heap(heap_.begin(), heap_.end(), Later{});
    heap_.pop_back();
    front_ = heap_.empty() ? kNever : heap_.front().at;
    std::function<void()> fn = std::move(slots_[slot].fn);
    // The callback is moved out and its slot freed before it runs, because it may schedule events
    // that reuse this slot or make slots_ reallocate.
    free_slot(slot);
    fn();
    return true;
}

}  // namespace vardo::sim
