// Nested vectored interrupt controller and system control block (Cortex-M3 TRM, ARMv7-M ARM).
#include <string>

#include "sim/mcu/peripherals.h"

namespace vardo::sim {

namespace {
// Only the upper four bits of a priority byte exist on this chip.
constexpr uint8_t kPrioMask = 0xF0;
}  // namespace

void Nvic::reset() {
    enabled_ = pending_ = active_ = 0;
    ip_.fill(0);
    ++priority_changes_;
}

void Nvic::set_pending(unsigned irq) {
    if (irq >= kIrqs) throw SimFault("IRQ " + std::to_string(irq) + " does not exist");
    pending_ |= bit(irq);
    ++requests_;
}

int Nvic::group_priority(unsigned irq) const {
    unsigned p = b_.scb().prigroup();
    return ip_[irq] & ~((2u << p) - 1u) & 0xFF;
}

int Nvic::sub_priority(unsigned irq) const {
    unsigned p = b_.scb().prigroup();
    return ip_[irq] & ((2u << p) - 1u);
}

int Nvic::next_to_take(int exec_group_priority) const {
    int best = -1;
    for (uint64_t cand = pending_ & enabled_ & ~active_; cand; cand &= cand - 1) {
        unsigned irq = static_cast<unsigned>(__builtin_ctzll(cand));
        if (best < 0) {
            best = static_cast<int>(irq);
            continue;
        }
        int g = group_priority(irq), bg = group_priority(static_cast<unsigned>(best));
        int s = sub_priority(irq), bs = sub_priority(static_cast<unsigned>(best));
        if (g < bg || (g == bg && s < bs)) best = static_cast<int>(irq);
    }
    if (best >= 0 && group_priority(static_cast<unsigned>(best)) < exec_group_priority) return best;
    return -1;
}

// Offsets from 0xE000E100.
uint32_t Nvic::read(uint32_t off, unsigned size) {
    auto bits = [](uint64_t a, unsigned word) {
        return word < 2 ? static_cast<uint32_t>(a >> (32 * word)) : 0u;
    };
    if (off >= 0x300 && off < 0x3F0) {
        uint32_t v = 0;
        for (unsigned i = 0; i < size; ++i) {
            unsigned irq = off - 0x300 + i;
            v |= static_cast<uint32_t>(irq < kIrqs ? ip_[irq] : 0) << (8 * i);
        }
        return v;
    }
    if (size != 4)
        throw SimFault("NVIC: register at offset " + std::to_string(off) + " is word-only");
    unsigned word = (off & 0x7F) / 4;
    if (word < 8) {
        if (off < 0x080) return bits(enabled_, word);
        if (off >= 0x080 && off < 0x0A0) return bits(enabled_, word);
        if (off >= 0x100 && off < 0x120) return bits(pending_, word);
        if (off >= 0x180 && off < 0x1A0) return bits(pending_, word);
        if (off >= 0x200 && off < 0x220) return bits(active_, word);
    }
    if (off == 0xE00) return 0;  // STIR is write-only
    throw SimFault("NVIC: unmodelled register " + b_.describe_address(0xE000E100u + off));
}

void Nvic::write(uint32_t off, uint32_t value, unsigned size) {
    if (off >= 0x300 && off < 0x3F0) {
        for (unsigned i = 0; i < size; ++i) {
            unsigned irq = off - 0x300 + i;
            if (irq < kIrqs) ip_[irq] = static_cast<uint8_t>((value >> (8 * i)) & kPrioMask);
        }
        ++priority_changes_;
        return;
    }
    if (size != 4)
        throw SimFault("NVIC: register at offset " + std::to_string(off) + " is word-only");
    auto apply = [&](uint64_t& a, unsigned word, bool set) {
        uint64_t m = word < 2 ? (uint64_t{value} << (32 * word)) & kAll : 0;
        a = set ? (a | m) : (a & ~m);
    };
    unsigned word = (off & 0x7F) / 4;
    if (off < 0x020) return apply(enabled_, word, true);
    if (off >= 0x080 && off < 0x0A0) return apply(enabled_, word, false);
    if (off >= 0x100 && off < 0x120) {
        ++requests_;
        return apply(pending_, word, true);
    }
    if (off >= 0x180 && off < 0x1A0) {
        // A level source still asserted makes its interrupt pending again at once.
        apply(pending_, word, false);
        for (unsigned irq = 0; irq < kIrqs; ++irq) {
            if (b_.irq_line(irq)) {
                pending_ |= bit(irq);
                ++requests_;
            }
        }
        return;
    }
    if (off >= 0x200 && off < 0x220)
        throw SimFault("NVIC: IABR (" + b_.describe_address(0xE000E100u + off) + ") is read-only");
    if (off == 0xE00) {
        if ((value & 0x1FF) < kIrqs) pending_ |= bit(value & 0x1FF);
        ++requests_;
        return;
    }
    throw SimFault("NVIC: unmodelled register " + b_.describe_address(0xE000E100u + off));
}

// ---- SCB, offsets from 0xE000ED00 ---------------------------------------------------------

// ICSR: the active exception, the highest pending one and whether any interrupt is pending.
uint32_t Scb::icsr() const {
    Nvic& n = b_.nvic();
    uint32_t v = 0;
    for (unsigned irq = 0; irq < Nvic::kIrqs; ++irq) {
        if (n.active(irq)) {
            v |= 16 + irq;  // VECTACTIVE (one level of nesting is all the firmware has)
            break;
        }
    }
    int next = n.next_to_take(256);
    if (next >= 0) v |= static_cast<uint32_t>(16 + next) << 12;  // VECTPENDING
    for (unsigned irq = 0; irq < Nvic::kIrqs; ++irq) {
        if (n.pending(irq)) {
            v |= 1u << 22;  // ISRPENDING
            break;
        }
    }
    if (n.active_mask() && __builtin_popcountll(n.active_mask()) == 1) v |= 1u << 11;  // RETTOBASE
    return v;
}

void Scb::reset() {
    b_.nvic().priorities_changed();
    shcsr_ = 0;
    vtor_ = 0;
    aircr_ = 0;
    scr_ = 0;
    ccr_ = 0;
    shp_.fill(0);
}

uint32_t Scb::read(uint32_t off, unsigned size) {
    if (off >= 0x18 && off < 0x24) {
        uint32_t v = 0;
        for (unsigned i = 0; i < size; ++i)
            v |= static_cast<uint32_t>(shp_[off - 0x18 + i]) << (8 * i);
        return v;
    }
    if (size != 4) throw SimFault("SCB: word-only register at offset " + std::to_string(off));
    switch (off) {
        case 0x00:
            return 0x411FC231;  // Cortex-M3 r1p1
        case 0x04:
            return icsr();
        case 0x08:
            return vtor_;
        case 0x0C:
            return 0xFA050000u | (aircr_ & 0x700);
        case 0x10:
            return scr_;
        case 0x14:
            return ccr_;
        case 0x24:
            return shcsr_;  // no system handler is ever active or pending here
        case 0x28:          // CFSR, HFSR, DFSR: no fault has happened
        case 0x2C:
        case 0x30:
            return 0;
        case 0x34:  // MMFAR, BFAR: no address was ever captured
        case 0x38:
            return 0;
        case 0x3C:  // AFSR: this chip defines no auxiliary fault
            return 0;
    }
    throw SimFault("SCB: unmodelled register " + b_.describe_address(0xE000ED00u + off));
}

void Scb::write(uint32_t off, uint32_t value, unsigned size) {
    if (off >= 0x18 && off < 0x24) {
        for (unsigned i = 0; i < size; ++i) shp_[off - 0x18 + i] = (value >> (8 * i)) & kPrioMask;
        return;
    }
    if (size != 4) throw SimFault("SCB: word-only register at offset " + std::to_string(off));
    switch (off) {
        case 0x08:
            vtor_ = value & 0x3FFFFF80u;
            return;
        case 0x0C:
            // Ignored unless the key is written with it.
            if ((value >> 16) != 0x05FA) return;
            aircr_ = value & 0x700;
            b_.nvic().priorities_changed();
            if (value & (1u << 2)) throw SystemResetRequest{};
            return;
        case 0x10:
            scr_ = value & 0x16;
            return;
        case 0x14:
            ccr_ = value & 0x31B;
            return;
        case 0x00:
            throw SimFault("SCB: CPUID (0xE000ED00) is read-only");
        case 0x04:
            // Pending-clear bits do nothing when nothing is pending; setting NMI, PendSV or
            // SysTick pending would take a handler that is an endless loop on the chip.
            if (value & ((1u << 31) | (1u << 28) | (1u << 26))) {
                throw SimFault("SCB: ICSR write of " + std::to_string(value) +
                               " pends NMI, PendSV or SysTick, whose handlers are endless loops");
            }
            return;
        case 0x24:
            shcsr_ = value & 0x70000;  // MEMFAULTENA, BUSFAULTENA, USGFAULTENA
            return;
        case 0x28:  // write-1-to-clear fault status: nothing to clear
        case 0x2C:
        case 0x30:
            return;
        case 0x34:
        case 0x38:
        case 0x3C:
            return;
    }
    throw SimFault("SCB: unmodelled register " + b_.describe_address(0xE000ED00u + off));
}

}  // namespace vardo::sim
