#include "emu/cortex_m3.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "emu/engine_error.h"
#include "emu/ram_writes.h"
#include "emu/region_lookup.h"
#include "sim/mcu/peripherals.h"

namespace vardo::emu {

namespace {

constexpr uint32_t kFlashAcr = 0x40022000;
constexpr uint32_t kNvicAndScb = 0xE000E100;  // from here on: enable, priority, grouping
constexpr uint32_t kSysTick = 0xE000E010;     // CTRL, LOAD, VAL, CALIB
constexpr uint32_t kPaint = 0xDEADBEEF;       // what an untouched word of the stack block holds

constexpr uint16_t kWfi = 0xBF30;  // the Thumb encoding of WFI
// EXC_RETURN: what LR holds in a handler; a branch to it returns from the exception.
constexpr uint32_t kExcReturnToThread = 0xFFFFFFF9;   // main stack, thread mode
constexpr uint32_t kExcReturnToHandler = 0xFFFFFFF1;  // main stack, the pre-empted handler
constexpr uint32_t kExcReturnBase = 0xFFFFFFF0;       // a branch at or above is an exception return
constexpr uint32_t kLrAtReset = 0xFFFFFFFF;
constexpr uint32_t kStackedPad = 1u << 9;  // stacked xPSR: a pad word keeps the frame 8-aligned

// The engine's interrupt numbers (QEMU's EXCP_*) that reach the interrupt hook.
constexpr uint32_t kExcpUdef = 1, kExcpSwi = 2, kExcpPrefetchAbort = 3, kExcpDataAbort = 4,
                   kExcpBkpt = 7, kExcpExceptionExit = 8;

const int kUcRegs[17] = {
    UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3, UC_ARM_REG_R4,  UC_ARM_REG_R5,
    UC_ARM_REG_R6,  UC_ARM_REG_R7, UC_ARM_REG_R8, UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
    UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_PC, UC_ARM_REG_XPSR};

const int kUcSysRegs[6] = {UC_ARM_REG_MSP,     UC_ARM_REG_PSP,       UC_ARM_REG_PRIMASK,
                           UC_ARM_REG_BASEPRI, UC_ARM_REG_FAULTMASK, UC_ARM_REG_CONTROL};

}  // namespace

// Trampolines from the engine's C callbacks into the core.
struct Hooks {
    static void block(uc_engine*, uint64_t a, uint32_t s, void* u) {
        static_cast<CortexM3*>(u)->on_block(static_cast<uint32_t>(a), s);
    }
    static void intr(uc_engine*, uint32_t n, void* u) {
        static_cast<CortexM3*>(u)->on_interrupt(n);
    }
    // One pair of callbacks per bus region: Unicorn gives offsets into the region.
    template <uint32_t Base>
    static uint64_t mmio_read(uc_engine*, uint64_t off, unsigned size, void* u) {
        return static_cast<CortexM3*>(u)->on_mmio_read(Base + static_cast<uint32_t>(off), size);
    }
    template <uint32_t Base>
    static void mmio_write(uc_engine*, uint64_t off, unsigned size, uint64_t v, void* u) {
        static_cast<CortexM3*>(u)->on_mmio_write(Base + static_cast<uint32_t>(off), size,
                                                 static_cast<uint32_t>(v));
    }
    static bool invalid(uc_engine*, uc_mem_type t, uint64_t a, int size, int64_t, void* u) {
        return static_cast<CortexM3*>(u)->on_invalid_memory(t, static_cast<uint32_t>(a),
                                                            static_cast<unsigned>(size));
    }
};

CortexM3::CortexM3(sim::Board& board, const ElfImage& image)
    : board_(board), image_(image), memory_(image), clock_(board), costs_(memory_, image, clock_) {
    stack_limit_ = image.require("__stack_limit__");
    stack_top_ = image.require("__stack_top__");
    heap_start_ = image.require("__heap_start__");
    heap_end_ = image.require("__heap_end__");
    heap_top_var_ = image.address_of("_ZL8heap_top");
    if (!heap_top_var_) heap_top_var_ = image.address_of("heap_top");
    find_wait_routine();

    check(uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc_), "open");
    // Before any other control call: the default model of this mode is not an M3.
    check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M3), "select the Cortex-M3");
    memory_.map(uc_, {Hooks::mmio_read<kPeriphBase>, Hooks::mmio_read<kPeriphAlias>,
                      Hooks::mmio_read<kPpbBase>, Hooks::mmio_write<kPeriphBase>,
                      Hooks::mmio_write<kPeriphAlias>, Hooks::mmio_write<kPpbBase>, this});
    region_lookup_forget();  // the regions are new

    uc_hook h;
    regs_.find(uc_);
    check(uc_hook_add(uc_, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(Hooks::block), this, 1, 0),
          "block hook");
    check(uc_hook_add(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void*>(Hooks::intr), this, 1, 0),
          "interrupt hook");
    check(uc_hook_add(uc_, &h, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(Hooks::invalid), this,
                      1, 0),
          "invalid-access hook");
    debug_ = std::make_unique<DebugAccess>(
        uc_, memory_, board_,
        [this](bool at_once) {
            stop_for(Stop::Halt);
            if (at_once) stop();
        },
        [this] {
            look_for_exception_ = true;
            systick_idle_ = false;  // the debugger may have written SysTick
        },
        [this] { return step_ == Step::Started; });
    power_on();
}

