// The microsecond wait done as a whole.
//
// The sensor bus is bit-banged with a delay_us between pin changes: some 170 thousand waits
// a simulated second, each four blocks and seven SysTick accesses through the engine's
// memory-mapped path. When the image's delay_us and the SysTick wait it branches to are the
// exact code below, the core does their work itself at delay_us's entry: the same blocks
// charged through the same accounting, the same register accesses with the same values at the
// same moments, the registers left as the code leaves them, and a return to the caller. What
// the engine would have done is done by the same functions (quick_block, on_any_block,
// on_mmio_read/write) in the same order, so time, models, traces and counters cannot differ.
//
// Mostly SysTick is idle when the wait starts (the last wait left it so) and no event, end of
// run or pause falls before the count ends: then nothing but SysTick could see the accesses
// and nothing else happens in between, so they are counted, paid and observed without
// reaching the model, the reads answer what SysTick answers for this sequence (not yet, then
// COUNTFLAG once its moment has come), and the state the sequence leaves (counter off, count
// and COUNTFLAG clear, LOAD) is written at the moment of the last access.
//
// Checked each time, else the code runs: no debugger (no breakpoint, watchpoint or step; the
// shortcut is off under --gdb), no instruction trigger armed, not inside an IT block, a return
// address in flash that is not an exception return, and the engine having run every block of
// the routine at the sizes assumed here. Anything that would stop the engine at a block
// boundary inside the routine (an exception due, a hold to jump, the end, a pause, a failure)
// is seen by the same checks: the core stops there with the registers as the code would have
// left them, and the engine goes on from that block. A model failing inside one of the
// accesses names the engine's PC, as it does when the code runs: the start of the block the
// engine last entered by itself, delay_us's here (and mostly there too).
//
// Returning to the caller by writing the PC makes the engine leave its loop of translated
// code and look the caller up again. So while the shortcut is on and the debugger idle, the
// engine's cache holds, for delay_us's entry, the translation of a plain return (bx lr),
// made from flash patched for that moment only: flash itself, what the image reads and what
// a debugger or the cost analysis sees, is never changed. A wait done whole then lets that
// return run; one that must run as code drops the translation and sends the engine back to
// the entry, where it translates the real code again. The engine's first block there is
// either translation, and both are handled: the result is the same.
#include <unicorn/unicorn.h>

#include <cstring>
#include <optional>

#include "emu/cortex_m3.h"
#include "sim/mcu/peripherals.h"

