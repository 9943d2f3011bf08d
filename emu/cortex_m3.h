// The flashed image on an emulated Cortex-M3 (Unicorn engine), in front of the same board
// models as the PC build.
//
// Memory: the image in flash at 0x08000000 and its boot alias at 0, 20 KiB of SRAM at
// 0x20000000; the peripheral region, its bit-band alias and the private peripheral bus
// are memory-mapped I/O that goes to the board's bus (SRAM's bit-band alias to SRAM).
//
// Exceptions: the board's NVIC model decides which exception is taken; this core performs
// the M-profile entry (eight-word frame, 8-byte alignment recorded in the stacked xPSR's
// bit 9, EXC_RETURN in LR, IPSR) and return, with tail-chaining and pre-emption.
// The reset vector and start-up code run for real, and a system reset request restarts
// the image from its vector table, with the board's peripherals reset.
//
// One clock: the board's time. Every executed block is charged its cycles (see
// cycle_clock.h) and polled flags that a model knows will not change for a while make the
// clock jump, as in the PC build; the idle loop (a branch to itself in thread mode) jumps
// to the next event.
//
// The memory map is memory_map.h's, what a debugger reaches debug_access.h's.
//
// Failures end the run loudly with the PC, the nearest symbol and the reason: a fault of
// the core (undefined instruction, bad memory access), an unmodelled register, a bad
// EXC_RETURN, execution outside flash and SRAM, the stack pointer leaving the stack block,
// an exception taken into one of the vector table's endless loops.
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "emu/cycle_clock.h"
#include "emu/debug_access.h"
#include "emu/elf_image.h"
#include "emu/memory_map.h"
#include "emu/ram_writes.h"
#include "emu/reg_file.h"
#include "sim/mcu/board.h"

struct uc_struct;

namespace vardo::emu {

// The special registers a debugger sees.
enum class SysReg { MSP, PSP, PRIMASK, BASEPRI, FAULTMASK, CONTROL };

// Core registers as the tests and the figures see them.
enum class Reg { R0 = 0, R1, R2, R3, R4, R5, R6, R7, R8, R9, R10, R11, R12, SP, LR, PC, XPSR };
using Context = std::array<uint32_t, 17>;  // indexed by Reg

// xPSR: the exception number being handled (IPSR) and the Thumb state bit.
constexpr uint32_t kIpsrMask = 0x1FF;
constexpr uint32_t kThumbBit = 1u << 24;

struct ExceptionEvent {
    enum Kind { Entry, TailChain, Return } kind;
    unsigned exception;  // the one entered (Entry, TailChain) or left (Return)
    unsigned left;       // TailChain: the one whose return chained into `exception`
    sim::Ticks at;
    uint32_t frame;  // Entry: where the frame goes; Return: where it was taken from
};

struct RunResult {
    bool failure = false;
    std::string reason;  // "end of run", or what failed, with PC and symbol
    sim::Ticks end = 0;
    bool halted = false;  // stopped for the debugger: a breakpoint or the end of a step
    bool paused = false;  // the pause asked for came: nothing else happened
    bool killed = false;  // the debugger ended the run
};

struct CoreCounters {
    uint64_t instructions = 0;
    uint64_t blocks = 0;
    uint64_t cycles = 0;      // charged for executed instructions (with branch and flash waits)
    uint64_t bus_cycles = 0;  // of those, waits of peripheral accesses
    uint64_t jumped = 0;      // ticks skipped by polled flags, the idle loop and WFI
    uint64_t mmio_reads = 0, mmio_writes = 0;
    uint64_t exceptions = 0, tail_chains = 0, preemptions = 0;
    uint64_t resets = 0;
    uint64_t waits_shortcut = 0;  // microsecond waits done without running their code
    uint64_t wait_accesses = 0;   // the register accesses those made (in mmio_reads/writes)
    uint64_t waits_modelled = 0;  // of those, with SysTick's part done here (no model access)
};

// Sees the code run, for a profile: every block before its cycles are charged, and every
// peripheral access once its bus cycles are (write: a store). Costs nothing when unset.
class ExecutionObserver {
  public:
    virtual ~ExecutionObserver() = default;
    virtual void on_block(uint32_t address) = 0;
    virtual void on_access(uint32_t address, bool write) = 0;
};

// Why the engine was stopped, which the run loop acts on between two runs of the engine.
// When more than one comes up in the same run, the later in this list wins.
enum class Stop : uint8_t {
    None,          // running; or the engine returned by itself (WFI, a step, a breakpoint)
    ExceptionDue,  // an exception has become due: it is taken at the block boundary
    ExcReturn,     // a branch to an EXC_RETURN value: the exception return is performed
    Pause,         // the pause of run() came, at a block boundary
    Halt,          // for the debugger: a watchpoint saw an access, a breakpoint, a step done
    Reset,         // a system reset was requested: peripherals reset, core restarted
    End,           // a model ended the run
    Failure,       // the core or a model failed: every run reports it until power-on
};

class CortexM3 {
  public:
    CortexM3(sim::Board& board, const ElfImage& image);
    ~CortexM3();
    CortexM3(const CortexM3&) = delete;
    CortexM3& operator=(const CortexM3&) = delete;