CortexM3::~CortexM3() {
    debug_.reset();
    if (uc_) uc_close(uc_);
    region_lookup_forget();  // its regions are gone
}

// ---- state ---------------------------------------------------------------------------------

// r0..r12, SP and LR in place where the engine's layout is known (reg_file.h).
uint32_t CortexM3::read_reg(int id) const {
    if (regs_.direct()) {
        if (id >= UC_ARM_REG_R0 && id <= UC_ARM_REG_R12) return regs_.r(id - UC_ARM_REG_R0);
        if (id == UC_ARM_REG_SP) return regs_.r(13);
        if (id == UC_ARM_REG_LR) return regs_.r(14);
    }
    uint32_t v = 0;
    uc_reg_read(uc_, id, &v);
    return v;
}

void CortexM3::write_reg(int id, uint32_t v) {
    if (regs_.direct()) {
        if (id >= UC_ARM_REG_R0 && id <= UC_ARM_REG_R12) return regs_.set_r(id - UC_ARM_REG_R0, v);
        if (id == UC_ARM_REG_LR) return regs_.set_r(14, v);
    }
    uc_reg_write(uc_, id, &v);
}

uint32_t CortexM3::reg(Reg r) const {
    return read_reg(kUcRegs[static_cast<int>(r)]);
}

void CortexM3::set_reg(Reg r, uint32_t v) {
    if (r == Reg::PC) v |= 1u;  // the engine takes the Thumb state from bit 0
    write_reg(kUcRegs[static_cast<int>(r)], v);
}

Context CortexM3::context() const {
    Context c{};
    for (int i = 0; i < 17; ++i) c[i] = read_reg(kUcRegs[i]);
    return c;
}

std::string CortexM3::where(uint32_t pc) const {
    if (!in_flash_or_alias(pc)) {
        const char* region = in_sram(pc) ? "SRAM" : "no memory";
        return "PC " + hex(pc) + " (" + region + ", no code of the image)";
    }
    return "PC " + hex(pc) + " (" + image_.describe(pc < kFlashSize ? pc + kFlashBase : pc) + ")";
}

const CoreCounters& CortexM3::counters() const {
    counters_.cycles = clock_.cycles();
    counters_.jumped = clock_.jumped();
    return counters_;
}

// ---- power-on and reset --------------------------------------------------------------------

void CortexM3::power_on() {
    memory_.clear_sram();
    for (uint32_t a = stack_limit_; a + 4 <= stack_top_; a += 4) write32(a, kPaint);
    stop_ = Stop::None;
    failure_.clear();
    reset_core();
}

void CortexM3::reset_core() {
    for (int i = 0; i <= 12; ++i) write_reg(kUcRegs[i], 0);
    write_reg(UC_ARM_REG_PRIMASK, 0);
    write_reg(UC_ARM_REG_CONTROL, 0);
    write_reg(UC_ARM_REG_XPSR, kThumbBit);
    write_reg(UC_ARM_REG_LR, kLrAtReset);
    // The vector table at address 0: flash through the boot alias.
    uint32_t sp = read32(0), reset = read32(4);
    write_reg(UC_ARM_REG_MSP, sp);
    write_reg(UC_ARM_REG_SP, sp);
    write_reg(UC_ARM_REG_PC, reset | 1u);
    nesting_.clear();
    sp_moved_ = poll_loop_ = hold_.on = false;
    wait_states_ = 0;
    next_sequential_ = reset & ~1u;
    look_for_exception_ = true;
    if (!(reset & 1)) fail("the reset vector " + hex(reset) + " is not a Thumb address", reset);
}