namespace vardo::emu {

namespace {

// delay_us(nus): ldr r3, =fac_us; ldrb r3, [r3]; muls r0, r3; b.w systick_wait
constexpr uint16_t kDelayUs[3] = {0x4B02, 0x781B, 0x4358};
constexpr uint32_t kDelayUsSize = 10;  // to the end of the b.w: the block the engine runs
// The return translated in its place: bx lr, a block of its own.
constexpr uint8_t kBxLr[2] = {0x70, 0x47};
constexpr uint32_t kReturnSize = 2;
// Translations of the return made in one core's life at most: beyond, the engine is taken
// not to keep it (the shortcut then returns by writing the PC).
constexpr unsigned kMaxReturnMade = 64;
// systick_wait(ticks): LOAD = ticks; VAL = 0; CTRL = 1; poll CTRL until !ENABLE or
// COUNTFLAG; CTRL = 0; VAL = 0; return.
constexpr uint8_t kSysTickWait[32] = {
    0x4F, 0xF0, 0xE0, 0x23,  // mov.w  r3, #0xE000E000
    0x00, 0x22,              // movs   r2, #0
    0x58, 0x61,              // str    r0, [r3, #20]   LOAD
    0x9A, 0x61,              // str    r2, [r3, #24]   VAL
    0x01, 0x22,              // movs   r2, #1
    0x1A, 0x61,              // str    r2, [r3, #16]   CTRL
    0x1A, 0x69,              // 1: ldr r2, [r3, #16]   CTRL
    0x02, 0xF0, 0x01, 0x12,  // and.w  r2, r2, #0x10001
    0x01, 0x2A,              // cmp    r2, #1
    0xFA, 0xD0,              // beq    1b
    0x00, 0x22,              // movs   r2, #0
    0x1A, 0x61,              // str    r2, [r3, #16]   CTRL
    0x9A, 0x61,              // str    r2, [r3, #24]   VAL
    0x70, 0x47,              // bx     lr
};
// The engine's blocks of systick_wait: from its entry to the beq, the loop, the tail.
constexpr uint32_t kFirst = 0, kFirstSize = 24, kLoop = 14, kLoopSize = 10, kTail = 24,
                   kTailSize = 8;
constexpr uint32_t kSysTick = 0xE000E010, kCtrl = kSysTick, kLoad = kSysTick + 4,
                   kVal = kSysTick + 8;
constexpr uint32_t kN = 1u << 31, kZ = 1u << 30, kC = 1u << 29, kV = 1u << 28;
constexpr uint32_t kItBits = 0x0600FC00;  // xPSR IT[1:0] and IT[7:2]
constexpr uint32_t kExcReturnBase =
    0xFFFFFFF0;  // a return address at or above: an exception return

uint16_t half(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

// The target of a Thumb-2 B.W (encoding T4) at `at`, 0 when the halfwords are not one.
uint32_t branch_target(uint32_t at, uint16_t h1, uint16_t h2) {
    if ((h1 & 0xF800) != 0xF000 || (h2 & 0xD000) != 0x9000) return 0;
    uint32_t s = (h1 >> 10) & 1, j1 = (h2 >> 13) & 1, j2 = (h2 >> 11) & 1;
    uint32_t i1 = !(j1 ^ s), i2 = !(j2 ^ s);
    uint32_t imm =
        (s << 24) | (i1 << 23) | (i2 << 22) | ((h1 & 0x3FFu) << 12) | ((h2 & 0x7FFu) << 1);
    if (s) imm |= 0xFE000000u;
    return at + 4 + imm;
}

bool one_page(uint32_t a, uint32_t n) {  // the engine's translation pages are 1 KiB at least
    return (a >> 10) == ((a + n - 1) >> 10);
}

}  // namespace

void CortexM3::find_wait_routine() {
    wait_ = {};
    shortcut_at_ = 1;
    std::optional<uint32_t> entry = image_.address_of("_Z8delay_usm");
    if (!entry) return;
    const uint32_t e = *entry & ~1u;
    const uint8_t* d = memory_.bytes(e, kDelayUsSize);
    if (!d || e < kFlashBase || !one_page(e, kDelayUsSize)) return;
    for (int i = 0; i < 3; ++i)
        if (half(d + 2 * i) != kDelayUs[i]) return;
    const uint32_t w = branch_target(e + 6, half(d + 6), half(d + 8));
    const uint8_t* code = w ? memory_.bytes(w, sizeof kSysTickWait) : nullptr;
    if (!code || !one_page(w, sizeof kSysTickWait) ||
        std::memcmp(code, kSysTickWait, sizeof kSysTickWait) != 0)
        return;
    const uint8_t* literal = memory_.bytes(((e + 4) & ~3u) + 8, 4);
    if (!literal) return;
    uint32_t factor;
    std::memcpy(&factor, literal, 4);
    if (!in_sram(factor)) return;
    wait_ = {true, e, w, factor, memory_.sram_bytes(factor, 1)};
    set_exact(exact_);
}

void CortexM3::set_exact(bool exact) {
    exact_ = exact;
    shortcut_at_ = wait_.found && !exact ? wait_.entry : 1;
    if (shortcut_at_ == 1) drop_wait_return();
}

void CortexM3::drop_wait_return() {
    if (!wait_return_ || !uc_) return;
    wait_return_ = false;
    uc_ctl_remove_cache(uc_, uint64_t{wait_.entry}, uint64_t{wait_.entry} + kDelayUsSize);
}

void CortexM3::sync_wait_return() {
    const bool want = shortcut_at_ != 1 && debug_->idle() && wait_return_made_ < kMaxReturnMade;
    if (!want) return drop_wait_return();
    if (wait_return_ && !wait_return_missed_) return;
    wait_return_missed_ = false;
    const uint64_t e = wait_.entry;
    uc_ctl_remove_cache(uc_, e, e + kDelayUsSize);
    uint8_t* code = memory_.flash_bytes(wait_.entry, kReturnSize);
    uint8_t saved[kReturnSize];
    std::memcpy(saved, code, kReturnSize);
    std::memcpy(code, kBxLr, kReturnSize);
    // The translation is looked up by the core's state too: one for thread mode and one for
    // a handler (delay_us is never entered inside an IT block), and one for the state now.
    const uint32_t xpsr = read_reg(UC_ARM_REG_XPSR);
    const uint32_t plain = xpsr & ~(kItBits | kIpsrMask);
    bool made = true;
    for (uint32_t v : {xpsr, plain, plain | 15u}) {
        write_reg(UC_ARM_REG_XPSR, v);
        uc_tb tb{};
        made = made && uc_ctl_request_cache(uc_, e, &tb) == UC_ERR_OK && tb.size == kReturnSize;
    }
    write_reg(UC_ARM_REG_XPSR, xpsr);
    std::memcpy(code, saved, kReturnSize);
    ++wait_return_made_;
    wait_return_ = true;
    if (!made) drop_wait_return();
}

sim::Ticks CortexM3::wait_counter_step() {
    const uint32_t hz = board_.rcc().clocks().hclk / 8;  // CTRL = 1: the HCLK/8 clock
    if (hz != wait_clock_.hz) {                          // worked out again only when it changes
        wait_clock_.hz = hz;
        wait_clock_.step =
            hz != 0 && sim::kTicksPerSecond % hz == 0 ? sim::kTicksPerSecond / hz : 0;
    }
    return wait_clock_.step;
}

// What whole_wait takes from the blocks' costs, made again whenever they may have changed
// (a block analysed, the flash wait states): false when a block is not known at the size
// assumed, or is not plain (the code then runs its steps).
bool CortexM3::plan_wait() {
    WaitPlan& p = wait_plan_;
    p.made = false;
    p.costs = costs_.version();
    p.wait_states = wait_states_;
    const uint32_t w = wait_.wait;
    const uint32_t at[4] = {wait_.entry, w + kFirst, w + kLoop, w + kTail};
    const uint32_t sizes[4] = {kDelayUsSize, kFirstSize, kLoopSize, kTailSize};
    const CodeCosts::Block* blocks[4];
    for (int i = 0; i < 4; ++i) {
        blocks[i] = costs_.known_flash_block(at[i], sizes[i]);
        const CodeCosts::Block* b = blocks[i];
        if (!b || b->cost.self_loop || b->cost.writes_sp || b->cost.enables_interrupts)
            return false;
    }
    if (blocks[1]->cost.poll_start != static_cast<int32_t>(kLoop)) return false;
    uint32_t sequential = at[0] + kDelayUsSize;
    p.instructions = 0;
    for (int i = 0; i < 4; ++i) {
        const BlockCost& c = blocks[i]->cost;
        p.cycles[i] = c.cycles + uint64_t{c.literal_loads} * wait_states_;
        if (i > 0 && at[i] != sequential) p.cycles[i] += kBranchRefill + wait_states_;
        if (i > 0) sequential = at[i] + sizes[i];
        p.account[i] = blocks[i]->account;
        p.instructions += c.instructions;
    }
    p.end = sequential;
    const BlockCost& loop = blocks[2]->cost;
    const BlockCost& tail = blocks[3]->cost;
    p.margin = loop.cycles + tail.cycles + 2 * (loop.literal_loads + tail.literal_loads) +
               2 * (kBranchRefill + 2) + 1;
    p.hold_loop = at[1] + static_cast<uint32_t>(blocks[1]->cost.poll_start);
    p.tail_polls = tail.poll_start >= 0;
    p.tail_poll_at = at[3] + static_cast<uint32_t>(tail.poll_start);
    p.made = true;
    return true;
}

// The wait from delay_us's entry to its return in one step, where nothing can come between
// its blocks: no observer, nothing to look at or stop for at any of their boundaries (the
// conditions of quick_block for each), SysTick idle, and no event, end or pause before the
// last cycle of the tail. The steps of wait_shortcut below then come to this: each block
// charged and counted as charge_block does, the count's ticks jumped on systick_wait's
// account, and all of it paid at once (no event falls before its end, so the payments in
// between would only move the board's time), with LOAD written where the wait leaves it.
// False, with nothing done, where any of that does not hold.
bool CortexM3::whole_wait(uint32_t address, uint32_t r0) {
    const uint32_t load = (r0 * *wait_.factor_byte) & 0xFFFFFF;  // LOAD's 24 bits
    if (observer_ || stop_ != Stop::None || !systick_idle_ || load == 0 || look_for_exception_ ||
        hold_.on || resume_inside_ || step_ != Step::None ||
        board_.nvic().requests() != seen_requests_ || address != wait_.entry)
        return false;
    // The stack looked at first, as quick_block does (the caller may have pushed).
    if (sp_moved_) {
        if (!regs_.direct() || regs_.r(13) < stack_limit_) return false;
        sp_moved_ = false;
    }
    const WaitPlan& p = wait_plan_;
    if ((p.costs != costs_.version() || p.wait_states != wait_states_) && !plan_wait())
        return false;
    if (!p.made) return false;
    const sim::Ticks step = wait_counter_step();
    if (step == 0) return false;
    uint64_t cycles0 = p.cycles[0];
    if (address != next_sequential_) cycles0 += kBranchRefill + wait_states_;
    // The moment the flag sets, and the same margin as the steps below take after it.
    const sim::Ticks count = (sim::Ticks{load} + 1) * step;
    const sim::Ticks flag_at = clock_.paid_time() + cycles0 + p.cycles[1] + count;
    if (flag_at + p.margin >= clock_.next_stop() || flag_at + p.margin >= check_at_) return false;

    clock_.charge_to(p.account[0]);
    clock_.owe(cycles0);
    clock_.charge_to(p.account[1]);
    clock_.owe(p.cycles[1]);
    clock_.jump_owed(count);
    clock_.charge_to(p.account[2]);
    clock_.owe(p.cycles[2]);
    clock_.charge_to(p.account[3]);
    clock_.owe(p.cycles[3]);
    hold_ = {false, flag_at, p.hold_loop};
    poll_loop_ = p.tail_polls;
    poll_at_ = p.tail_poll_at;
    next_sequential_ = p.end;
    counters_.instructions += p.instructions;
    counters_.blocks += 4;
    counters_.mmio_writes += 5;  // LOAD, VAL, CTRL; CTRL, VAL
    counters_.mmio_reads += 2;   // the polls: not yet, then the flag
    counters_.waits_modelled += 1;
    owed_due_ = false;
    try {
        clock_.settle();
        // On an idle counter: the state the wait leaves (the word access the bus would make).
        board_.systick().word_write(kLoad - kSysTick, load);
    } catch (...) {
        absorb(std::current_exception(), reg(Reg::PC));
    }
    systick_idle_ = true;
    return true;
}

bool CortexM3::enter_block(uint32_t address, uint32_t size) {
    if (!quick_block(address, size)) on_any_block(address, size);
    return refused_at_ == 1;
}

// The common case of wait_shortcut below in short, where the registers are in place: the
// engine's block is the return translated in delay_us's place, and the wait is done whole.
// The registers are left as those steps leave them (the flags come to Z and C whatever they
// were: the last compare finds 0x10001 against 1, then r2 is set to 0). False, with nothing
// done, for anything else.
bool CortexM3::quick_wait(uint32_t address, uint32_t size) {
    if (size != kReturnSize || !regs_.direct() || trigger_at_ != ~uint64_t{0} || !debug_->idle() ||
        regs_.in_it_block())
        return false;
    const uint32_t lr = regs_.r(14);
    if (!(lr & 1) || lr >= kExcReturnBase || !in_flash_or_alias(lr)) return false;
    const uint32_t r0 = regs_.r(0);
    if (!whole_wait(address, r0)) return false;
    regs_.set_r(0, r0 * *wait_.factor_byte);
    regs_.set_r(2, 0);
    regs_.set_r(3, 0xE000E000);
    if (regs_.nzcv() != (kZ | kC)) regs_.set_nzcv(kZ | kC);
    ++counters_.waits_shortcut;
    counters_.wait_accesses += 7;
    return true;
}

bool CortexM3::wait_shortcut(uint32_t address, uint32_t size) {
    if (quick_wait(address, size)) return true;
    const uint32_t w = wait_.wait;
    // The engine's block is the return translated in delay_us's place: it must not run
    // unless the wait was done here. To run the code, the engine goes back to the entry
    // without it (nothing charged yet) and translates the real code.
    const bool as_return = size == kReturnSize;
    auto run_code = [&] {
        if (!as_return) return false;
        drop_wait_return();
        write_reg(UC_ARM_REG_PC, address | 1u);
        return true;
    };
    if ((size != kDelayUsSize && !as_return) || trigger_at_ != ~uint64_t{0} || !debug_->idle() ||
        !costs_.known_flash_block(w + kFirst, kFirstSize) ||
        !costs_.known_flash_block(w + kLoop, kLoopSize) ||
        !costs_.known_flash_block(w + kTail, kTailSize))
        return run_code();
    // r2 is not read: the code sets it before anything can stop it (and where something
    // stops it sooner, it is left as it is).
    // In place where the engine's layout is known (only the flags of xPSR are needed then),
    // else in one call.
    uint32_t in[3] = {};
    bool in_it = false;
    if (regs_.direct()) {
        in[0] = regs_.r(0);
        in[1] = regs_.r(14);
        in[2] = regs_.nzcv();
        in_it = regs_.in_it_block();
    } else {
        int ids[3] = {UC_ARM_REG_R0, UC_ARM_REG_LR, UC_ARM_REG_XPSR};
        void* in_ptrs[3] = {&in[0], &in[1], &in[2]};
        uc_reg_read_batch(uc_, ids, in_ptrs, 3);
        in_it = (in[2] & kItBits) != 0;
    }
    const uint32_t lr = in[1], xpsr = in[2];
    if (!(lr & 1) || lr >= kExcReturnBase || !in_flash_or_alias(lr) || in_it) return run_code();
    // The real code's translation, while the return's is wanted: made again before the
    // engine goes on (a bounded number of times).
    const bool remake = !as_return && wait_return_made_ < kMaxReturnMade;
    const uint64_t accesses = counters_.mmio_reads + counters_.mmio_writes;
    uint32_t r0 = in[0], r2 = 0, r3 = 0, flags = xpsr & (kN | kZ | kC | kV);
    bool r2_set = false;  // set from systick_wait's first block on
    auto nz = [&](uint32_t v) { flags = (flags & (kC | kV)) | (v & kN) | (v == 0 ? kZ : 0); };
    auto cmp = [&](uint32_t a, uint32_t b) {
        uint32_t r = a - b;
        flags = (r & kN) | (r == 0 ? kZ : 0) | (a >= b ? kC : 0) | (((a ^ b) & (a ^ r)) >> 3 & kV);
    };
    // The loop's last pass and the tail, as the registers see them: the poll that finds the
    // flag, then CTRL and VAL cleared.
    auto poll_found_and_cleared = [&] {
        r2 = 1;
        nz(r2);
        cmp(1, 1);
        cmp(0x10001, 1);
        r2 = 0;
        nz(r2);
    };
    // The registers as the code leaves them at the boundary reached; the PC too when the
    // routine ran to its end (else the stop that came there puts it on that block).
    auto leave = [&](bool returned) {
        // xPSR only when the flags changed: the engine's write of it is the dear one.
        const bool same_flags = (xpsr & (kN | kZ | kC | kV)) == flags;
        if (regs_.direct()) {
            regs_.set_r(0, r0);
            regs_.set_r(3, r3);
            if (r2_set) regs_.set_r(2, r2);
            if (!same_flags) regs_.set_nzcv(flags);
        } else {
            uint32_t out[4] = {r0, r3, (xpsr & ~(kN | kZ | kC | kV)) | flags, r2};
            int out_ids[4] = {UC_ARM_REG_R0, UC_ARM_REG_R3, UC_ARM_REG_XPSR, UC_ARM_REG_R2};
            void* out_ptrs[4] = {&out[0], &out[1], &out[2], &out[3]};
            if (same_flags) {  // xPSR left out
                out_ids[2] = UC_ARM_REG_R2;
                out_ptrs[2] = &out[3];
            }
            uc_reg_write_batch(uc_, out_ids, out_ptrs, 2 + !same_flags + r2_set);
        }
        if (returned) {
            // The return's translation returns by itself; the real code is left by the PC.
            // The real code found where the return's translation should be: the engine
            // stops (the PC put on the caller after it), for the translation to be made again.
            if (remake) {
                wait_return_missed_ = true;
                refused_at_ = lr & ~1u;
                restart_ = true;
                stop();
            } else if (!as_return) {
                write_reg(UC_ARM_REG_PC, lr | 1u);
            }
            ++counters_.waits_shortcut;
            counters_.wait_accesses += counters_.mmio_reads + counters_.mmio_writes - accesses;
        }
        return true;
    };

    if (whole_wait(address, r0)) {
        // The registers as the code leaves them (see the steps below).
        r0 *= *wait_.factor_byte;
        r3 = 0xE000E000;
        r2 = 0;
        r2_set = true;
        nz(r0);
        nz(r2);
        poll_found_and_cleared();
        return leave(true);
    }
    // delay_us's block, as the engine's block hook would see it; stopped before it (a failed
    // stack check, an exception due, the end), the engine stops there as it would have.
    if (!enter_block(address, kDelayUsSize)) return true;

    // delay_us
    r3 = *wait_.factor_byte;
    r0 *= r3;
    nz(r0);
    // systick_wait: to the first poll
    if (!enter_block(w + kFirst, kFirstSize)) return leave(false);
    r3 = 0xE000E000;
    r2 = 0;
    r2_set = true;
    nz(r2);
    // Where SysTick is idle and nothing can happen before the count ends (no event, no end
    // of the run, no pause), the accesses need not reach it: their clock work and counts are
    // done here, the reads' values and hints are SysTick's own for this sequence, and the
    // state the sequence leaves (stopped, count and COUNTFLAG clear, LOAD) is written at the
    // moment of its last access. Otherwise every access goes to the model.
    const uint32_t load = r0 & 0xFFFFFF;  // LOAD's 24 bits
    sim::Ticks flag_at = sim::kNever;
    if (systick_idle_ && load != 0 && stop_ == Stop::None) {
        const CodeCosts::Block* first = costs_.known_flash_block(w + kFirst, kFirstSize);
        const sim::Ticks step = wait_counter_step();
        if (first && first->cost.poll_start == static_cast<int32_t>(kLoop) && step != 0) {
            // The count starts when the accesses are made (what is owed paid) and the flag
            // sets after LOAD + 1 counter clocks; the loop's pass and the tail follow, with
            // their branch and flash waits at most.
            const sim::Ticks at = clock_.paid_time() + (sim::Ticks{load} + 1) * step;
            const BlockCost& loop = costs_.known_flash_block(w + kLoop, kLoopSize)->cost;
            const BlockCost& tail = costs_.known_flash_block(w + kTail, kTailSize)->cost;
            const sim::Ticks margin = loop.cycles + tail.cycles +
                                      2 * (loop.literal_loads + tail.literal_loads) +
                                      2 * (kBranchRefill + 2) + 1;
            if (at + margin < clock_.next_stop() && at + margin < check_at_) flag_at = at;
        }
    }
    const bool modelled = flag_at != sim::kNever;
    if (modelled && !observer_ && !sp_moved_ && !look_for_exception_ && !resume_inside_ &&
        step_ == Step::None && board_.nvic().requests() == seen_requests_) {
        // Straight through: nothing can stop the engine before the tail (no event, end or
        // pause before its last cycle, nothing to look at between the blocks), so the steps
        // the accesses and boundaries below would take are taken here directly, in their
        // order: the first access pays what is owed, the first poll names the flag's moment
        // and the loop's next boundary jumps there, the second poll pays the loop's pass and
        // sees the flag, the tail's first access pays the tail. As no event falls before the
        // tail's end, the jump and the two payments after it only move the board's time: they
        // are made as one jump and one payment (the next event, looked at once, stays).
        const CodeCosts::Block& loop = *costs_.known_flash_block(w + kLoop, kLoopSize);
        const CodeCosts::Block& tail = *costs_.known_flash_block(w + kTail, kTailSize);
        auto plain = [](const CodeCosts::Block& b) {
            return !b.cost.self_loop && !b.cost.writes_sp && !b.cost.enables_interrupts;
        };
        if (plain(loop) && plain(tail)) {
            try {
                counters_.mmio_writes += 3;  // LOAD, VAL, CTRL
                ++counters_.mmio_reads;      // the first poll: not yet
                clock_.settle();
                hold_ = {false, flag_at, poll_at_};
                clock_.jump_before_event(flag_at);
                charge_block(w + kLoop, loop);
                ++counters_.mmio_reads;  // the second poll: the flag
                charge_block(w + kTail, tail);
                counters_.mmio_writes += 2;  // CTRL, VAL
                clock_.settle();
                board_.write(kLoad, load, 4);  // on an idle counter: the state the wait leaves
            } catch (...) {
                absorb(std::current_exception(), reg(Reg::PC));
            }
            systick_idle_ = true;
            poll_found_and_cleared();
            ++counters_.waits_modelled;
            return leave(true);
        }
    }
    // Nothing changes the next event in between, so after the first payment only what is owed
    // needs paying: the accesses' other settles would find the same event again.
    unsigned polls = 0;
    bool paid = false;
    auto pay = [&] {
        if (paid) return clock_.settle_owed();
        clock_.settle();
        paid = true;
    };
    auto write = [&](uint32_t a, uint32_t v, bool last) {
        if (!modelled) return on_mmio_write(a, 4, v);
        ++counters_.mmio_writes;
        if (observer_) observer_->on_access(a, true);
        pay();
        if (last) {
            try {
                board_.write(kLoad, load, 4);  // on an idle counter: the state the wait leaves
            } catch (...) {
                absorb(std::current_exception(), reg(Reg::PC));
            }
            systick_idle_ = true;
        }
    };
    auto read = [&]() -> uint32_t {
        if (!modelled) return static_cast<uint32_t>(on_mmio_read(kCtrl, 4));
        ++counters_.mmio_reads;
        if (observer_) observer_->on_access(kCtrl, false);
        pay();
        if (board_.now() >= flag_at) return 0x10001;  // ENABLE, COUNTFLAG (the read clears it)
        // SysTick names the moment the flag sets, and from the second poll on jumps there.
        if (polls++ > 0)
            after_read(flag_at, flag_at);
        else if (poll_loop_)
            hold_ = {true, flag_at, poll_at_};
        return 1;
    };
    write(kLoad, r0, false);
    write(kVal, r2, false);
    r2 = 1;
    nz(r2);
    write(kCtrl, r2, false);
    for (;;) {
        r2 = read() & 0x10001;
        cmp(r2, 1);
        if (!(flags & kZ)) break;
        if (!enter_block(w + kLoop, kLoopSize)) return leave(false);
    }
    if (!enter_block(w + kTail, kTailSize)) return leave(false);
    r2 = 0;
    nz(r2);
    write(kCtrl, r2, false);
    write(kVal, r2, true);
    if (modelled) ++counters_.waits_modelled;
    return leave(true);
}

}  // namespace vardo::emu
