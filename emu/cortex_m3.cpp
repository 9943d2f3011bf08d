#include "emu/cortex_m3.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "emu/ram_writes.h"
#include "sim/mcu/peripherals.h"

namespace vardo::emu {

namespace {

constexpr uint32_t kPeriphBase = 0x40000000, kPeriphSize = 0x100000;
constexpr uint32_t kPeriphAlias = 0x42000000, kPeriphAliasSize = 0x2000000;
constexpr uint32_t kSramAlias = 0x22000000, kSramAliasSize = kSramSize * 32;
constexpr uint32_t kPpbBase = 0xE0000000, kPpbSize = 0x100000;
constexpr uint32_t kFlashAcr = 0x40022000;
constexpr uint32_t kPaint = 0xDEADBEEF;  // what an untouched word of the stack block holds
constexpr uint32_t kThumbBit = 1u << 24;

// The engine's interrupt numbers (QEMU's EXCP_*) that reach the interrupt hook.
constexpr uint32_t kExcpUdef = 1, kExcpSwi = 2, kExcpPrefetchAbort = 3, kExcpDataAbort = 4,
                   kExcpBkpt = 7, kExcpExceptionExit = 8;

const int kUcRegs[17] = {
    UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3, UC_ARM_REG_R4,  UC_ARM_REG_R5,
    UC_ARM_REG_R6,  UC_ARM_REG_R7, UC_ARM_REG_R8, UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
    UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_PC, UC_ARM_REG_XPSR};

std::string hex(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08X", v);
    return b;
}

void check(uc_err e, const char* what) {
    if (e != UC_ERR_OK)
        throw std::runtime_error(std::string("emulator: ") + what + ": " + uc_strerror(e));
}

bool in_flash_or_alias(uint32_t a) {
    return a < kFlashSize || (a >= kFlashBase && a < kFlashBase + kFlashSize);
}

}  // namespace

struct CortexM3::Block {
    uint32_t size = 0;  // 0: not analysed yet
    BlockCost cost;
    int account = -1;
    bool outside = false;  // not in flash or SRAM
};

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
    static uint64_t sram_alias_read(uc_engine*, uint64_t off, unsigned, void* u) {
        return static_cast<CortexM3*>(u)->on_sram_alias_read(static_cast<uint32_t>(off));
    }
    static void sram_alias_write(uc_engine*, uint64_t off, unsigned, uint64_t v, void* u) {
        static_cast<CortexM3*>(u)->on_sram_alias_write(static_cast<uint32_t>(off),
                                                       static_cast<uint32_t>(v));
    }
    static void watch(uc_engine*, uc_mem_type t, uint64_t a, int, int64_t, void* u) {
        static_cast<CortexM3*>(u)->on_watch(t == UC_MEM_WRITE, static_cast<uint32_t>(a));
    }
    static bool invalid(uc_engine*, uc_mem_type t, uint64_t a, int size, int64_t, void* u) {
        return static_cast<CortexM3*>(u)->on_invalid_memory(t, static_cast<uint32_t>(a),
                                                            static_cast<unsigned>(size));
    }
};