    // Power-on: SRAM cleared, the stack block painted (for its high-water mark), the core
    // reset from the vector table at address 0. The constructor does it once.
    void power_on();
    // Runs the image until board time `until` (absolute) or a failure. With `pause_at`, the
    // run returns (paused) at the first block boundary at or after that board time. Neither
    // a pause nor a halt for the debugger changes what the image does: they stop the engine
    // between its blocks of accounting, or inside one already charged, which the next run
    // finishes without charging it again.
    RunResult run(sim::Ticks until, sim::Ticks pause_at = sim::kNever);

    // ---- state
    uint32_t reg(Reg r) const;
    void set_reg(Reg r, uint32_t v);
    Context context() const;
    uint32_t read32(uint32_t address) const { return memory_.read32(address); }  // flash, SRAM
    void write32(uint32_t address, uint32_t value) { memory_.write32(address, value); }
    // The exception being handled (IPSR), 0 in thread mode.
    unsigned ipsr() const { return reg(Reg::XPSR) & kIpsrMask; }

    // ---- observers
    void on_exception(std::function<void(const ExceptionEvent&)> fn) {
        exception_listeners_.push_back(std::move(fn));
    }

    void observe(ExecutionObserver* o) { observer_ = o; }

    // Calls fn at the first block boundary after `count` instructions have run (one such
    // call is armed at a time; fn may arm the next). An exception fn makes pending is taken
    // right there.
    void at_instruction(uint64_t count, std::function<void()> fn) {
        trigger_at_ = count;
        trigger_ = std::move(fn);
    }

    // Every instruction executed (true), or the microsecond wait done as a whole where it is
    // proven to end in the same state (false, the default; see wait_shortcut.cpp).
    void set_exact(bool exact);
    bool exact() const { return exact_; }

    // ---- debugging (the GDB server)
    DebugAccess& debug() { return *debug_; }
    uint32_t sys_reg(SysReg r) const;
    void set_sys_reg(SysReg r, uint32_t v);
    // A system reset from the debugger: peripherals reset, core restarted from the vectors.
    void debug_reset();
    bool failed() const { return stop_ == Stop::Failure; }
    sim::Ticks now() const { return board_.now(); }

    // ---- figures
    const CoreCounters& counters() const;
    const ElfImage& image() const { return image_; }
    // Cycles (with the clock jumps of their polls) spent in the named functions (plain names
    // as the demangler prints them without arguments, e.g. "delay_us"). Call before run().
    size_t account(const std::vector<std::string>& functions);
    uint64_t accounted(size_t index) const { return clock_.accounts().at(index).ticks; }
    // Lowest stack address written since power-on (from the paint), and the block's bounds.
    uint32_t stack_low_water() const;
    uint32_t stack_limit() const { return stack_limit_; }
    uint32_t stack_top() const { return stack_top_; }
    // Bytes of the heap block handed out by the C library (0 when it never asked).
    uint32_t heap_in_use() const;
    uint32_t heap_size() const { return heap_end_ - heap_start_; }
    // Whether the engine's core registers are read and written in place (reg_file.h).
    bool registers_in_place() const { return regs_.direct(); }
    // Flash wait states in effect (FLASH->ACR latency).
    unsigned flash_wait_states() const { return wait_states_; }
    // Emulator failure with PC and symbol, formatted as the run reports it.
    std::string where(uint32_t pc) const;

  private:
    friend struct Hooks;

    // hooks (called by the engine)
    void on_block(uint32_t address, uint32_t size);
    void on_any_block(uint32_t address, uint32_t size);
    void on_interrupt(uint32_t intno);
    uint64_t on_mmio_read(uint32_t address, unsigned size);
    void on_mmio_write(uint32_t address, unsigned size, uint32_t value);
    void after_read(sim::Ticks hint, sim::Ticks holds);
    void check_stack();
    bool on_invalid_memory(int type, uint32_t address, unsigned size);

