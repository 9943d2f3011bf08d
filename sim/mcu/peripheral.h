// A peripheral model on the bus, and the one table that declares its registers: offset,
// name, how the bus may reach it, reset value, writable bits and, where the chip has one, a
// side effect on read or write. A plain register needs no code of its own.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>

namespace vardo::sim {

class Board;

// The RCC bit that clocks a peripheral and holds it in reset: the same bit number in the bus's
// enable register (AHBENR, APB1ENR, APB2ENR) and reset register (APB1RSTR, APB2RSTR).
struct ClockGate {
    enum Bus { Ahb, Apb1, Apb2, Always } bus;
    int bit;
    bool operator==(const ClockGate&) const = default;
};

// A peripheral model mapped on the bus. Offsets are from the block's base.
class Peripheral {
  public:
    // How the bus reaches the block's registers (RM0008 per peripheral): by words only; by
    // half-words or words (an APB bridge repeats a half-word on both halves of the word it
    // writes); by any size, each byte lane on its own (AHB); or the model sees every access
    // as it is made (the core's own blocks).
    enum class Width : uint8_t { Native, WordOnly, HalfOrWord, ByteLanes };
    static constexpr uint8_t kRead = 1, kWrite = 2, kReadWrite = 3;
    // Side effects: a read handler gives the value read in place of the stored one; a write
    // handler takes the written value in place of storing its writable bits.
    using ReadFn = uint32_t (*)(Peripheral&, uint32_t offset);
    using WriteFn = void (*)(Peripheral&, uint32_t offset, uint32_t value);
    struct Register {
        uint16_t offset = 0;
        const char* name = nullptr;
        uint8_t access = 0;     // kRead, kWrite or both; offsets not listed are reserved
        uint32_t reset = 0;     // the value after reset
        uint32_t writable = 0;  // bits a plain write stores; the others keep their value
        ReadFn on_read = nullptr;
        WriteFn on_write = nullptr;
    };
    // A member function as a table's handler: uint32_t P::f(uint32_t offset) for a read,
    // void P::f(uint32_t offset, uint32_t value) for a write.
    template <auto F>
    static uint32_t reads(Peripheral& p, uint32_t offset) {
        return (static_cast<typename MemberOf<decltype(F)>::type&>(p).*F)(offset);
    }
    template <auto F>
    static void writes(Peripheral& p, uint32_t offset, uint32_t value) {
        (static_cast<typename MemberOf<decltype(F)>::type&>(p).*F)(offset, value);
    }

    explicit Peripheral(Board& b) : b_(b) {}
    virtual ~Peripheral() = default;
    Width width() const { return width_; }
    // The RCC bit that clocks the block and resets it (Always: none).
    ClockGate gate() const { return gate_; }
    // kRead / kWrite bits of the word at an offset (0: reserved).
    uint8_t access(uint32_t offset) const {
        return width_ == Width::Native ? kReadWrite : access_[(offset >> 2) & 0xFF];
    }
    virtual const char* name() const = 0;
    // By default the declared register, through its handler; a gated block whose clock is off
    // reads 0 and ignores writes.
    virtual uint32_t read(uint32_t offset, unsigned size);
    virtual void write(uint32_t offset, uint32_t value, unsigned size);
    // A bit-band alias access to bit `bit` of the word at `offset`. By default the word is
    // read (and for a write, written back with the one bit changed), as the core does it;
    // a model whose word read costs much can read just the bit.
    virtual uint32_t read_bit(uint32_t offset, unsigned bit) {
        return (read(offset, 4) >> bit) & 1u;
    }
    virtual void write_bit(uint32_t offset, unsigned bit, bool value) {
        uint32_t cur = read(offset, 4);
        write(offset, value ? (cur | (1u << bit)) : (cur & ~(1u << bit)), 4);
    }
    // Back to the reset state (power-on, system reset, its RCC reset bit). By default the
    // declared registers take their reset values.
    virtual void reset() { reset_registers(); }
    // The register's name at an offset ("CR", "SR"), for messages; empty if none.
    virtual std::string register_name(uint32_t offset) const;
    // Asked when the firmware has read the same value from a register for a long time:
    // why the value can never change by itself (the bit it must be waiting for, and the
    // cause), or empty when the model cannot tell (a pin the world may still move).
    virtual std::string why_stuck(uint32_t offset, uint32_t value) {
        (void)offset;
        (void)value;
        return {};
    }

  protected:
    static constexpr unsigned kMaxRegs = 32;  // declared registers lie below offset 0x80
    // The block's register map; the bus refuses every other offset and every access the
    // register or the block does not take.
    void declare(Width w, ClockGate gate, std::initializer_list<Register> regs);
    // Its clock runs and it is not held in reset.
    bool clocked() const;
    // The declared register at an offset: its handler, or the stored value / writable bits.
    uint32_t read_register(uint32_t offset) {
        const Register& r = regs_[(offset >> 2) % kMaxRegs];
        return r.on_read ? r.on_read(*this, offset) : reg_[(offset >> 2) % kMaxRegs];
    }
    void write_register(uint32_t offset, uint32_t value) {
        const Register& r = regs_[(offset >> 2) % kMaxRegs];
        if (r.on_write) return r.on_write(*this, offset, value);
        store(offset, value);
    }
    // The stored word of a declared register, and a plain store of its writable bits.
    uint32_t& reg(uint32_t offset) { return reg_[(offset >> 2) % kMaxRegs]; }
    uint32_t reg(uint32_t offset) const { return reg_[(offset >> 2) % kMaxRegs]; }
    void store(uint32_t offset, uint32_t value) {
        uint32_t& s = reg(offset);
        uint32_t w = regs_[(offset >> 2) % kMaxRegs].writable;
        s = (s & ~w) | (value & w);
    }
    void reset_registers();
    Board& b_;

  private:
    template <class M>
    struct MemberOf;
    template <class C, class R, class... A>
    struct MemberOf<R (C::*)(A...)> {
        using type = C;
    };
    Width width_ = Width::Native;
    ClockGate gate_{ClockGate::Always, 0};
    std::array<uint8_t, 256> access_{};
    std::array<Register, kMaxRegs> regs_{};
    std::array<uint32_t, kMaxRegs> reg_{};
};

}  // namespace vardo::sim