// A system reset (requested by the image or the debugger): the board's peripherals reset,
// the core restarted from the vectors.
void CortexM3::system_reset(bool by_debugger) {
    ++counters_.resets;
    try {
        board_.reset_mcu(by_debugger);
    } catch (...) {
        absorb(std::current_exception(), reg(Reg::PC));
    }
    reset_core();
    clock_.pay_soon();
}

// ---- the run -------------------------------------------------------------------------------

void CortexM3::fail(const std::string& reason, uint32_t pc) {
    if (stop_ == Stop::Failure) return;
    stop_ = Stop::Failure;
    failure_ = reason + " at " + where(pc);
}

// What a model throws never crosses the engine: it is recorded here and acted on when the
// core has stopped (a system reset request is taken when the current block ends).
void CortexM3::absorb(std::exception_ptr ep, uint32_t pc) {
    try {
        std::rethrow_exception(ep);
    } catch (const sim::SystemResetRequest&) {
        stop_for(Stop::Reset);
    } catch (const sim::RunEnd& e) {
        if (stop_ < Stop::End) {
            stop_ = Stop::End;
            end_reason_ = e.reason;
            end_failure_ = e.failure;
        }
    } catch (const std::exception& e) {
        fail(e.what(), pc);
    } catch (...) {
        fail("a model failed", pc);
    }
}

void CortexM3::stop() {
    uc_emu_stop(uc_);
}

void CortexM3::update_check_at() {
    check_at_ = resume_inside_ || step_ != Step::None ? 0 : std::min(clock_.end(), pause_at_);
}

// Stops the engine before the block at `address` (for `why`): the next run starts with it.
void CortexM3::halt_at_block(uint32_t address, Stop why) {
    refused_at_ = address;
    stop_for(why);
    stop();
}

