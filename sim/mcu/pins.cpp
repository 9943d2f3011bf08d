#include <algorithm>

#include "sim/mcu/pins.h"

namespace vardo::sim {

void Pins::drive(PinId pin, Source src, Strength s, bool level) {
    Net& n = nets_[pin];
    if (s == Strength::None) {
        n.sources.erase(static_cast<int>(src));
    } else {
        n.sources[static_cast<int>(src)] = {s, level};
    }
    resolve(pin, n);
}

void Pins::resolve(PinId pin, Net& n) {
    Strength best = Strength::None;
    bool level = n.level;
    for (const auto& [src, drive] : n.sources) {
        const auto [s, l] = drive;
        if (s > best) {
            best = s;
            level = l;
        } else if (s == best && !l) {
            level = false;
        }
    }
    if (level == n.level) return;
    n.level = level;
    // Copy: a listener may add listeners or drive this pin again.
    auto listeners = n.listeners;
    for (auto& l : listeners) l(pin, level);
    auto all = all_;
    for (auto& l : all) l(pin, level);
}

bool Pins::level(PinId pin) const {
    auto it = nets_.find(pin);
    return it != nets_.end() && it->second.level;
}

Strength Pins::strength(PinId pin) const {
    auto it = nets_.find(pin);
    if (it == nets_.end()) return Strength::None;
    Strength best = Strength::None;
    for (const auto& [src, drive] : it->second.sources) best = std::max(best, drive.first);
    return best;
}

void Pins::listen(PinId pin, Listener l) {
    nets_[pin].listeners.push_back(std::move(l));
}

}  // namespace vardo::sim