CortexM3::CortexM3(sim::Board& board, const ElfImage& image)
    : board_(board), image_(image), flash_(kFlashSize, 0xFF), sram_(kSramSize, 0) {
    for (const auto& seg : image.segments()) {
        uint32_t a = seg.load_address;
        if (a < kFlashBase || a - kFlashBase + seg.bytes.size() > kFlashSize)
            throw std::runtime_error(image.path() + ": a segment loads at " + hex(a) +
                                     ", outside the 64 KiB of flash");
        std::memcpy(flash_.data() + (a - kFlashBase), seg.bytes.data(), seg.bytes.size());
    }
    stack_limit_ = image.require("__stack_limit__");
    stack_top_ = image.require("__stack_top__");
    heap_start_ = image.require("__heap_start__");
    heap_end_ = image.require("__heap_end__");
    heap_top_var_ = image.address_of("_ZL8heap_top");
    if (!heap_top_var_) heap_top_var_ = image.address_of("heap_top");
    blocks_.resize(kFlashSize / 2);

    check(uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc_), "open");
    // Before any other control call: the default model of this mode is not an M3.
    check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M3), "select the Cortex-M3");
    check(uc_mem_map_ptr(uc_, kFlashBase, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash_.data()),
          "map flash");
    check(uc_mem_map_ptr(uc_, 0, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash_.data()),
          "map the boot alias");
    check(uc_mem_map_ptr(uc_, kSramBase, kSramSize, UC_PROT_ALL, sram_.data()), "map SRAM");
    check(uc_mmio_map(uc_, kPeriphBase, kPeriphSize, Hooks::mmio_read<kPeriphBase>, this,
                      Hooks::mmio_write<kPeriphBase>, this),
          "map the peripherals");
    check(uc_mmio_map(uc_, kPeriphAlias, kPeriphAliasSize, Hooks::mmio_read<kPeriphAlias>, this,
                      Hooks::mmio_write<kPeriphAlias>, this),
          "map the peripheral bit-band alias");
    check(uc_mmio_map(uc_, kSramAlias, kSramAliasSize, Hooks::sram_alias_read, this,
                      Hooks::sram_alias_write, this),
          "map the SRAM bit-band alias");
    check(uc_mmio_map(uc_, kPpbBase, kPpbSize, Hooks::mmio_read<kPpbBase>, this,
                      Hooks::mmio_write<kPpbBase>, this),
          "map the private peripheral bus");

    uc_hook h;
    check(uc_hook_add(uc_, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(Hooks::block), this, 1, 0),
          "block hook");
    hooks_.push_back(h);
    check(uc_hook_add(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void*>(Hooks::intr), this, 1, 0),
          "interrupt hook");
    hooks_.push_back(h);
    check(uc_hook_add(uc_, &h, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(Hooks::invalid), this,
                      1, 0),
          "invalid-access hook");
    hooks_.push_back(h);
    power_on();
}

CortexM3::~CortexM3() {
    if (uc_) uc_close(uc_);
}

// ---- state ---------------------------------------------------------------------------------

uint32_t CortexM3::read_reg(int id) const {
    uint32_t v = 0;
    uc_reg_read(uc_, id, &v);
    return v;
}

