// The electrical level of every pin: each pin is a net that several sources drive with a
// strength; the strongest source decides, and between equal strengths low wins (as a
// pulled-down line beats a weak high). Listeners hear every change of the resolved level.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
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
    // A listener as a plain function and the object it serves: what the models on busy
    // lines (the sensor's bus, EXTI) use, as it costs one indirect call per change.
    using Fn = void (*)(void* ctx, PinId pin, bool level);
    // A member function `void C::f(PinId, bool)` or `void C::f(bool)` as an Fn.
    template <auto F, class C>
    static void member(void* ctx, PinId pin, bool level) {
        if constexpr (std::is_invocable_v<decltype(F), C&, PinId, bool>) {
            (static_cast<C*>(ctx)->*F)(pin, level);
        } else {
            (static_cast<C*>(ctx)->*F)(level);
        }
    }

    // Sets (or with Strength::None removes) one source's drive of a pin.
    void drive(PinId pin, Source src, Strength s, bool level) {
        Net& n = net(pin);
        const auto i = static_cast<unsigned>(src);
        if (i >= kSources) bad_source();
        // The level was resolved from the sources after their last change: the same sources
        // give the same level (the GPIO drives every pin of a port again at each write).
        const uint8_t code = s == Strength::None ? 0 : encode(s, level);
        if (n.sources[i] == code) return;
        change(pin, n, i, code);
    }
    void release(PinId pin, Source src) { drive(pin, src, Strength::None, false); }
    // Two drives in turn, each heard on its own if it changes the level (the GPIO lets go
    // of one of its two sources and sets the other).
    void drive(PinId pin, Source a, Strength sa, bool la, Source b, Strength sb, bool lb) {
        Net& n = net(pin);
        const auto i = static_cast<unsigned>(a), j = static_cast<unsigned>(b);
        if (i >= kSources || j >= kSources) bad_source();
        const uint8_t ca = sa == Strength::None ? 0 : encode(sa, la);
        if (n.sources[i] != ca) change(pin, n, i, ca);
        const uint8_t cb = sb == Strength::None ? 0 : encode(sb, lb);
        if (n.sources[j] != cb) change(pin, n, j, cb);
    }
    // Resolved level; a net nobody drives keeps its last level (low at power-on).
    bool level(PinId pin) const {
        const Net* n = find(pin);
        return n && n->level;
    }
    // The strongest source on the pin now (None if floating).
    Strength strength(PinId pin) const {
        const Net* n = find(pin);
        return n ? top_strength(*n) : Strength::None;
    }
    // Called after every change of a pin's resolved level.
    void listen(PinId pin, Listener l);
    void listen(PinId pin, Fn fn, void* ctx);
    // Called after a change of any pin's level. With `watch` (kPorts words, a bit per pin,
    // owned by the listener and read at each change) only for the pins it names: a listener
    // that acts on few pins keeps it a superset of those and is not even called for the rest.
    void listen_all(Listener l);
    void listen_all(Fn fn, void* ctx, const uint16_t* watch = nullptr);
    // The same, the listener tied to the returned handle's life.
    [[nodiscard]] PinSubscription subscribe(PinId pin, Listener l);
    [[nodiscard]] PinSubscription subscribe(PinId pin, Fn fn, void* ctx);
    [[nodiscard]] PinSubscription subscribe_all(Listener l);
    // Ends a subscription by its id (what its handle does); an id no longer held is ignored.
    void cancel(uint64_t id);
    bool pending(uint64_t id) const;

    static constexpr int kPorts = 7, kPinsPerPort = 16, kSources = 6;

  private:
    // id 0: a listener for good; otherwise its subscription's. A std::function listener is
    // held by `owned` and called through a trampoline; a cancelled one has no fn. `watch`:
    // the pins an all-pins listener hears (nullptr: every one).
    struct Entry {
        uint64_t id;
        Fn fn;
        void* ctx;
        std::unique_ptr<Listener> owned;
        const uint16_t* watch = nullptr;
    };
    // Walked by index, so that one added while others run (the vector may move) is safe.
    using Listeners = std::vector<Entry>;
    // A source's drive as one byte: 0 none, else strength * 2 + level.
    static constexpr uint8_t encode(Strength s, bool level) {
        return static_cast<uint8_t>(static_cast<uint8_t>(s) * 2 + (level ? 1 : 0));
    }
    // Every source's drive also as one bit of `lows` or `highs`, at strength * 8 + source:
    // the highest bit set names the strongest drive, and a low among equals wins.
    static constexpr unsigned bit(uint8_t code, unsigned src) { return (code >> 1) * 8 + src; }
    struct Net {
        std::array<uint8_t, kSources> sources{};
        bool level = false;
        uint64_t lows = 0, highs = 0;
        Listeners listeners;
    };
    static Strength top_strength(const Net& n) {
        const uint64_t any = n.lows | n.highs;
        return any ? static_cast<Strength>((63 - std::countl_zero(any)) >> 3) : Strength::None;
    }
    void change(PinId pin, Net& n, unsigned src, uint8_t code);
    void notify(PinId pin, Net& n, bool level);
    static void call_owned(void* ctx, PinId pin, bool level);
    Entry make_entry(uint64_t id, Listener l);
    Net& net(PinId pin) {
        if (static_cast<unsigned>(pin.port) >= kPorts ||
            static_cast<unsigned>(pin.pin) >= kPinsPerPort) [[unlikely]]
            no_pin(pin);
        return nets_[static_cast<size_t>(pin.port * kPinsPerPort + pin.pin)];
    }
    const Net* find(PinId pin) const {
        if (static_cast<unsigned>(pin.port) >= kPorts ||
            static_cast<unsigned>(pin.pin) >= kPinsPerPort)
            return nullptr;
        return &nets_[static_cast<size_t>(pin.port * kPinsPerPort + pin.pin)];
    }
    [[noreturn]] static void no_pin(PinId pin);
    [[noreturn]] static void bad_source();
    std::array<Net, kPorts * kPinsPerPort> nets_{};
    Listeners all_;
    // std::function listeners cancelled while listeners ran: kept until none runs.
    std::vector<std::unique_ptr<Listener>> cancelled_;
    uint64_t next_id_ = 1;
    unsigned notifying_ = 0;  // listeners run: cancelled ones are emptied, not removed
};

}  // namespace vardo::sim
