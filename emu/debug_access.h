// What a debugger (the GDB server) reaches of the emulated core besides its registers:
// memory as a probe sees it, breakpoints, watchpoints on SRAM, and the requests to step or
// to leave a breakpoint that the core's next run acts on.
//
// Nothing here costs the run anything until used: a breakpoint is an exit of the engine, a
// step an instruction count of one, a watchpoint a memory hook on its bytes alone.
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
    // `halt` stops the core after the access a watchpoint saw; `registers_written` tells it
    // that the board's registers changed under it.
    DebugAccess(uc_struct* uc, MemoryMap& memory, sim::Board& board, std::function<void()> halt,
                std::function<void()> registers_written);
    ~DebugAccess();
    DebugAccess(const DebugAccess&) = delete;
    DebugAccess& operator=(const DebugAccess&) = delete;

    // Memory as a debugger sees it: flash, SRAM and the registers of the board's models
    // (read and written without charging bus cycles). False where nothing answers.
    bool read(uint32_t address, uint8_t* out, uint32_t n);
    bool write(uint32_t address, const uint8_t* in, uint32_t n);

    // Breakpoint on the instruction at `address`: the core's run halts before executing it.
    bool set_breakpoint(uint32_t address, bool on);
    // Watchpoint on SRAM bytes [address, address + length): kind 2 write, 3 read, 4 either
    // (as GDB numbers them). The run halts after the access. False outside SRAM.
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
    bool take_step() { return std::exchange(step_, false); }
    bool take_resume() { return std::exchange(skip_breakpoint_, false); }
    bool has_breakpoints() const { return !breakpoints_.empty(); }
    bool at_breakpoint(uint32_t pc) const;
    // Breakpoints as the engine's exits (off: none, to run past one).
    bool apply_exits(bool on);

  private:
    static void watch_hook(uc_struct*, int type, uint64_t address, int, int64_t, void* user);
    void on_watch(bool write, uint32_t address);

    uc_struct* uc_;
    MemoryMap& memory_;
    sim::Board& board_;
    std::function<void()> halt_, registers_written_;
    std::vector<uint32_t> breakpoints_;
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