RunResult CortexM3::run(sim::Ticks until, sim::Ticks pause_at) {
    clock_.start(until);
    pause_at_ = pause_at;
    for (;;) {
        if (stop_ == Stop::Reset) {
            stop_ = Stop::None;
            system_reset();
        }
        switch (stop_) {
            case Stop::Failure:
                step_ = Step::None;
                return {true, failure_, board_.now()};
            case Stop::End:
                stop_ = Stop::None;
                step_ = Step::None;
                return {end_failure_, end_reason_, board_.now()};
            case Stop::Halt:
                stop_ = Stop::None;
                return {false, "halted", board_.now(), true};
            case Stop::Pause:
                stop_ = Stop::None;
                return {false, "paused", board_.now(), false, true};
            default:
                break;
        }
        if (clock_.over()) {
            step_ = Step::None;
            return {false, "end of run", board_.now()};
        }
        uint32_t pc = reg(Reg::PC);
        if (resume_inside_ && (pc | 1u) != (resume_pc_ | 1u)) resume_inside_ = false;  // moved

        // Every exception the NVIC has for the core now, pre-empting in priority order; but
        // none inside a block: they are taken between blocks.
        if (!resume_inside_) {
            try {
                for (int guard = 0; guard < 64 && stop_ != Stop::Failure; ++guard) {
                    int exc = exception_due();
                    if (exc < 0) break;
                    take_exception(static_cast<unsigned>(exc), reg(Reg::PC));
                }
            } catch (...) {
                absorb(std::current_exception(), reg(Reg::PC));
            }
            if (stop_ >= Stop::Reset) continue;
        }

        stop_ = Stop::None;
        exc_return_.reset();
        pc = reg(Reg::PC) & ~1u;
        // Resuming from a halt: a breakpoint at the PC does not stop its first instruction.
        if (debug_->take_resume()) debug_->pass_breakpoint(pc);
        if (debug_->take_step()) step_ = Step::Armed;
        // Not yet started (an exception may have been entered since): the step stops after
        // the instruction at the PC; the engine stops there, or at the next block.
        if (step_ == Step::Armed) {
            // An IT instruction is stepped with its block: the engine cannot stop inside it.
            uint32_t next = debug_->after_it_block(pc);
            if (!next) {
                const uint8_t* half = memory_.bytes(pc, 2);
                next = pc + (half && (half[1] & 0xF8) >= 0xE8 ? 4 : 2);
            }
            debug_->set_step_stop(next);
        }
        update_check_at();
        sync_wait_return();
        refused_at_ = 1;
        restart_ = false;
        ram_writes_watched(&ram_writes_, !debug_->idle());
        ram_writes_running(&ram_writes_);
        uc_err err = uc_emu_start(uc_, pc | 1, 0xFFFFFFFF, 0, 0);
        ram_writes_running(nullptr);
        // Stopped by a block hook, before the block: the engine does not always say where
        // (with code hooks present it keeps the PC of an earlier block).
        if (refused_at_ != 1) write_reg(UC_ARM_REG_PC, refused_at_ | 1u);
        if (sp_moved_) check_stack();
        if (stop_ == Stop::Halt) {
            // Stopped before a block (uncharged), or inside one (a breakpoint, a step's end).
            const uint32_t at = reg(Reg::PC) & ~1u;
            resume_inside_ = at != refused_at_;
            resume_pc_ = at;
            step_ = Step::None;
            debug_->set_step_stop(0);
            debug_->pass_breakpoint(1);
        }
        try {
            clock_.settle();
        } catch (...) {
            absorb(std::current_exception(), reg(Reg::PC));
        }
        if (stop_ == Stop::Failure) continue;
        if (err == UC_ERR_INSN_INVALID) {
            fail("hard fault: undefined instruction", reg(Reg::PC));
            continue;
        }
        if (err != UC_ERR_OK) {
            fail(std::string("the core stopped: ") + uc_strerror(err), reg(Reg::PC));
            continue;
        }
        // Acted on whatever else stopped the core with it (a halt after the return).
        if (exc_return_) {
            try {
                exception_return(*exc_return_);
            } catch (...) {
                absorb(std::current_exception(), reg(Reg::PC));
            }
            continue;
        }
        if (std::exchange(restart_, false) || stop_ != Stop::None || clock_.over()) continue;
        // The engine returns after WFI: sleep until something happens.
        pc = reg(Reg::PC);
        uint16_t prev = 0;
        uc_mem_read(uc_, pc - 2, &prev, 2);
        if (prev == kWfi) {
            try {
                clock_.jump_to(clock_.next_stop());
            } catch (...) {
                absorb(std::current_exception(), pc);
            }
            look_for_exception_ = true;
            continue;
        }
        fail("the core stopped for no known reason", pc);
    }
}

size_t CortexM3::account(const std::vector<std::string>& functions) {
    size_t index = clock_.add_account(functions);
    costs_.forget();  // analyse again with the new account
    return index;
}

// Every block the engine runs comes here first: most are flash code seen before, with
// nothing to look at but their cycles.
void CortexM3::on_block(uint32_t address, uint32_t size) {
    if (address == shortcut_at_ && wait_shortcut(address, size)) return;
    if (!quick_block(address, size)) on_any_block(address, size);
}

bool CortexM3::quick_block(uint32_t address, uint32_t size) {
    const CodeCosts::Block* known = costs_.known_flash_block(address, size);
    if (!known) return false;
    const CodeCosts::Block& b = *known;
    // The stack looked at as on_any_block does first, where SP is one load away.
    if (sp_moved_) {
        if (!regs_.direct() || regs_.r(13) < stack_limit_) return false;
        sp_moved_ = false;
    }
    if (b.cost.self_loop || must_stop() || (look_for_exception_ | hold_.on) ||
        counters_.instructions >= trigger_at_ || board_.nvic().requests() != seen_requests_ ||
        board_.now() >= check_at_)
        return false;
    if (observer_) {
        clock_.charge_to(b.account);
        observer_->on_block(address);
    }
    charge_block(address, b);
    // this path runs over a million times a simulated second: settle() only when due
    if (!owed_due_) return true;
    try {
        clock_.settle();
    } catch (...) {
        absorb(std::current_exception(), address);
        halt_at_block(address, Stop::None);
    }
    return true;
}