void CortexM3::write_reg(int id, uint32_t v) {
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

uint32_t CortexM3::read32(uint32_t a) const {
    uint32_t v = 0;
    if (uc_mem_read(uc_, a, &v, 4) != UC_ERR_OK)
        throw std::runtime_error("emulator: no memory at " + hex(a));
    return v;
}

void CortexM3::write32(uint32_t a, uint32_t v) {
    if (a < kSramBase || a + 4 > kSramBase + kSramSize)
        throw std::runtime_error("emulator: " + hex(a) + " is not SRAM");
    std::memcpy(sram_.data() + (a - kSramBase), &v, 4);
}

std::string CortexM3::where(uint32_t pc) const {
    if (!in_flash_or_alias(pc)) {
        const char* region = pc >= kSramBase && pc < kSramBase + kSramSize ? "SRAM" : "no memory";
        return "PC " + hex(pc) + " (" + region + ", no code of the image)";
    }
    return "PC " + hex(pc) + " (" + image_.describe(pc < kFlashSize ? pc + kFlashBase : pc) + ")";
}

// ---- power-on and reset --------------------------------------------------------------------

void CortexM3::power_on() {
    std::fill(sram_.begin(), sram_.end(), 0);
    for (uint32_t a = stack_limit_; a + 4 <= stack_top_; a += 4) write32(a, kPaint);
    failed_ = false;
    failure_.clear();
    reset_core();
}

void CortexM3::reset_core() {
    for (int i = 0; i <= 12; ++i) write_reg(kUcRegs[i], 0);
    write_reg(UC_ARM_REG_PRIMASK, 0);
    write_reg(UC_ARM_REG_CONTROL, 0);
    write_reg(UC_ARM_REG_XPSR, kThumbBit);
    write_reg(UC_ARM_REG_LR, 0xFFFFFFFF);
    // The vector table at address 0: flash through the boot alias.
    uint32_t sp = read32(0), reset = read32(4);
    write_reg(UC_ARM_REG_MSP, sp);
    write_reg(UC_ARM_REG_SP, sp);
    write_reg(UC_ARM_REG_PC, reset | 1u);
    nesting_.clear();
    sp_moved_ = poll_loop_ = held_ = false;
    wait_states_ = 0;
    next_sequential_ = reset & ~1u;
    attention_ = true;
    if (!(reset & 1)) fail("the reset vector " + hex(reset) + " is not a Thumb address", reset);
}

// ---- the run -------------------------------------------------------------------------------

void CortexM3::fail(const std::string& reason, uint32_t pc) {
    if (failed_) return;
    failed_ = true;
    failure_ = reason + " at " + where(pc);
    stop_requested_ = true;
}

// What a model throws never crosses the engine: it is recorded here and acted on when the
// core has stopped (a system reset request is taken when the current block ends).
void CortexM3::absorb(std::exception_ptr ep, uint32_t pc) {
    try {
        std::rethrow_exception(ep);
    } catch (const sim::SystemResetRequest&) {
        reset_requested_ = true;
    } catch (const sim::RunEnd& e) {
        ended_ = true;
        end_reason_ = e.reason;
        end_failure_ = e.failure;
    } catch (const std::exception& e) {
        fail(e.what(), pc);
    } catch (...) {
        fail("a model failed", pc);
    }
    stop_requested_ = true;
}

void CortexM3::stop() {
    uc_emu_stop(uc_);
}

RunResult CortexM3::run(sim::Ticks until) {
    end_ = until;
    horizon_ = 0;  // settled at the first charge
    for (;;) {
        if (reset_requested_) {
            reset_requested_ = false;
            ++counters_.resets;
            try {
                board_.reset_mcu();
            } catch (...) {
                absorb(std::current_exception(), reg(Reg::PC));
            }
            reset_core();
            horizon_ = 0;
        }
        if (failed_) return {true, failure_, board_.now()};
        if (debug_halt_) {
            debug_halt_ = false;
            return {false, "halted", board_.now(), true};
        }
        if (ended_) {
            ended_ = false;
            return {end_failure_, end_reason_, board_.now()};
        }
        if (board_.now() >= end_) return {false, "end of run", board_.now()};

        // Every exception the NVIC has for the core now, pre-empting in priority order.
        try {
            for (int guard = 0; guard < 64 && !failed_; ++guard) {
                int exc = exception_due();
                if (exc < 0) break;
                take_exception(static_cast<unsigned>(exc), reg(Reg::PC));
            }
        } catch (...) {
            absorb(std::current_exception(), reg(Reg::PC));
        }
        if (failed_ || ended_ || reset_requested_) continue;

        stop_requested_ = want_exception_ = exc_return_ = false;
        uint32_t pc = reg(Reg::PC);
        // Leaving a breakpoint (or stepping): one instruction first.
        const bool leave = skip_breakpoint_ && at_breakpoint(pc);
        skip_breakpoint_ = false;
        const bool step = step_;
        step_ = false;
        if (leave) apply_exits(false);
        uc_err err = uc_emu_start(uc_, pc | 1, 0xFFFFFFFF, 0, step || leave ? 1 : 0);
        if (leave) apply_exits(true);
        if (sp_moved_) check_stack();
        if (step) debug_halt_ = true;
        if (!step && !leave && !breakpoints_.empty() && err == UC_ERR_OK && !stop_requested_ &&
            !want_exception_ && !exc_return_ && at_breakpoint(reg(Reg::PC)))
            debug_halt_ = true;
        try {
            settle();
        } catch (...) {
            absorb(std::current_exception(), reg(Reg::PC));
        }
        if (failed_) continue;
        if (err == UC_ERR_INSN_INVALID) {
            fail("hard fault: undefined instruction", reg(Reg::PC));
            continue;
        }
        if (err != UC_ERR_OK) {
            fail(std::string("the core stopped: ") + uc_strerror(err), reg(Reg::PC));
            continue;
        }
        if (exc_return_) {
            try {
                exception_return(exc_return_value_);
            } catch (...) {
                absorb(std::current_exception(), reg(Reg::PC));
            }
            continue;
        }
        if (want_exception_ || reset_requested_ || stop_requested_ || ended_ || debug_halt_ ||
            leave || board_.now() >= end_)
            continue;
        // The engine returns after WFI: sleep until something happens.
        pc = reg(Reg::PC);
        uint16_t prev = 0;
        uc_mem_read(uc_, pc - 2, &prev, 2);
        if (prev == 0xBF30) {
            try {
                jump_to(std::min(board_.events().next_time(), end_));
            } catch (...) {
                absorb(std::current_exception(), pc);
            }
            attention_ = true;
            continue;
        }
        fail("the core stopped for no known reason", pc);
    }
}

const CortexM3::Block& CortexM3::block(uint32_t address, uint32_t size) {
    static Block scratch;
    Block* b = &scratch;
    if (in_flash_or_alias(address)) b = &blocks_[(address & (kFlashSize - 1)) / 2];
    if (b->size == size && b != &scratch) return *b;
    *b = Block{};
    b->size = size;
    uint32_t off = 0;
    const uint8_t* code = nullptr;
    if (in_flash_or_alias(address) && (address & (kFlashSize - 1)) + size <= kFlashSize) {
        code = flash_.data() + (address & (kFlashSize - 1));
    } else if (address >= kSramBase && address + size <= kSramBase + kSramSize) {
        off = address - kSramBase;
        code = sram_.data() + off;
    }
    if (!code) {
        b->outside = true;
        return *b;
    }
    b->cost = block_cost(code, size);
    uint32_t flash_addr = address < kFlashSize ? address + kFlashBase : address;
    std::string fn = image_.function_at(flash_addr);
    auto paren = fn.find('(');
    if (paren != std::string::npos) fn.resize(paren);
    for (size_t i = 0; i < accounts_.size() && b->account < 0; ++i)
        for (const auto& name : accounts_[i].functions)
            if (fn == name) b->account = static_cast<int>(i);
    return *b;
}

size_t CortexM3::account(const std::vector<std::string>& functions) {
    accounts_.push_back({functions, 0});
    for (auto& b : blocks_) b.size = 0;  // analyse again with the new account
    return accounts_.size() - 1;
}

// Cycles are owed to the board's clock and paid when something could see the difference:
// an event falls due, a register is accessed, the core stops.
void CortexM3::charge(uint64_t cycles) {
    counters_.cycles += cycles;
    if (current_account_ >= 0) accounts_[current_account_].ticks += cycles;
    owed_ += cycles;
    if (board_.now() + owed_ >= horizon_) settle();
}

void CortexM3::settle() {
    if (owed_) {
        sim::Ticks n = owed_;
        owed_ = 0;
        board_.consume(n);
    }
    horizon_ = std::min(board_.events().next_time(), end_);
}

void CortexM3::jump_to(sim::Ticks t) {
    settle();
    if (t == sim::kNever || t <= board_.now()) return;
    sim::Ticks n = t - board_.now();
    counters_.jumped += n;
    if (current_account_ >= 0) accounts_[current_account_].ticks += n;
    board_.consume(n);
    settle();
}

// Every block the engine runs comes here first: most are flash code seen before, with
// nothing to look at but their cycles.
void CortexM3::on_block(uint32_t address, uint32_t size) {
    if (address - kFlashBase < kFlashSize) {
        const Block& b = blocks_[(address - kFlashBase) / 2];
        if (b.size == size && !b.cost.self_loop &&
            !(sp_moved_ | stop_requested_ | failed_ | ended_ | attention_ | held_ |
              b.cost.writes_sp | b.cost.enables_interrupts) &&
            counters_.instructions < trigger_at_ && board_.nvic().requests() == seen_requests_ &&
            board_.now() < end_) {
            current_account_ = b.account;
            if (observer_) observer_->on_block(address);
            poll_loop_ = b.cost.poll_start >= 0;
            poll_at_ = address + static_cast<uint32_t>(b.cost.poll_start);
            uint64_t cycles = b.cost.cycles + uint64_t{b.cost.literal_loads} * wait_states_;
            if (address != next_sequential_) cycles += kBranchRefill + wait_states_;
            next_sequential_ = address + size;
            counters_.instructions += b.cost.instructions;
            ++counters_.blocks;
            // charge(), spelt out: this path runs over a million times a simulated second
            counters_.cycles += cycles;
            if (current_account_ >= 0) accounts_[current_account_].ticks += cycles;
            owed_ += cycles;
            if (board_.now() + owed_ < horizon_) return;
            try {
                settle();
            } catch (...) {
                absorb(std::current_exception(), address);
                stop();
            }
            return;
        }
    }
    on_any_block(address, size);
}

void CortexM3::on_any_block(uint32_t address, uint32_t size) {
    if (address - kSramBase < kSramSize) note_code_in_ram();  // stores must find this code
    if (sp_moved_) check_stack();
    if (stop_requested_ || failed_ || ended_) return stop();
    const Block& b = block(address, size);
    if (b.outside) {
        fail("execution outside flash and SRAM", address);
        return stop();
    }
    if (held_) {
        // The loop came round again on the value that holds: the passes until it changes
        // would do nothing but take time.
        held_ = false;
        if (address == held_at_) {
            try {
                jump_to(std::min(held_until_, std::min(board_.events().next_time(), end_)));
            } catch (...) {
                absorb(std::current_exception(), address);
                return stop();
            }
        }
    }
    if (counters_.instructions >= trigger_at_) {
        trigger_at_ = ~uint64_t{0};
        auto fn = std::move(trigger_);
        settle();
        fn();
        settle();
        attention_ = true;
    }
    // An exception can only become due through a new request or a change of what masks it.
    if (attention_ || board_.nvic().requests() != seen_requests_) {
        attention_ = false;
        seen_requests_ = board_.nvic().requests();
        if (exception_due() >= 0) {
            want_exception_ = true;
            return stop();
        }
    }
    if (board_.now() >= end_) return stop();
    try {
        current_account_ = b.account;
        if (observer_) observer_->on_block(address);
        poll_loop_ = b.cost.poll_start >= 0;
        poll_at_ = address + static_cast<uint32_t>(b.cost.poll_start);
        if (b.cost.self_loop) {
            if (ipsr() != 0) {
                fail("exception " + std::to_string(ipsr()) +
                         " was taken into an endless loop (an unused vector, or a fault)",
                     address);
                return stop();
            }
            // The idle loop: nothing happens until the next event.
            ++counters_.instructions;
            next_sequential_ = address;
            jump_to(std::min(board_.events().next_time(), end_));
            return;
        }
        uint64_t cycles = b.cost.cycles + uint64_t{b.cost.literal_loads} * wait_states_;
        if (address != next_sequential_) cycles += kBranchRefill + wait_states_;
        next_sequential_ = address + size;
        if (b.cost.writes_sp) {
            sp_moved_ = true;
            sp_block_ = address;
        }
        counters_.instructions += b.cost.instructions;
        ++counters_.blocks;
        if (b.cost.enables_interrupts) attention_ = true;
        charge(cycles);
    } catch (...) {
        absorb(std::current_exception(), address);
        stop();
    }
}

void CortexM3::bus_wait(uint32_t address, bool bitband_write) {
    uint32_t c = bus_cycles(address) * (bitband_write ? 2 : 1);
    if (c == 0) return;  // the core's own registers
    counters_.bus_cycles += c;
    charge(c);
}

uint64_t CortexM3::on_mmio_read(uint32_t address, unsigned size) {
    if (failed_) return 0;
    ++counters_.mmio_reads;
    try {
        bus_wait(address, false);
        if (observer_) observer_->on_access(address, false);
        settle();
        uint32_t v = board_.read(address, size);
        after_read();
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
void CortexM3::after_read() {
    sim::Ticks hint = board_.take_poll_hint();
    sim::Ticks holds = board_.take_holds_until();
    if (poll_loop_ && hint == sim::kNever && holds != sim::kNever) {
        held_ = true;
        held_until_ = holds;
        held_at_ = poll_at_;
    }
    if (hint != sim::kNever)
        jump_to(std::min(hint, std::min(board_.events().next_time(), end_)));
    else
        settle();
}

void CortexM3::on_mmio_write(uint32_t address, unsigned size, uint32_t value) {
    if (failed_) return;
    ++counters_.mmio_writes;
    try {
        bus_wait(address, address >= kPeriphAlias && address < kPeriphAlias + kPeriphAliasSize);
        if (observer_) observer_->on_access(address, true);
        settle();
        board_.write(address, value, size);
        settle();
        if (address >= 0xE000E100u) attention_ = true;  // NVIC, SCB: enable, priority, grouping
        if (address >= kFlashAcr && address < kFlashAcr + 0x400)
            wait_states_ = std::min<unsigned>(board_.read(kFlashAcr, 4) & 7, 2);
    } catch (...) {
        absorb(std::current_exception(), reg(Reg::PC));
    }
}

uint64_t CortexM3::on_sram_alias_read(uint32_t offset) {
    uint32_t byte = offset >> 5, bit = (offset >> 2) & 7;
    return (sram_[byte] >> bit) & 1u;
}

void CortexM3::on_sram_alias_write(uint32_t offset, uint32_t value) {
    uint32_t byte = offset >> 5, bit = (offset >> 2) & 7;
    sram_[byte] = static_cast<uint8_t>((value & 1) ? (sram_[byte] | (1u << bit))
                                                   : (sram_[byte] & ~(1u << bit)));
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
    if ((intno == kExcpPrefetchAbort || intno == kExcpExceptionExit) && pc >= 0xFFFFFFF0u) {
        exc_return_ = true;
        exc_return_value_ = pc | 1u;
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

int CortexM3::execution_priority() const {
    int exec = 256;
    const sim::Nvic& n = board_.nvic();
    for (unsigned irq = 0; irq < sim::Nvic::kIrqs; ++irq)
        if (n.active(irq)) exec = std::min(exec, n.group_priority(irq));
    return exec;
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
        xpsr |= 1u << 9;
    } else {
        xpsr &= ~(1u << 9);
    }
    sp -= 32;
    notify({ExceptionEvent::Entry, exc, 0, board_.now(), sp});
    check_sp(sp, return_pc, "at exception entry");
    if (failed_) return;
    uint32_t frame[8] = {
        c[0], c[1], c[2], c[3], c[12], c[static_cast<int>(Reg::LR)], return_pc & ~1u, xpsr};
    for (int i = 0; i < 8; ++i) write32(sp + 4 * i, frame[i]);

    bool from_thread = nesting_.empty();
    if (!from_thread) ++counters_.preemptions;
    write_reg(UC_ARM_REG_SP, sp);
    enter_handler(exc, from_thread ? 0xFFFFFFF9u : 0xFFFFFFF1u, kEntryCycles, return_pc);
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
    current_account_ = -1;
    poll_loop_ = held_ = false;
    charge(cycles + wait_states_);
    settle();
}

void CortexM3::exception_return(uint32_t exc_return) {
    unsigned exc = ipsr();
    uint32_t lr = read_reg(UC_ARM_REG_LR);
    if (exc == 0 || nesting_.empty()) {
        fail("hard fault: exception return " + hex(exc_return) + " in thread mode", lr);
        return;
    }
    bool to_thread = exc_return == 0xFFFFFFF9u;
    if (exc_return != 0xFFFFFFF1u && exc_return != 0xFFFFFFF9u) {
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
    if (failed_) return;
    uint32_t f[8];
    for (int i = 0; i < 8; ++i) f[i] = read32(sp + 4 * i);
    if (!(f[7] & kThumbBit)) {
        fail("hard fault: stacked xPSR " + hex(f[7]) + " without the Thumb bit", f[6]);
        return;
    }
    sp += 32 + ((f[7] & (1u << 9)) ? 4 : 0);
    write_reg(UC_ARM_REG_R0, f[0]);
    write_reg(UC_ARM_REG_R1, f[1]);
    write_reg(UC_ARM_REG_R2, f[2]);
    write_reg(UC_ARM_REG_R3, f[3]);
    write_reg(UC_ARM_REG_R12, f[4]);
    write_reg(UC_ARM_REG_LR, f[5]);
    write_reg(UC_ARM_REG_SP, sp);
    write_reg(UC_ARM_REG_XPSR, f[7] & ~(1u << 9));
    write_reg(UC_ARM_REG_PC, f[6] | 1u);
    unsigned back_to = f[7] & 0x1FF;
    if (to_thread != (back_to == 0)) {
        fail("hard fault: the stacked xPSR returns to exception " + std::to_string(back_to) +
                 " with EXC_RETURN " + hex(exc_return),
             f[6]);
        return;
    }
    check_sp(sp, f[6], "after exception return");
    next_sequential_ = f[6] & ~1u;
    current_account_ = -1;
    poll_loop_ = held_ = false;
    attention_ = true;
    charge(kReturnCycles + wait_states_);
    settle();
    notify({ExceptionEvent::Return, exc, 0, board_.now(), frame});
}

// ---- debugging ----------------------------------------------------------------------------

namespace {
const int kUcSysRegs[6] = {UC_ARM_REG_MSP,     UC_ARM_REG_PSP,       UC_ARM_REG_PRIMASK,
                           UC_ARM_REG_BASEPRI, UC_ARM_REG_FAULTMASK, UC_ARM_REG_CONTROL};
}

uint32_t CortexM3::sys_reg(SysReg r) const {
    return read_reg(kUcSysRegs[static_cast<int>(r)]);
}

void CortexM3::set_sys_reg(SysReg r, uint32_t v) {
    write_reg(kUcSysRegs[static_cast<int>(r)], v);
    attention_ = true;  // a mask may have changed
}

// Breakpoints are the engine's exits: translated code ends before them and the engine
// returns there, so the code between them runs as fast as without a debugger.
bool CortexM3::set_breakpoint(uint32_t address, bool on) {
    address &= ~1u;
    auto it = std::find(breakpoints_.begin(), breakpoints_.end(), address);
    if (on == (it != breakpoints_.end())) return true;
    if (on)
        breakpoints_.push_back(address);
    else
        breakpoints_.erase(it);
    return apply_exits(true);
}

bool CortexM3::apply_exits(bool on) {
    std::vector<uint64_t> exits(breakpoints_.begin(), breakpoints_.end());
    bool ok = true;
    if (exits.empty() || !on) {
        uc_ctl_exits_disable(uc_);
    } else {
        uc_ctl_exits_enable(uc_);
        ok = uc_ctl_set_exits(uc_, exits.data(), exits.size()) == UC_ERR_OK;
    }
    uc_ctl_flush_tlb(uc_);  // the engine's translation-block flush
    return ok;
}

bool CortexM3::set_watchpoint(uint32_t address, uint32_t length, int kind, bool on) {
    if (kind < 2 || kind > 4 || length == 0 || address < kSramBase || length > kSramSize ||
        address - kSramBase > kSramSize - length)
        return false;
    auto it = std::find_if(watchpoints_.begin(), watchpoints_.end(), [&](const Watchpoint& w) {
        return w.address == address && w.length == length && w.kind == kind;
    });
    if (!on) {
        if (it != watchpoints_.end()) {
            uc_hook_del(uc_, it->hook);
            watchpoints_.erase(it);
        }
        return true;
    }
    if (it != watchpoints_.end()) return true;
    int type = kind == 2   ? UC_HOOK_MEM_WRITE
               : kind == 3 ? UC_HOOK_MEM_READ
                           : UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE;
    uc_hook h;
    if (uc_hook_add(uc_, &h, type, reinterpret_cast<void*>(Hooks::watch), this, address,
                    address + length - 1) != UC_ERR_OK)
        return false;
    watchpoints_.push_back({address, length, kind, h});
    return true;
}

void CortexM3::on_watch(bool write, uint32_t address) {
    for (const auto& w : watchpoints_) {
        if (address < w.address || address - w.address >= w.length) continue;
        if ((w.kind == 2 && !write) || (w.kind == 3 && write)) continue;
        watch_hit_ = {w.kind, address};
        debug_halt_ = true;
        stop();
        return;
    }
}

bool CortexM3::at_breakpoint(uint32_t pc) const {
    return std::find(breakpoints_.begin(), breakpoints_.end(), pc & ~1u) != breakpoints_.end();
}

namespace {
bool in_sram(uint32_t a, uint32_t n) {
    return a >= kSramBase && n <= kSramSize && a - kSramBase <= kSramSize - n;
}
bool in_registers(uint32_t a) {
    return (a >= kPeriphBase && a - kPeriphBase < kPeriphSize) ||
           (a >= kPeriphAlias && a - kPeriphAlias < kPeriphAliasSize) ||
           (a >= kPpbBase && a - kPpbBase < kPpbSize);
}
}  // namespace

bool CortexM3::debug_read(uint32_t a, uint8_t* out, uint32_t n) {
    if (n == 0) return true;
    if (in_sram(a, n)) {
        std::memcpy(out, sram_.data() + (a - kSramBase), n);
        return true;
    }
    if (n <= kFlashSize && (a & (kFlashSize - 1)) <= kFlashSize - n && in_flash_or_alias(a)) {
        std::memcpy(out, flash_.data() + (a & (kFlashSize - 1)), n);
        return true;
    }
    if (!in_registers(a) || !in_registers(a + n - 1)) return false;
    // Registers: in the widest aligned accesses that fit.
    try {
        for (uint32_t i = 0; i < n;) {
            uint32_t at = a + i;
            unsigned size = (at % 4 == 0 && n - i >= 4) ? 4 : (at % 2 == 0 && n - i >= 2) ? 2 : 1;
            uint32_t v = board_.read(at, size);
            board_.take_poll_hint();
            for (unsigned k = 0; k < size; ++k) out[i + k] = static_cast<uint8_t>(v >> (8 * k));
            i += size;
        }
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

bool CortexM3::debug_write(uint32_t a, const uint8_t* in, uint32_t n) {
    if (n == 0) return true;
    if (in_sram(a, n)) {
        std::memcpy(sram_.data() + (a - kSramBase), in, n);
        uc_ctl_remove_cache(uc_, a, a + n);  // code may run from SRAM
        return true;
    }
    if (!in_registers(a) || !in_registers(a + n - 1)) return false;
    try {
        for (uint32_t i = 0; i < n;) {
            uint32_t at = a + i;
            unsigned size = (at % 4 == 0 && n - i >= 4) ? 4 : (at % 2 == 0 && n - i >= 2) ? 2 : 1;
            uint32_t v = 0;
            for (unsigned k = 0; k < size; ++k) v |= uint32_t{in[i + k]} << (8 * k);
            board_.write(at, v, size);
            i += size;
        }
    } catch (const std::exception&) {
        return false;
    }
    attention_ = true;
    return true;
}

void CortexM3::debug_reset() {
    ++counters_.resets;
    reset_requested_ = false;
    failed_ = false;
    failure_.clear();
    try {
        board_.reset_mcu();
    } catch (...) {
        absorb(std::current_exception(), reg(Reg::PC));
    }
    reset_core();
    horizon_ = 0;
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
