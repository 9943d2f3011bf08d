// What a debugger (the GDB server) reaches of the emulated core besides its registers:
// memory as a probe sees it, breakpoints, watchpoints on SRAM, and the requests to step or
// to leave a breakpoint that the core's next run acts on.
//
// Nothing here costs the run anything until used, nor changes what the image does: a
// breakpoint (and the end of a step) is a code hook on its one address, whose translated
// code alone is dropped; a watchpoint a memory hook on its bytes alone.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "emu/memory_map.h"
#include "sim/mcu/board.h"

struct uc_struct;

namespace vardo::emu {

class DebugAccess {
  public:
    // `halt` stops the core: at once (before the instruction a breakpoint is on) or at the
    // end of the block (after the access a watchpoint saw); `registers_written` tells it that the
    // board's registers changed under it; `stepped` whether the instruction of a step has started.
    DebugAccess(uc_struct* uc, MemoryMap& memory, sim::Board& board,
                std::function<void(bool at_once)> halt, std::function<void()> registers_written,
                std::function<bool()> stepped);
    ~DebugAccess();
    DebugAccess(const DebugAccess&) = delete;
    DebugAccess& operator=(const DebugAccess&) = delete;

    // Memory as a debugger sees it: flash, SRAM and the registers of the board's models
    // (read and written without charging bus cycles). False where nothing answers.
    bool read(uint32_t address, uint8_t* out, uint32_t n);
    bool write(uint32_t address, const uint8_t* in, uint32_t n);

    // Breakpoint on the instruction at `address`: the core's run halts before executing it.
    // One inside an IT block is placed on the block's IT instruction: the engine cannot stop
    // inside one and resume it.
    bool set_breakpoint(uint32_t address, bool on);
    // The address after the IT block that the instruction at `address` starts (an IT
    // instruction), else 0.
    uint32_t after_it_block(uint32_t address) const;
    // The IT instruction of the block the instruction at `address` is in, else 0.
    uint32_t it_block_of(uint32_t address) const;
    // Watchpoint on SRAM bytes [address, address + length): kind 2 write, 3 read, 4 either
    // (as GDB numbers them). The run halts after the access, at the end of its block (the
    // engine, stopped inside a block from a memory hook, would not say where). False outside
    // SRAM.
    bool set_watchpoint(uint32_t address, uint32_t length, int kind, bool on);
    // The watchpoint that caused the last halt: its kind, 0 for none (cleared by the call).
    std::pair<int, uint32_t> take_watch_hit() {
        auto h = watch_hit_;
        watch_hit_ = {0, 0};
        return h;
    }

    // The next run executes one instruction (an exception due first is entered) and halts.
    void request_step() { step_ = true; }
    // Resuming from a halt: a breakpoint at the current PC does not stop the first instruction.
    void resume() { skip_breakpoint_ = true; }

    // ---- for the core's run
    // Nothing of the debugger's in place: no breakpoint, watchpoint or step.
    bool idle() const {
        return breakpoints_.empty() && watchpoints_.empty() && step_stop_ == 0 && !step_;
    }
    bool take_step() { return std::exchange(step_, false); }
    bool take_resume() { return std::exchange(skip_breakpoint_, false); }
    // The breakpoint at `pc` (if any) lets its next execution through, until the next halt
    // (1: none).
    void pass_breakpoint(uint32_t pc) { pass_ = pc; }
    // Where a step ends if its instruction does not end a block (0: nowhere).
    void set_step_stop(uint32_t address);

  private:
    static void watch_hook(uc_struct*, int type, uint64_t address, int, int64_t, void* user);
    static void code_hook(uc_struct*, uint64_t address, uint32_t, void* user);
    void on_watch(bool write, uint32_t address);
    void on_code(uint32_t address);
    bool add_code_hook(uint32_t address, uint64_t& hook);
    void remove_code_hook(uint32_t address, uint64_t hook);

    uc_struct* uc_;
    MemoryMap& memory_;
    sim::Board& board_;
    std::function<void(bool)> halt_;
    std::function<void()> registers_written_;
    std::function<bool()> stepped_;
    struct Breakpoint {
        uint32_t address;  // as asked
        uint32_t at;       // where its hook is
        uint64_t hook;
    };
    std::vector<Breakpoint> breakpoints_;
    uint32_t pass_ = 1;       // a breakpoint address let through once (1: none)
    uint32_t step_stop_ = 0;  // with its hook
    uint64_t step_hook_ = 0;
    struct Watchpoint {
        uint32_t address, length;
        int kind;
        uint64_t hook;
    };
    std::vector<Watchpoint> watchpoints_;
    std::pair<int, uint32_t> watch_hit_{0, 0};
    bool step_ = false, skip_breakpoint_ = false;
};

}  // namespace vardo::emu