void CortexM3::on_any_block(uint32_t address, uint32_t size) {
    if (in_sram(address)) note_code_in_ram();  // stores must find this code
    if (sp_moved_) check_stack();
    if (must_stop()) return halt_at_block(address, stop_);
    if (resume_inside_) {
        // The rest of the block a halt came inside: charged already, no boundary here.
        resume_inside_ = false;
        if (step_ == Step::Armed) step_ = Step::Started;
        update_check_at();
        return;
    }
    const CodeCosts::Block& b = costs_.block(address, size);
    if (b.outside) {
        fail("execution outside flash and SRAM", address);
        return halt_at_block(address, Stop::None);
    }
    if (hold_.on) {
        // The loop came round again on the value that holds: the passes until it changes
        // would do nothing but take time.
        hold_.on = false;
        if (address == hold_.loop) {
            try {
                clock_.jump_to(std::min(hold_.until, clock_.next_stop()));
            } catch (...) {
                absorb(std::current_exception(), address);
                return halt_at_block(address, Stop::None);
            }
        }
    }
    if (counters_.instructions >= trigger_at_) {
        trigger_at_ = ~uint64_t{0};
        auto fn = std::move(trigger_);
        clock_.settle();
        fn();
        clock_.settle();
        look_for_exception_ = true;
    }
    // An exception can only become due through a new request or a change of what masks it.
    if (look_for_exception_ || board_.nvic().requests() != seen_requests_) {
        look_for_exception_ = false;
        seen_requests_ = board_.nvic().requests();
        if (exception_due() >= 0) {
            stop_for(Stop::ExceptionDue);
            return halt_at_block(address, Stop::None);
        }
    }
    if (clock_.over()) return halt_at_block(address, Stop::None);
    if (step_ == Step::Started) return halt_at_block(address, Stop::Halt);  // the step is done
    if (board_.now() >= pause_at_) return halt_at_block(address, Stop::Pause);
    if (step_ == Step::Armed) step_ = Step::Started;  // the block of the stepped instruction
    update_check_at();
    try {
        clock_.charge_to(b.account);
        if (observer_) observer_->on_block(address);
        poll_loop_ = b.cost.poll_start >= 0;
        poll_at_ = address + static_cast<uint32_t>(b.cost.poll_start);
        if (b.cost.self_loop) {
            if (ipsr() != 0) {
                fail("exception " + std::to_string(ipsr()) +
                         " was taken into an endless loop (an unused vector, or a fault)",
                     address);
                return halt_at_block(address, Stop::None);
            }
            // The idle loop: nothing happens until the next event.
            ++counters_.instructions;
            next_sequential_ = address;
            clock_.jump_to(clock_.next_stop());
            return;
        }
        clock_.charge(block_entered(address, size, b.cost));
    } catch (...) {
        absorb(std::current_exception(), address);
        halt_at_block(address, Stop::None);
    }
}

uint64_t CortexM3::on_mmio_read(uint32_t address, unsigned size) {
    if (stop_ == Stop::Failure) return 0;
    ++counters_.mmio_reads;
    try {
        bus_wait(address, false);
        if (observer_) observer_->on_access(address, false);
        clock_.settle();
        if (address - kSysTick < 0x10) systick_idle_ = false;
        uint32_t v = board_.read(address, size);
        after_read(board_.take_poll_hint(), board_.take_holds_until());
        return v;
    } catch (...) {
        absorb(std::current_exception(), reg(Reg::PC));
    }
    return 0;
}

// After a register read: a polled flag that will not change before a moment the model names
// makes the clock jump there, but no further than the next event, so that interrupts are
// taken in order. In a loop that does nothing but wait for the flag, the jump comes as soon
// as the loop goes round again on the first value read.
void CortexM3::after_read(sim::Ticks hint, sim::Ticks holds) {
    if (poll_loop_ && hint == sim::kNever && holds != sim::kNever) hold_ = {true, holds, poll_at_};
    if (hint != sim::kNever)
        clock_.jump_to(std::min(hint, clock_.next_stop()));
    else
        clock_.refresh();
}