    // An access's bus cycles, owed: the caller pays everything owed right after (one payment
    // where two would run the same events in the same order), except that a profile sees the
    // access after the payment the cycles fall due for.
    void bus_wait(uint32_t address, bool bitband_write) {
        uint32_t c = bus_cycles(address) * (bitband_write ? 2 : 1);
        if (c == 0) return;  // the core's own registers
        counters_.bus_cycles += c;
        if (observer_)
            clock_.charge(c);
        else
            clock_.owe(c);
    }
    // A flash block seen before whose boundary needs nothing but its cycles: charged, and
    // true; false (nothing done) when the full look of on_any_block is needed.
    bool quick_block(uint32_t address, uint32_t size);
    // What quick_block does for a block once it is known to need nothing but its cycles:
    // charged (owed; the caller pays), its poll loop noted, the sequence followed; one that
    // may lower SP or enable interrupts has the next boundary look (as on_any_block).
    void charge_block(uint32_t address, const CodeCosts::Block& b) {
        clock_.charge_to(b.account);
        poll_loop_ = b.cost.poll_start >= 0;
        poll_at_ = address + static_cast<uint32_t>(b.cost.poll_start);
        owed_due_ = clock_.owe(block_entered(address, b.size, b.cost));
    }
    // A block run from `address`: its cycles (the flash wait states of its literal loads, a
    // refill where it was branched to), the sequence followed, SP and interrupts noted.
    uint64_t block_entered(uint32_t address, uint32_t size, const BlockCost& cost) {
        uint64_t cycles = cost.cycles + uint64_t{cost.literal_loads} * wait_states_;
        if (address != next_sequential_) cycles += kBranchRefill + wait_states_;
        next_sequential_ = address + size;
        if (cost.writes_sp) {
            sp_moved_ = true;
            sp_block_ = address;
        }
        counters_.instructions += cost.instructions;
        ++counters_.blocks;
        if (cost.enables_interrupts) look_for_exception_ = true;
        return cycles;
    }
    // The boundary before a block, as on_block: false when the engine is stopping there.
    bool enter_block(uint32_t address, uint32_t size);
    // The microsecond wait at its entry block: true when done here (or stopped as running
    // it would have), false when it must run instruction by instruction.
    bool wait_shortcut(uint32_t address, uint32_t size);
    void find_wait_routine();
    // The wait done in one step where nothing can come between its blocks: true when done.
    bool whole_wait(uint32_t address, uint32_t r0);
    bool plan_wait();
    bool quick_wait(uint32_t address, uint32_t size);
    // Board ticks per count of SysTick's HCLK/8 clock (0: not a whole number).
    sim::Ticks wait_counter_step();
    // The engine's translation of delay_us's entry as a plain return, in its cache while the
    // shortcut is on and the debugger idle (looked at before each run of the engine), so that
    // a wait done whole returns without the PC being written; dropped otherwise.
    void sync_wait_return();
    void drop_wait_return();
    // Stops the engine at the next block boundary for `why` (unless for a graver reason).
    void stop_for(Stop why) {
        if (why > stop_) stop_ = why;
    }
    // A reason recorded inside a callback without stopping the engine, or one whose stop()
    // takes effect only at the next block (a watchpoint's access): the next block boundary
    // stops it, before that block is charged.
    bool must_stop() const { return stop_ >= Stop::Halt; }
    // Where the engine's own run must look at every block (anything but charging it).
    void update_check_at();
    void halt_at_block(uint32_t address, Stop why);
    void fail(const std::string& reason, uint32_t pc);
    void absorb(std::exception_ptr ep, uint32_t pc);
    void stop();
    void system_reset(bool by_debugger = false);
    int exception_due() const;
    int execution_priority() const;
    void take_exception(unsigned exception, uint32_t return_pc);
    void enter_handler(unsigned exception, uint32_t exc_return, uint32_t cycles, uint32_t fault_pc);
    void exception_return(uint32_t exc_return);
    bool return_in_place(uint32_t exc_return);
    void reset_core();
    void notify(const ExceptionEvent& e);
    void check_sp(uint32_t sp, uint32_t pc, const char* when);
    uint32_t read_reg(int id) const;
    void write_reg(int id, uint32_t v);

