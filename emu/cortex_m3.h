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
// cycle_model.h) and polled flags that a model knows will not change for a while make the
// clock jump, as in the PC build; the idle loop (a branch to itself in thread mode) jumps
// to the next event.
//
// Failures end the run loudly with the PC, the nearest symbol and the reason: a fault of
// the core (undefined instruction, bad memory access), an unmodelled register, a bad
// EXC_RETURN, execution outside flash and SRAM, the stack pointer leaving the stack block,
// an exception taken into one of the vector table's endless loops.
#pragma once

#include <array>
#include <exception>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "emu/cycle_model.h"
#include "emu/elf_image.h"
#include "sim/mcu/board.h"

struct uc_struct;

namespace vardo::emu {

constexpr uint32_t kFlashBase = 0x08000000, kFlashSize = 64 * 1024;
constexpr uint32_t kSramBase = 0x20000000, kSramSize = 20 * 1024;

// The special registers a debugger sees.
enum class SysReg { MSP, PSP, PRIMASK, BASEPRI, FAULTMASK, CONTROL };

// Core registers as the tests and the figures see them.
enum class Reg { R0 = 0, R1, R2, R3, R4, R5, R6, R7, R8, R9, R10, R11, R12, SP, LR, PC, XPSR };
using Context = std::array<uint32_t, 17>;  // indexed by Reg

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
};

// Sees the code run, for a profile: every block before its cycles are charged, and every
// peripheral access once its bus cycles are (write: a store). Costs nothing when unset.
class ExecutionObserver {
  public:
    virtual ~ExecutionObserver() = default;
    virtual void on_block(uint32_t address) = 0;
    virtual void on_access(uint32_t address, bool write) = 0;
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
    // Runs the image until board time `until` (absolute) or a failure.
    RunResult run(sim::Ticks until);

    // ---- state
    uint32_t reg(Reg r) const;
    void set_reg(Reg r, uint32_t v);
    Context context() const;
    uint32_t read32(uint32_t address) const;  // flash or SRAM
    void write32(uint32_t address, uint32_t value);
    // The exception being handled (IPSR), 0 in thread mode.
    unsigned ipsr() const { return reg(Reg::XPSR) & 0x1FF; }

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

    // ---- debugging (the GDB server). Nothing here costs the run anything until used: a
    // breakpoint is an exit of the engine, a step an instruction count of one.
    uint32_t sys_reg(SysReg r) const;
    void set_sys_reg(SysReg r, uint32_t v);
    // Breakpoint on the instruction at `address`: run() halts before executing it.
    bool set_breakpoint(uint32_t address, bool on);
    // The next run() executes one instruction (an exception due first is entered) and halts.
    void request_step() { step_ = true; }
    // Resuming from a halt: a breakpoint at the current PC does not stop the first instruction.
    void resume() { skip_breakpoint_ = true; }
    // Memory as a debugger sees it: flash, SRAM and the registers of the board's models
    // (read and written without charging bus cycles). False where nothing answers.
    bool debug_read(uint32_t address, uint8_t* out, uint32_t n);
    bool debug_write(uint32_t address, const uint8_t* in, uint32_t n);
    // A system reset from the debugger: peripherals reset, core restarted from the vectors.
    void debug_reset();
    // Watchpoint on SRAM bytes [address, address + length): kind 2 write, 3 read, 4 either
    // (as GDB numbers them). run() halts after the access. False outside SRAM.
    bool set_watchpoint(uint32_t address, uint32_t length, int kind, bool on);
    // The watchpoint that caused the last halt: its kind, 0 for none (cleared by the call).
    std::pair<int, uint32_t> take_watch_hit() {
        auto h = watch_hit_;
        watch_hit_ = {0, 0};
        return h;
    }
    bool failed() const { return failed_; }
    sim::Ticks now() const { return board_.now(); }

    // ---- figures
    const CoreCounters& counters() const { return counters_; }
    const ElfImage& image() const { return image_; }
    // Cycles (with the clock jumps of their polls) spent in the named functions (plain names
    // as the demangler prints them without arguments, e.g. "delay_us"). Call before run().
    size_t account(const std::vector<std::string>& functions);
    uint64_t accounted(size_t index) const { return accounts_.at(index).ticks; }
    // Lowest stack address written since power-on (from the paint), and the block's bounds.
    uint32_t stack_low_water() const;
    uint32_t stack_limit() const { return stack_limit_; }
    uint32_t stack_top() const { return stack_top_; }
    // Bytes of the heap block handed out by the C library (0 when it never asked).
    uint32_t heap_in_use() const;
    uint32_t heap_size() const { return heap_end_ - heap_start_; }
    // Flash wait states in effect (FLASH->ACR latency).
    unsigned flash_wait_states() const { return wait_states_; }
    // Emulator failure with PC and symbol, formatted as the run reports it.
    std::string where(uint32_t pc) const;

