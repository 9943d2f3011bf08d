// The register table every bus-mapped model declares, and the plain register behaviour it
// gives.
#include "sim/mcu/peripheral.h"

#include "sim/mcu/peripherals.h"

namespace vardo::sim {

// Replaces the whole table, so offsets left out have access 0 and the bus refuses them; the stored
// values stay as they are until reset_registers() runs.
void Peripheral::declare(Width w, ClockGate gate, std::initializer_list<Register> regs) {
    width_ = w;
    gate_ = gate;
    access_.fill(0);
    regs_.fill({});
    for (const Register& r : regs) {
        // The last slot is 0x7C, as 4 * 32 = 0x80 is refused; an unaligned offset would land in
        // its word's slot.
        if (r.offset >= 4 * kMaxRegs || (r.offset & 3))
            throw SimFault(std::string(name()) + ": register " + r.name + " is off the table");
        access_[r.offset >> 2] = r.access;
        regs_[r.offset >> 2] = r;
    }
}

bool Peripheral::clocked() const {
    return gate_.bus == ClockGate::Always || b_.rcc().clock_on(gate_);
}

uint32_t Peripheral::read(uint32_t offset, unsigned) {
    if (!clocked() || (offset >> 2) >= kMaxRegs) return 0;
    return read_register(offset);
}

void Peripheral::write(uint32_t offset, uint32_t value, unsigned) {
    // With the clock off the write is dropped before any handler runs, so it has no side effect.
    if (!clocked() || (offset >> 2) >= kMaxRegs) return;
    write_register(offset, value);
}

void Peripheral::reset_registers() {
    for (unsigned i = 0; i < kMaxRegs; ++i) reg_[i] = regs_[i].reset;
}

std::string Peripheral::register_name(uint32_t offset) const {
    // A Native block gives no name, which sends describe_address() to the chip's memory map
    // instead.
    if (width_ == Width::Native || (offset >> 2) >= kMaxRegs) return {};
    const char* n = regs_[offset >> 2].name;
    return n ? n : "";
}

}  // namespace vardo::sim