    sim::Board& board_;
    const ElfImage& image_;
    MemoryMap memory_;
    uc_struct* uc_ = nullptr;
    RegFile regs_;  // the engine's registers in place, where it can
    CycleClock clock_;
    CodeCosts costs_;
    std::unique_ptr<DebugAccess> debug_;
    uint32_t stack_limit_ = 0, stack_top_ = 0, heap_start_ = 0, heap_end_ = 0;
    std::optional<uint32_t> heap_top_var_;  // the C library's end of the heap in use

    // run state
    Stop stop_ = Stop::None;
    std::string failure_;                 // Failure: what failed, where
    std::string end_reason_;              // End: the model's reason
    bool end_failure_ = false;            //   and whether it is a failure
    std::optional<uint32_t> exc_return_;  // the EXC_RETURN value branched to, to act on
    bool look_for_exception_ = true;      // the execution priority or the NVIC's set-up changed
    uint64_t seen_requests_ = 0;          // NVIC requests already looked at
    bool sp_moved_ = false;   // the last block may have lowered SP: look before the next one
    uint32_t sp_block_ = 0;   // that block
    bool poll_loop_ = false;  // the block running ends in a loop that waits for a flag
    uint32_t poll_at_ = 0;    // where that loop starts
    struct Hold {             // a poll's first read named a moment the value holds until:
        bool on = false;
        sim::Ticks until = 0;  // that moment
        uint32_t loop = 0;     // the loop, which jumps there if it comes round again
    } hold_;
    uint32_t next_sequential_ = 0;  // address after the last block: a jump elsewhere was taken
    // The fast path of on_block() runs while board time is before this: the end of the run,
    // the pause, or 0 while the debugger needs every block looked at.
    sim::Ticks check_at_ = 0;
    sim::Ticks pause_at_ = sim::kNever;
    // A halt for the debugger inside a block already charged (at a breakpoint or the end of a
    // step): the next run resumes there, and the engine's first block, from that PC, is the
    // rest of it.
    bool resume_inside_ = false;
    uint32_t resume_pc_ = 0;
    uint32_t refused_at_ = 0;  // the block a stop came before, uncharged (1: none)
    enum class Step : uint8_t { None, Armed, Started } step_ = Step::None;
    unsigned wait_states_ = 0;
    ExecutionObserver* observer_ = nullptr;
    // The microsecond wait (delay_us and the SysTick wait it branches to), when the image
    // holds it as this core knows it; shortcut_at_ its entry while the shortcut is on, else 1.
    struct WaitRoutine {
        bool found = false;
        uint32_t entry = 0, wait = 0;          // delay_us, systick_wait
        uint32_t factor = 0;                   // where delay_us reads its ticks per microsecond
        const uint8_t* factor_byte = nullptr;  // that byte of SRAM
    } wait_;
    // What the wait done whole takes from its four blocks' costs (see plan_wait).
    struct WaitPlan {
        bool made = false;
        uint64_t costs = ~uint64_t{0};  // the code costs' version it was made from
        unsigned wait_states = 0;
        uint64_t cycles[4] = {};  // delay_us's without the jump into it; the rest in sequence
        int account[4] = {};
        uint64_t instructions = 0;
        sim::Ticks margin = 0;  // after the flag's moment, at least the rest's cycles
        uint32_t hold_loop = 0, end = 0;
        bool tail_polls = false;
        uint32_t tail_poll_at = 0;
    } wait_plan_;
    bool exact_ = false;
    uint32_t shortcut_at_ = 1;
    bool wait_return_ = false;         // the return's translation may be in the engine's cache
    bool wait_return_missed_ = false;  // the real code's was found there instead: make it again
    RamWrites ram_writes_;             // this engine's side of the short way for stores
    bool restart_ = false;             // the engine was stopped only to be started again
    unsigned wait_return_made_ = 0;    // times it was made (a bound: the engine may not keep it)
    // SysTick is stopped with its count and COUNTFLAG clear, as the wait leaves it (its last
    // access through the core wrote VAL with the counter off): LOAD alone is unknown.
    bool systick_idle_ = false;
    bool owed_due_ = false;  // the last charge_block reached the next event or the end
    struct {                 // SysTick's counter clock as the wait last found it
        uint32_t hz = 0;
        sim::Ticks step = 0;  // board ticks per count (0: not a whole number)
    } wait_clock_;
    std::vector<unsigned> nesting_;  // exceptions entered, innermost last

    mutable CoreCounters counters_;
    std::vector<std::function<void(const ExceptionEvent&)>> exception_listeners_;
    uint64_t trigger_at_ = ~uint64_t{0};
    std::function<void()> trigger_;
};

}  // namespace vardo::emu