void CortexM3::on_mmio_write(uint32_t address, unsigned size, uint32_t value) {
    if (stop_ == Stop::Failure) return;
    ++counters_.mmio_writes;
    try {
        bus_wait(address, in_peripheral_alias(address));
        if (observer_) observer_->on_access(address, true);
        clock_.settle();
        const bool systick = address - kSysTick < 0x10;
        if (systick) systick_idle_ = false;
        board_.write(address, value, size);
        if (systick)
            systick_idle_ = address == kSysTick + 8 && size == 4 && board_.systick().ctrl() == 0;
        clock_.refresh();
        if (address >= kNvicAndScb) look_for_exception_ = true;
        if (address >= kFlashAcr && address < kFlashAcr + 0x400)
            wait_states_ = std::min<unsigned>(board_.read(kFlashAcr, 4) & 7, 2);
    } catch (...) {
        absorb(std::current_exception(), reg(Reg::PC));
    }
}

// After a block that may have lowered SP. (A memory hook on the heap block would see the
// overflowing store itself, but any memory hook sends every load and store of the engine
// down its slow path.)
void CortexM3::check_stack() {
    sp_moved_ = false;
    uint32_t sp = read_reg(UC_ARM_REG_SP);
    if (sp < stack_limit_)
        fail("stack overflow: SP " + hex(sp) + " below the stack block (" + hex(stack_limit_) +
                 "), lowered by the code",
             sp_block_);
}

bool CortexM3::on_invalid_memory(int type, uint32_t address, unsigned size) {
    const char* what = "access to";
    switch (type) {
        case UC_MEM_READ_UNMAPPED:
            what = "read of";
            break;
        case UC_MEM_WRITE_UNMAPPED:
            what = "write of";
            break;
        case UC_MEM_FETCH_UNMAPPED:
        case UC_MEM_FETCH_PROT:
            what = "instruction fetch from";
            size = 0;
            break;
        case UC_MEM_WRITE_PROT:
            what = "write to read-only memory at";
            size = 0;
            break;
        default:
            break;
    }
    char s[160];
    if (size)
        std::snprintf(s, sizeof s,
                      "bus fault: %s %u byte(s) at 0x%08X (no memory or register there)", what,
                      size, address);
    else
        std::snprintf(s, sizeof s, "bus fault: %s 0x%08X (no memory or register there)", what,
                      address);
    fail(s, type == UC_MEM_FETCH_UNMAPPED ? address : read_reg(UC_ARM_REG_PC));
    return false;
}

void CortexM3::on_interrupt(uint32_t intno) {
    uint32_t pc = read_reg(UC_ARM_REG_PC);
    if ((intno == kExcpPrefetchAbort || intno == kExcpExceptionExit) && pc >= kExcReturnBase) {
        if (return_in_place(pc | 1u)) return;
        exc_return_ = pc | 1u;
        stop_for(Stop::ExcReturn);
        return stop();
    }
    switch (intno) {
        case kExcpUdef:
            fail("hard fault: undefined instruction", pc);
            break;
        case kExcpSwi:
            fail("SVC: its vector is the endless loop", pc);
            break;
        case kExcpBkpt:
            fail("hard fault: breakpoint instruction without a debugger", pc);
            break;
        case kExcpPrefetchAbort:
            fail("hard fault: instruction fetch from " + hex(pc), pc);
            break;
        case kExcpDataAbort:
            fail("hard fault: bad data access", pc);
            break;
        default:
            fail("hard fault: core exception " + std::to_string(intno), pc);
    }
    stop();
}

// ---- exceptions ----------------------------------------------------------------------------

// The exception return done where the engine raised it, without stopping the engine: what the
// run loop does between two runs for it (the stack looked at, what is owed paid, the return
// with its tail-chaining) is done here in the same order, and the PC written sends the engine
// on from the place returned to. Whatever the run loop would have acted on next (a stop, an
// exception due, the end, a pause) is seen at that place's block boundary, before the block
// is charged, as the next run would have seen it there. Only while the debugger is idle and
// nothing else is pending, and where the end and the pause are further off than the return's
// cycles reach (false: nothing done, the engine is stopped for it).
bool CortexM3::return_in_place(uint32_t exc_return) {
    if (stop_ != Stop::None || refused_at_ != 1 || resume_inside_ || restart_ ||
        step_ != Step::None || !debug_->idle() ||
        clock_.paid_time() + kReturnCycles + kTailChainCycles + 2 * 2 >= check_at_)
        return false;
    if (sp_moved_) check_stack();
    if (stop_ == Stop::None) {
        try {
            clock_.settle();
            exception_return(exc_return);
        } catch (...) {
            absorb(std::current_exception(), reg(Reg::PC));
        }
    }
    look_for_exception_ = true;  // the next boundary looks at everything
    // Stopped before the PC was written (a failure): the engine stops here, and the run loop
    // finds the failure as it would have after the return.
    if (stop_ == Stop::Failure) stop();
    return true;
}

