// The electrical level of every pin: each pin is a net that several sources drive with a
// strength; the strongest source decides, and between equal strengths low wins (as a
// pulled-down line beats a weak high). Listeners hear every change of the resolved level.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/mcu/scoped.h"

namespace vardo::sim {

enum Port : int { PA = 0, PB, PC, PD, PE, PF, PG };

struct PinId {
    int port;
    int pin;
    bool operator<(const PinId& o) const { return port != o.port ? port < o.port : pin < o.pin; }
    bool operator==(const PinId& o) const { return port == o.port && pin == o.pin; }
    std::string name() const { return std::string("P") + char('A' + port) + std::to_string(pin); }
};

// Strength of a source on a net, weakest first.
enum class Strength : uint8_t {
    None = 0,
    InternalPull = 1,  // the MCU's ~40 kOhm pull-up / pull-down of an input
    Resistor = 2,      // an external pull resistor on the board
    Device = 3,        // a device output (open-drain low, or a logic output)
    Mcu = 4,           // the MCU's own push-pull output
    Forced = 5,        // a fault: a line held by force
};

// Well-known sources.
enum class Source : int {
    McuOutput = 0,
    McuPull = 1,
    BoardPull = 2,
    Device = 3,
    Fault = 4,
    World = 5
};

class Pins;
// A pin listener that stops hearing when its handle goes.
using PinSubscription = Scoped<Pins>;

class Pins {
  public:
    using Listener = std::function<void(PinId, bool level)>;

    // Sets (or with Strength::None removes) one source's drive of a pin.
    void drive(PinId pin, Source src, Strength s, bool level);
    void release(PinId pin, Source src) { drive(pin, src, Strength::None, false); }
    // Resolved level; a net nobody drives keeps its last level (low at power-on).
    bool level(PinId pin) const;
    // The strongest source on the pin now (None if floating).
    Strength strength(PinId pin) const;
    // Called after every change of a pin's resolved level.
    void listen(PinId pin, Listener l);
    // Called after a change of any pin's level.
    void listen_all(Listener l) { all_.push_back(std::make_unique<Entry>(Entry{0, std::move(l)})); }
    // The same, the listener tied to the returned handle's life.
    [[nodiscard]] PinSubscription subscribe(PinId pin, Listener l);
    [[nodiscard]] PinSubscription subscribe_all(Listener l);
    // Ends a subscription by its id (what its handle does); an id no longer held is ignored.
    void cancel(uint64_t id);
    bool pending(uint64_t id) const;

    static constexpr int kPorts = 7, kPinsPerPort = 16, kSources = 6;

  private:
    // id 0: a listener for good; otherwise its subscription's.
    struct Entry {
        uint64_t id;
        Listener fn;
    };
    struct Drive {
        Strength strength = Strength::None;
        bool level = false;
    };
    // Each listener in a place of its own, so that one added while others run moves none;
    // a vector of them, so that walking them by index is cheap.
    using Listeners = std::vector<std::unique_ptr<Entry>>;
    struct Net {
        std::array<Drive, kSources> sources{};
        bool level = false;
        Listeners listeners;
    };
    void resolve(PinId pin, Net& n);
    Net& net(PinId pin);
    const Net* find(PinId pin) const;
    std::array<Net, kPorts * kPinsPerPort> nets_{};
    Listeners all_;
    uint64_t next_id_ = 1;
    unsigned notifying_ = 0;  // listeners run: cancelled ones are emptied, not removed
};

}  // namespace vardo::sim
