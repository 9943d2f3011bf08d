#include "sim/mcu/pins.h"

#include <algorithm>
#include <stdexcept>

namespace vardo::sim {

Pins::Net& Pins::net(PinId pin) {
    if (pin.port < 0 || pin.port >= kPorts || pin.pin < 0 || pin.pin >= kPinsPerPort)
        throw std::out_of_range("no pin " + pin.name() + " on this chip");
    return nets_[static_cast<size_t>(pin.port * kPinsPerPort + pin.pin)];
}

const Pins::Net* Pins::find(PinId pin) const {
    if (pin.port < 0 || pin.port >= kPorts || pin.pin < 0 || pin.pin >= kPinsPerPort)
        return nullptr;
    return &nets_[static_cast<size_t>(pin.port * kPinsPerPort + pin.pin)];
}

void Pins::drive(PinId pin, Source src, Strength s, bool level) {
    Net& n = net(pin);
    auto i = static_cast<size_t>(src);
    if (i >= n.sources.size()) throw std::out_of_range("unknown pin source");
    const Drive d{s, s == Strength::None ? false : level};
    // The level was resolved from the sources after their last change: the same sources
    // give the same level (the GPIO drives every pin of a port again at each write).
    if (n.sources[i].strength == d.strength && n.sources[i].level == d.level) return;
    n.sources[i] = d;
    resolve(pin, n);
}

// The strongest sources decide; among equals a low one wins. Nobody driving: no change.
void Pins::resolve(PinId pin, Net& n) {
    Strength best = Strength::None;
    bool level = n.level;
    for (const Drive& d : n.sources) {
        if (d.strength == Strength::None) continue;
        if (d.strength > best) {
            best = d.strength;
            level = d.level;
        } else if (d.strength == best && !d.level) {
            level = false;
        }
    }
    if (level == n.level) return;
    n.level = level;
    // Listeners added while these run hear the next change, not this one; one cancelled
    // meanwhile hears nothing more.
    const size_t count = n.listeners.size(), all = all_.size();
    ++notifying_;
    struct Done {
        unsigned& n;
        ~Done() { --n; }
    } done{notifying_};
    for (size_t i = 0; i < count; ++i)
        if (Entry& e = *n.listeners[i]; e.fn) e.fn(pin, level);
    for (size_t i = 0; i < all; ++i)
        if (Entry& e = *all_[i]; e.fn) e.fn(pin, level);
}

bool Pins::level(PinId pin) const {
    const Net* n = find(pin);
    return n && n->level;
}

Strength Pins::strength(PinId pin) const {
    const Net* n = find(pin);
    if (!n) return Strength::None;
    Strength best = Strength::None;
    for (const Drive& d : n->sources) best = std::max(best, d.strength);
    return best;
}

void Pins::listen(PinId pin, Listener l) {
    net(pin).listeners.push_back(std::make_unique<Entry>(Entry{0, std::move(l)}));
}

PinSubscription Pins::subscribe(PinId pin, Listener l) {
    uint64_t id = next_id_++;
    net(pin).listeners.push_back(std::make_unique<Entry>(Entry{id, std::move(l)}));
    return {this, id};
}

PinSubscription Pins::subscribe_all(Listener l) {
    uint64_t id = next_id_++;
    all_.push_back(std::make_unique<Entry>(Entry{id, std::move(l)}));
    return {this, id};
}

void Pins::cancel(uint64_t id) {
    auto drop = [&](Listeners& list) {
        for (auto it = list.begin(); it != list.end(); ++it) {
            if ((*it)->id != id) continue;
            if (notifying_) {
                (*it)->fn = nullptr;  // its slot stays until no listener runs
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
                           [&](const auto& e) { return e->id == id && e->fn; });
    };
    return held(all_) ||
           std::any_of(nets_.begin(), nets_.end(), [&](const Net& n) { return held(n.listeners); });
}

}  // namespace vardo::sim