int CortexM3::execution_priority() const {
    return board_.nvic().execution_priority();
}

int CortexM3::exception_due() const {
    if (read_reg(UC_ARM_REG_PRIMASK) & 1) return -1;
    int irq = board_.nvic().next_to_take(execution_priority());
    return irq < 0 ? -1 : 16 + irq;
}

void CortexM3::notify(const ExceptionEvent& e) {
    for (auto& l : exception_listeners_) l(e);
}

void CortexM3::check_sp(uint32_t sp, uint32_t pc, const char* when) {
    if (sp < stack_limit_ || sp > stack_top_)
        fail(std::string("stack pointer ") + hex(sp) + " outside the stack block [" +
                 hex(stack_limit_) + ", " + hex(stack_top_) + "] " + when,
             pc);
}

void CortexM3::take_exception(unsigned exc, uint32_t return_pc) {
    if (read_reg(UC_ARM_REG_CONTROL) & 2) {
        fail("exception entry on the process stack, which this core does not model", return_pc);
        return;
    }
    Context c = context();
    uint32_t xpsr = c[static_cast<int>(Reg::XPSR)];
    uint32_t sp = c[static_cast<int>(Reg::SP)];
    if (sp & 4) {  // the frame is kept 8-byte aligned; the stacked xPSR remembers the pad
        sp -= 4;
        xpsr |= kStackedPad;
    } else {
        xpsr &= ~kStackedPad;
    }
    sp -= 32;
    notify({ExceptionEvent::Entry, exc, 0, board_.now(), sp});
    check_sp(sp, return_pc, "at exception entry");
    if (stop_ == Stop::Failure) return;
    uint32_t frame[8] = {
        c[0], c[1], c[2], c[3], c[12], c[static_cast<int>(Reg::LR)], return_pc & ~1u, xpsr};
    for (int i = 0; i < 8; ++i) write32(sp + 4 * i, frame[i]);

    bool from_thread = nesting_.empty();
    if (!from_thread) ++counters_.preemptions;
    write_reg(UC_ARM_REG_SP, sp);
    enter_handler(exc, from_thread ? kExcReturnToThread : kExcReturnToHandler, kEntryCycles,
                  return_pc);
}

// What entry and tail-chaining share: `exc` becomes active, LR holds `exc_return`, and the
// handler its vector names runs. A bad vector is a fault at `fault_pc`.
void CortexM3::enter_handler(unsigned exc, uint32_t exc_return, uint32_t cycles,
                             uint32_t fault_pc) {
    uint32_t vector = read32(board_.scb().vtor() + 4 * exc);
    nesting_.push_back(exc);
    if (exc >= 16) {
        board_.nvic().clear_pending(exc - 16);
        board_.nvic().set_active(exc - 16, true);
    }
    write_reg(UC_ARM_REG_LR, exc_return);
    write_reg(UC_ARM_REG_XPSR, kThumbBit | exc);  // flags and IT state are not inherited
    ++counters_.exceptions;
    ++board_.stats().exceptions_taken;
    if (!(vector & 1)) {
        fail("hard fault: vector " + std::to_string(exc) + " (" + hex(vector) +
                 ") is not a Thumb address",
             fault_pc);
        return;
    }
    write_reg(UC_ARM_REG_PC, vector | 1u);
    next_sequential_ = vector & ~1u;
    clock_.charge_to(-1);
    poll_loop_ = hold_.on = false;
    clock_.charge(cycles + wait_states_);
    clock_.settle();
}

