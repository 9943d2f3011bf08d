#include "sim/mcu/pins.h"

#include <algorithm>
#include <stdexcept>

namespace vardo::sim {

void Pins::no_pin(PinId pin) {
    throw std::out_of_range("no pin " + pin.name() + " on this chip");
}

void Pins::bad_source() {
    throw std::out_of_range("unknown pin source");
}

// Inlined into change: one call per change of a level, then one per listener.
[[gnu::always_inline]] inline void Pins::notify(PinId pin, Net& n, bool level) {
    // Listeners added while these run hear the next change, not this one; one cancelled
    // meanwhile hears nothing more.
    const size_t count = n.listeners.size(), all = all_.size();
    ++notifying_;
    struct Done {
        Pins& p;
        ~Done() {
            if (--p.notifying_ == 0) p.cancelled_.clear();
        }
    } done{*this};
    for (size_t i = 0; i < count; ++i) {
        const Entry& e = n.listeners[i];
        if (e.fn) e.fn(e.ctx, pin, level);
    }
    for (size_t i = 0; i < all; ++i) {
        const Entry& e = all_[i];
        if (e.fn && (!e.watch || ((e.watch[pin.port] >> pin.pin) & 1))) e.fn(e.ctx, pin, level);
    }
}

// The strongest sources decide; among equals a low one wins. Nobody driving: no change.
// Worked in registers: the source's old bit leaves the side it was on, its new one joins.
void Pins::change(PinId pin, Net& n, unsigned src, uint8_t code) {
    uint64_t lows = n.lows, highs = n.highs;
    if (const uint8_t old = n.sources[src])
        (old & 1 ? highs : lows) &= ~(uint64_t{1} << bit(old, src));
    if (code) (code & 1 ? highs : lows) |= uint64_t{1} << bit(code, src);
    n.sources[src] = code;
    n.lows = lows;
    n.highs = highs;
    const uint64_t any = lows | highs;
    if (!any) return;
    const unsigned top = static_cast<unsigned>(63 - std::countl_zero(any)) & ~7u;
    const bool level = !((lows >> top) & 0xFF);
    if (level == n.level) return;
    n.level = level;
    notify(pin, n, level);
}

void Pins::call_owned(void* ctx, PinId pin, bool level) {
    (*static_cast<Listener*>(ctx))(pin, level);
}

Pins::Entry Pins::make_entry(uint64_t id, Listener l) {
    auto owned = std::make_unique<Listener>(std::move(l));
    void* ctx = owned.get();
    return {id, *owned ? &call_owned : nullptr, ctx, std::move(owned)};
}

void Pins::listen(PinId pin, Listener l) {
    net(pin).listeners.push_back(make_entry(0, std::move(l)));
}

void Pins::listen(PinId pin, Fn fn, void* ctx) {
    net(pin).listeners.push_back({0, fn, ctx, nullptr});
}

void Pins::listen_all(Listener l) {
    all_.push_back(make_entry(0, std::move(l)));
}

void Pins::listen_all(Fn fn, void* ctx, const uint16_t* watch) {
    all_.push_back({0, fn, ctx, nullptr, watch});
}

PinSubscription Pins::subscribe(PinId pin, Listener l) {
    uint64_t id = next_id_++;
    net(pin).listeners.push_back(make_entry(id, std::move(l)));
    return {this, id};
}

PinSubscription Pins::subscribe(PinId pin, Fn fn, void* ctx) {
    uint64_t id = next_id_++;
    net(pin).listeners.push_back({id, fn, ctx, nullptr});
    return {this, id};
}

PinSubscription Pins::subscribe_all(Listener l) {
    uint64_t id = next_id_++;
    all_.push_back(make_entry(id, std::move(l)));
    return {this, id};
}

void Pins::cancel(uint64_t id) {
    auto drop = [&](Listeners& list) {
        for (auto it = list.begin(); it != list.end(); ++it) {
            if (it->id != id) continue;
            if (notifying_) {
                // Its slot stays until no listener runs; it may be the one running now.
                it->fn = nullptr;
                if (it->owned) cancelled_.push_back(std::move(it->owned));
            } else {
                list.erase(it);
            }
            return true;
        }
        return false;
    };
    if (drop(all_)) return;
    for (Net& n : nets_)
        if (drop(n.listeners)) return;
}

bool Pins::pending(uint64_t id) const {
    auto held = [&](const Listeners& list) {
        return std::any_of(list.begin(), list.end(),
                           [&](const Entry& e) { return e.id == id && e.fn; });
    };
    return held(all_) ||
           std::any_of(nets_.begin(), nets_.end(), [&](const Net& n) { return held(n.listeners); });
}

}  // namespace vardo::sim