  private:
    struct Block;
    struct Account {
        std::vector<std::string> functions;
        uint64_t ticks = 0;
    };
    friend struct Hooks;
    bool at_breakpoint(uint32_t pc) const;
    void on_watch(bool write, uint32_t address);
    bool apply_exits(bool on);

    // hooks (called by the engine)
    void on_block(uint32_t address, uint32_t size);
    void on_any_block(uint32_t address, uint32_t size);
    void on_interrupt(uint32_t intno);
    uint64_t on_mmio_read(uint32_t address, unsigned size);
    void on_mmio_write(uint32_t address, unsigned size, uint32_t value);
    void after_read();
    uint64_t on_sram_alias_read(uint32_t offset);
    void on_sram_alias_write(uint32_t offset, uint32_t value);
    void check_stack();
    bool on_invalid_memory(int type, uint32_t address, unsigned size);

    const Block& block(uint32_t address, uint32_t size);
    void charge(uint64_t cycles);
    void settle();
    void jump_to(sim::Ticks t);
    void bus_wait(uint32_t address, bool bitband_write);
    void fail(const std::string& reason, uint32_t pc);
    void absorb(std::exception_ptr ep, uint32_t pc);
    void stop();
    int exception_due() const;
    int execution_priority() const;
    void take_exception(unsigned exception, uint32_t return_pc);
    void enter_handler(unsigned exception, uint32_t exc_return, uint32_t cycles, uint32_t fault_pc);
    void exception_return(uint32_t exc_return);
    void reset_core();
    void notify(const ExceptionEvent& e);
    void check_sp(uint32_t sp, uint32_t pc, const char* when);
    uint32_t read_reg(int id) const;
    void write_reg(int id, uint32_t v);

    sim::Board& board_;
    const ElfImage& image_;
    uc_struct* uc_ = nullptr;
    std::vector<uint8_t> flash_, sram_;
    std::vector<Block> blocks_;  // by (address & 0xFFFF) / 2 for flash and its alias
    uint32_t stack_limit_ = 0, stack_top_ = 0, heap_start_ = 0, heap_end_ = 0;
    std::optional<uint32_t> heap_top_var_;  // the C library's end of the heap in use

    // run state
    sim::Ticks end_ = 0;
    bool attention_ = true;       // the execution priority or the NVIC's set-up changed
    uint64_t seen_requests_ = 0;  // NVIC requests already looked at
    bool stop_requested_ = false;
    bool want_exception_ = false;
    bool reset_requested_ = false;
    bool exc_return_ = false;
    uint32_t exc_return_value_ = 0;
    bool failed_ = false;
    bool ended_ = false;  // a model ended the run (RunEnd)
    bool end_failure_ = false;
    std::string end_reason_;
    std::string failure_;
    bool poll_loop_ = false;        // the block running ends in a loop that waits for a flag
    uint32_t poll_at_ = 0;          // where that loop starts
    bool held_ = false;             // its first read named a moment the value holds until:
    sim::Ticks held_until_ = 0;     // that moment
    uint32_t held_at_ = 0;          // the loop, which jumps there if it comes round again
    bool sp_moved_ = false;         // the last block may have lowered SP: look before the next one
    uint32_t sp_block_ = 0;         // that block
    uint32_t next_sequential_ = 0;  // address after the last block: a jump elsewhere was taken
    unsigned wait_states_ = 0;
    sim::Ticks owed_ = 0;     // cycles run but not yet on the board's clock
    sim::Ticks horizon_ = 0;  // the next event or the end: owed cycles are paid before it
    int current_account_ = -1;
    ExecutionObserver* observer_ = nullptr;
    std::vector<unsigned> nesting_;  // exceptions entered, innermost last

    CoreCounters counters_;
    std::vector<Account> accounts_;
    std::vector<std::function<void(const ExceptionEvent&)>> exception_listeners_;
    std::vector<uint64_t> hooks_;
    uint64_t trigger_at_ = ~uint64_t{0};
    std::function<void()> trigger_;

    // debugging
    std::vector<uint32_t> breakpoints_;
    struct Watchpoint {
        uint32_t address, length;
        int kind;
        uint64_t hook;
    };
    std::vector<Watchpoint> watchpoints_;
    std::pair<int, uint32_t> watch_hit_{0, 0};
    bool step_ = false, skip_breakpoint_ = false, debug_halt_ = false;
};

}  // namespace vardo::emu