void CortexM3::exception_return(uint32_t exc_return) {
    unsigned exc = ipsr();
    uint32_t lr = read_reg(UC_ARM_REG_LR);
    if (exc == 0 || nesting_.empty()) {
        fail("hard fault: exception return " + hex(exc_return) + " in thread mode", lr);
        return;
    }
    bool to_thread = exc_return == kExcReturnToThread;
    if (exc_return != kExcReturnToHandler && exc_return != kExcReturnToThread) {
        fail("hard fault: bad EXC_RETURN " + hex(exc_return) + " leaving exception " +
                 std::to_string(exc),
             lr);
        return;
    }
    if (to_thread != (nesting_.size() == 1) || nesting_.back() != exc) {
        fail("hard fault: EXC_RETURN " + hex(exc_return) + " does not match the nesting of " +
                 std::to_string(nesting_.size()) + " active exception(s)",
             lr);
        return;
    }
    nesting_.pop_back();
    if (exc >= 16) {
        board_.nvic().set_active(exc - 16, false);
        // A request line still high makes its interrupt pending again.
        if (board_.irq_line(exc - 16)) board_.nvic().set_pending(exc - 16);
    }

    // Tail-chain: an exception that would pre-empt what we return to is entered at once,
    // on the frame already stacked.
    int next = exception_due();
    if (next >= 0) {
        notify({ExceptionEvent::TailChain, static_cast<unsigned>(next), exc, board_.now(),
                read_reg(UC_ARM_REG_SP)});
        ++counters_.tail_chains;
        enter_handler(static_cast<unsigned>(next), exc_return, kTailChainCycles, lr);
        return;
    }

    uint32_t sp = read_reg(UC_ARM_REG_SP);
    const uint32_t frame = sp;
    check_sp(sp + 32, lr, "at exception return");
    if (stop_ == Stop::Failure) return;
    uint32_t f[8];
    for (int i = 0; i < 8; ++i) f[i] = read32(sp + 4 * i);
    if (!(f[7] & kThumbBit)) {
        fail("hard fault: stacked xPSR " + hex(f[7]) + " without the Thumb bit", f[6]);
        return;
    }
    sp += 32 + ((f[7] & kStackedPad) ? 4 : 0);
    write_reg(UC_ARM_REG_R0, f[0]);
    write_reg(UC_ARM_REG_R1, f[1]);
    write_reg(UC_ARM_REG_R2, f[2]);
    write_reg(UC_ARM_REG_R3, f[3]);
    write_reg(UC_ARM_REG_R12, f[4]);
    write_reg(UC_ARM_REG_LR, f[5]);
    write_reg(UC_ARM_REG_SP, sp);
    write_reg(UC_ARM_REG_XPSR, f[7] & ~kStackedPad);
    write_reg(UC_ARM_REG_PC, f[6] | 1u);
    unsigned back_to = f[7] & kIpsrMask;
    if (to_thread != (back_to == 0)) {
        fail("hard fault: the stacked xPSR returns to exception " + std::to_string(back_to) +
                 " with EXC_RETURN " + hex(exc_return),
             f[6]);
        return;
    }
    check_sp(sp, f[6], "after exception return");
    next_sequential_ = f[6] & ~1u;
    clock_.charge_to(-1);
    poll_loop_ = hold_.on = false;
    look_for_exception_ = true;
    clock_.charge(kReturnCycles + wait_states_);
    clock_.settle();
    notify({ExceptionEvent::Return, exc, 0, board_.now(), frame});
}

// ---- debugging ----------------------------------------------------------------------------

uint32_t CortexM3::sys_reg(SysReg r) const {
    return read_reg(kUcSysRegs[static_cast<int>(r)]);
}

void CortexM3::set_sys_reg(SysReg r, uint32_t v) {
    write_reg(kUcSysRegs[static_cast<int>(r)], v);
    look_for_exception_ = true;  // a mask may have changed
}

void CortexM3::debug_reset() {
    stop_ = Stop::None;
    resume_inside_ = false;
    step_ = Step::None;
    failure_.clear();
    system_reset(true);
}

// ---- figures -------------------------------------------------------------------------------

uint32_t CortexM3::stack_low_water() const {
    for (uint32_t a = stack_limit_; a + 4 <= stack_top_; a += 4)
        if (read32(a) != kPaint) return a;
    return stack_top_;
}

uint32_t CortexM3::heap_in_use() const {
    if (!heap_top_var_) return 0;
    uint32_t top = read32(*heap_top_var_);
    return top == 0 ? 0 : top - heap_start_;
}

}  // namespace vardo::emu
