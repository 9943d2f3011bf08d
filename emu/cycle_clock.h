// The emulated core's cycle accounting: what each block of code costs (cycle_model.h) and
// the clock those cycles go on, which is the board's.
//
// Cycles are owed to the board's clock and paid when something could see the difference:
// an event falls due, a register is accessed, the core stops. Polled flags that a model
// knows will not change for a while, the idle loop and WFI make the clock jump instead.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "emu/cycle_model.h"
#include "emu/elf_image.h"
#include "emu/memory_map.h"
#include "sim/mcu/board.h"

namespace vardo::emu {

// Cycles (with the clock jumps of their polls) charged to named functions.
struct Account {
    std::vector<std::string> functions;  // plain names, e.g. "delay_us"
    uint64_t ticks = 0;
};

class CycleClock {
  public:
    explicit CycleClock(sim::Board& board) : board_(board) {}

    // A run to board time `end`: what is owed is paid at the first charge.
    void start(sim::Ticks end) {
        end_ = end;
        horizon_ = 0;
    }
    sim::Ticks end() const { return end_; }
    bool over() const { return board_.now() >= end_; }
    // Board time once what is owed is paid.
    sim::Ticks paid_time() const { return board_.now() + owed_; }
    // The next event or the end, whichever comes first.
    sim::Ticks next_stop() const { return std::min(board_.events().next_time(), end_); }
    // Pay at the next charge (the board's events may have changed).
    void pay_soon() { horizon_ = 0; }

    // Cycles run: owed, and paid when the next event or the end is reached.
    void charge(uint64_t cycles) {
        if (owe(cycles)) settle();
    }
    // The same, leaving the payment to the caller: true when it is due.
    bool owe(uint64_t cycles) {
        cycles_ += cycles;
        if (account_ >= 0) accounts_[account_].ticks += cycles;
        owed_ += cycles;
        return board_.now() + owed_ >= horizon_;
    }
    // Pays what is owed (the board's events run) and looks at the next event.
    void settle() {
        if (owed_) {
            const sim::Ticks n = owed_;
            owed_ = 0;
            board_.consume(n);
        }
        horizon_ = next_stop();
    }
    // The same when something is owed (the next event already looked at).
    void settle_owed() {
        if (owed_) settle();
    }
    // After a model was reached with nothing owed: an event it scheduled earlier than the
    // next one known is seen (one it cancelled may leave the payment due earlier than need
    // be, which changes nothing).
    void refresh() {
        if (owed_) return settle();
        horizon_ = std::min(horizon_, board_.events().next_time_bound());
    }
    // jump_to(t) where nothing is owed and `t` lies before the next event and the end (the
    // caller knows): only the board's time moves.
    void jump_before_event(sim::Ticks t) {
        if (owed_ || t >= horizon_) return jump_to(t);
        if (t <= board_.now()) return;
        const sim::Ticks n = t - board_.now();
        jumped_ += n;
        if (account_ >= 0) accounts_[account_].ticks += n;
        board_.consume(n);
    }
    // A jump of n ticks owed with the cycles (on the account charged), where the caller
    // knows no event falls before the end of what is owed: paid with them.
    void jump_owed(sim::Ticks n) {
        jumped_ += n;
        if (account_ >= 0) accounts_[account_].ticks += n;
        owed_ += n;
    }
    // Pays, then moves the clock on to `t` if it lies ahead (a jump: no cycles run).
    void jump_to(sim::Ticks t);

    // The account charged from now on (-1: none).
    void charge_to(int account) { account_ = account; }
    size_t add_account(const std::vector<std::string>& functions);
    const std::vector<Account>& accounts() const { return accounts_; }

    uint64_t cycles() const { return cycles_; }  // charged for executed code
    uint64_t jumped() const { return jumped_; }  // ticks skipped

  private:
    sim::Board& board_;
    sim::Ticks end_ = 0;
    sim::Ticks owed_ = 0;     // cycles run but not yet on the board's clock
    sim::Ticks horizon_ = 0;  // the next event or the end: owed cycles are paid before it
    int account_ = -1;
    std::vector<Account> accounts_;
    uint64_t cycles_ = 0, jumped_ = 0;
};

// The cost of each block of code the engine has run, kept for flash (and its alias) by
// address, and the account a block charges.
class CodeCosts {
  public:
    struct Block {
        uint32_t size = 0;  // 0: not analysed yet
        BlockCost cost;
        int account = -1;
        bool outside = false;  // not in flash or SRAM
    };

    CodeCosts(const MemoryMap& memory, const ElfImage& image, const CycleClock& clock)
        : memory_(memory), image_(image), clock_(clock), flash_(kFlashSize / 2) {}

    // The block at `address` in flash when it has been analysed at this size, else nullptr.
    const Block* known_flash_block(uint32_t address, uint32_t size) const {
        if (address - kFlashBase >= kFlashSize) return nullptr;
        const Block& b = flash_[(address - kFlashBase) / 2];
        return b.size == size ? &b : nullptr;
    }
    // The block at `address`, analysed now if need be. Blocks outside flash are analysed
    // every time (code in SRAM may change).
    const Block& block(uint32_t address, uint32_t size);
    // Every block is analysed again (a new account).
    void forget();
    // Changes whenever a block's cost may have changed (one analysed, or all forgotten).
    uint64_t version() const { return version_; }

  private:
    const MemoryMap& memory_;
    const ElfImage& image_;
    const CycleClock& clock_;
    std::vector<Block> flash_;  // by (address & 0xFFFF) / 2 for flash and its alias
    Block scratch_;
    uint64_t version_ = 0;
};

}  // namespace vardo::emu
