// Virtual time and the ordered queue of things due in it.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "sim/mcu/scoped.h"

namespace vardo::sim {

// Virtual time: cycles of the 72 MHz core clock.
using Ticks = uint64_t;
constexpr Ticks kTicksPerSecond = 72'000'000;
constexpr Ticks kTicksPerUs = 72;
constexpr Ticks kNever = ~Ticks{0};
constexpr Ticks us(uint64_t n) {
    return n * kTicksPerUs;
}
constexpr Ticks ms(uint64_t n) {
    return n * kTicksPerUs * 1000;
}
inline double seconds(Ticks t) {
    return static_cast<double>(t) / kTicksPerSecond;
}

// Who owns an event: MCU events disappear on a system reset, world events do not.
enum class Owner { Mcu, World };

class EventQueue;
// An event that is cancelled when its handle goes: its owner never hears it after it is gone.
using ScheduledEvent = Scoped<EventQueue>;

class EventQueue {
  public:
    using Id = uint64_t;
    Id schedule(Ticks at, std::function<void()> fn, Owner owner);
    // The same, the event tied to the returned handle's life.
    [[nodiscard]] ScheduledEvent schedule_scoped(Ticks at, std::function<void()> fn, Owner owner) {
        return {this, schedule(at, std::move(fn), owner)};
    }
    void cancel(Id id);
    // Not yet run and not cancelled.
    bool pending(Id id) const {
        return id != 0 && (id & kSlotMask) < slots_.size() && slots_[id & kSlotMask].id == id;
    }
    void drop_owned_by(Owner owner);
    // Asked after every register access: the common case (a live event on top) stays inline.
    Ticks next_time() const {
        if (!heap_.empty() && !live(heap_.front())) skip_dead();
        return heap_.empty() ? kNever : heap_.front().at;
    }
    // A lower bound of next_time() in one load (a cancelled event may still be on top): what
    // the per-access checks ask first.
    Ticks next_time_bound() const { return front_; }
    // Removes and runs the earliest event due at or before t; false if there is none.
    bool run_one(Ticks t);
    size_t size() const { return live_; }

  private:
    // Events run in time order, and in the order they were scheduled at equal times. An
    // id carries its slot in the low bits and its scheduling order above them.
    static constexpr unsigned kSlotBits = 20;
    static constexpr Id kSlotMask = (Id{1} << kSlotBits) - 1;
    struct Entry {
        Ticks at;
        Id id;
    };
    struct Later {
        bool operator()(const Entry& a, const Entry& b) const {
            return a.at != b.at ? a.at > b.at : a.id > b.id;
        }
    };
    struct Slot {
        std::function<void()> fn;
        Id id = 0;  // 0: free
        Owner owner = Owner::Mcu;
    };
    bool live(const Entry& e) const { return slots_[e.id & kSlotMask].id == e.id; }
    void skip_dead() const;
    void free_slot(size_t slot);
    void compact();
    // Cancelled events stay in the heap until they reach its top (or a compaction).
    mutable std::vector<Entry> heap_;
    mutable Ticks front_ = kNever;  // the top's time: kept with every change of the heap
    std::vector<Slot> slots_;
    std::vector<uint32_t> free_;
    size_t live_ = 0;
    Id next_seq_ = 1;
};

}  // namespace vardo::sim
