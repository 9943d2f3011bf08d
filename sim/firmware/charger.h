// The time charge's machinery (see cycle_charge.h), shared by the units that charge the
// firmware's time: the charge itself and the sensor bus's primitives made whole.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "firmware/chip/stm32f103.h"
#include "sim/firmware/cycle_charge.h"
#include "sim/mcu/peripherals.h"

// The firmware's microsecond delay (weak: only programs with the firmware have it, and only
// the firmware calls what uses it).
void delay_us(uint32_t nus) __attribute__((weak));

namespace vardo::sim::charging {

constexpr int kTransparent = -1;

struct Key3 {
    uint64_t function;  // or a calling context
    uint64_t prev, event;
    bool operator==(const Key3&) const = default;
};
struct Key3Hash {
    static uint64_t mix(uint64_t x) {  // splitmix64's finaliser: every bit reaches the low ones
        x ^= x >> 30;
        x *= 0xBF58476D1CE4E5B9ull;
        x ^= x >> 27;
        x *= 0x94D049BB133111EBull;
        return x ^ (x >> 31);
    }
    size_t operator()(const Key3& k) const {
        return static_cast<size_t>(mix(k.function ^ mix(k.prev ^ mix(k.event))));
    }
};

// The exact segments by (calling context, previous event, event): open addressing over the
// table's own entries, so that nothing but a word per slot is made at start-up.
class SegmentMap {
  public:
    // The entries with a count; a key met twice keeps its last entry.
    void build(const CycleTableEntry* entries, size_t n) {
        entries_ = entries;
        size_t used = 0;
        for (size_t i = 0; i < n; ++i) used += entries[i].count != 0;
        size_t cap = 16;
        while (cap < 2 * used) cap *= 2;
        slots_.assign(cap, kEmpty);
        mask_ = cap - 1;
        for (size_t e = 0; e < n; ++e) {
            if (!entries[e].count) continue;
            const Key3 k = key(entries[e]);
            size_t i = Key3Hash{}(k)&mask_;
            while (slots_[i] != kEmpty && !(key(entries[slots_[i]]) == k)) i = (i + 1) & mask_;
            slots_[i] = static_cast<uint32_t>(e);
        }
    }
    // The segment's average cycles.
    bool find(const Key3& k, double* cycles) const {
        if (slots_.empty()) return false;
        for (size_t i = Key3Hash{}(k)&mask_;; i = (i + 1) & mask_) {
            if (slots_[i] == kEmpty) return false;
            const CycleTableEntry& e = entries_[slots_[i]];
            if (key(e) == k) {
                *cycles = static_cast<double>(e.cycles) / static_cast<double>(e.count);
                return true;
            }
        }
    }

  private:
    static Key3 key(const CycleTableEntry& e) { return {e.context, e.prev, e.event}; }
    static constexpr uint32_t kEmpty = UINT32_MAX;
    const CycleTableEntry* entries_ = nullptr;
    std::vector<uint32_t> slots_;
    size_t mask_ = 0;
};

class Charger {
  public:
    Charger();  // cycle_charge.cpp

    void bind() {
        clear_frames();
        owed_ = 0;
    }

    // The board's hook: the charger itself as its context, so that an access reaches it
    // without the function-local static's guard.
    static void on_access(void* self, Board& b, uint32_t addr, unsigned write) {
        static_cast<Charger*>(self)->access(b, addr, write);
    }

    void enter(void* fn) {
        auto [id, handler] = resolve(fn);
        if (id == main_) {
            // Power-on or a system reset: the start-up code's time, then main from the start.
            clear_frames();
            Frame start_up{nullptr, kStartUp, 0, start_up_node(), 0, false};
            event(start_up, cycle_event(kEvCall, static_cast<uint32_t>(id)));
        }
        int owner = frames_.empty() ? -1 : frames_.back().owner;
        int own = static_cast<int>(frames_.size());
        Node* start = nullptr;
        if (id == kTransparent || (owner >= 0 && frames_[owner].function == id && !handler)) {
            own = owner;  // its events are its caller's
        } else if (handler) {
            Node*& n = handler_start_[static_cast<size_t>(id)];
            if (!n) n = node(call_context(0, kHandlerCaller, id), id, cycle_event(kEvEntry, 0));
            start = n;
        } else if (owner >= 0) {
            // The callee's start is fixed by the caller's state before the call: kept with
            // the call's transition.
            start = event(frames_[owner], cycle_event(kEvCall, static_cast<uint32_t>(id))).aux;
        } else {
            Node*& n = top_start_[static_cast<size_t>(id)];
            if (!n) n = node(call_context(0, 0, id), id, cycle_event(kEvEntry, 0));
            start = n;
        }
        // Filled in place, field by field: a frame built aside and copied in makes the copy
        // wait for the stores it reads (millions of calls a simulated second).
        Frame& f = frames_.emplace_back();
        f.fn = fn;
        f.function = id;
        f.owner = own;
        f.node = start;
        f.last = cycle_event(kEvEntry, 0);
        f.handler = handler;
        owner_ = own;
    }

    void exit(void* fn) {
        for (size_t i = frames_.size(); i-- > 0;) {
            if (frames_[i].fn != fn) continue;
            if (frames_[i].owner != static_cast<int>(i)) {
                frames_.resize(i);
                owner_ = frames_.empty() ? -1 : frames_.back().owner;
                return;
            }
            Frame f = frames_[i];
            frames_.resize(i);
            owner_ = frames_.empty() ? -1 : frames_.back().owner;
            const uint64_t last = f.last;
            event(f, cycle_event(kEvReturn, 0));
            if (owner_ >= 0 && !f.handler) {
                Frame& caller = frames_[static_cast<size_t>(owner_)];
                RecentReturn& r = recent_returns_[slot(caller.node, last, kRecentReturnBits)];
                if (r.caller != caller.node || r.last != last) [[unlikely]]
                    r = {caller.node, last, returned(caller.node, last)};
                caller.node = r.to;
                caller.last = after_return(caller.last, last);
            }
            return;
        }
    }

    // Before a register access (write 0/1) or a core operation (2): the segment that ends
    // here, and what calls and returns left owing, pass on the board's clock.
    void access(Board& b, uint32_t addr, unsigned write) {
        if (write < 2) {
            uint64_t ev = cycle_event(write ? kEvWrite : kEvRead, addr);
            if (owner_ >= 0) {
                // Onto less than one cycle owed: paid without converting (the same cycles and
                // rest, see pay_owing_under_one).
                const RecentTransition& r = take(frames_[static_cast<size_t>(owner_)], ev);
                return pay(b, pay_segment(owed_, r.cycles, r.floor));
            } else {
                owed_ += static_cast<double>(Board::kAccessCost);
                sum_[kFallback] += static_cast<double>(Board::kAccessCost);
                ++count_[kFallback];
            }
        }
        const auto whole = static_cast<int64_t>(owed_);
        owed_ -= static_cast<double>(whole);
        pay(b, whole);
    }

    // An access's segment, its whole part `floor` (floor_for_paying), onto what is owed: the
    // whole cycles paid.
    [[gnu::always_inline]] static int64_t pay_segment(double& owed, double cycles, double floor) {
        return owed < 1.0 && floor >= 0 ? pay_owing_under_one(owed, cycles, floor)
                                        : pay_cycles(owed, cycles);
    }

    // delay_us(nus) as the firmware runs it, systick_wait(nus * fac_us), done whole where
    // nothing else can happen meanwhile: the same segments charged in the same order with
    // the same arithmetic, the same moments for its accesses, and SysTick and the board left
    // as its five writes and its reads of the count flag leave them. `load` is the reload the
    // firmware writes. False where it must run (nothing done then).
    bool wait_whole(Board& b, uint32_t load) {
        if (!whole_waits_ || delay_id_ < 0 || owner_ < 0) return false;
        Frame& o = frames_[static_cast<size_t>(owner_)];
        if (o.function == delay_id_ || o.function == systick_wait_id_) return false;
        const Ticks step = b.systick().whole_wait_step(load);
        if (!step) return false;
        WaitPath& p = wait_path(o.node);
        if (!p.ok) return false;
        const uint64_t reload = load & SysTickTimer::kLoadMask;
        const Ticks count = (reload + 1) * step;  // from the start to the flag
        // What is owed and every segment at its dearest (three reads) bound the stretch.
        const Ticks start = b.now();
        if (!b.quiet_until(start + static_cast<Ticks>(owed_ + p.most) + count + 2)) return false;

        Ticks t = start, holds = kNever, last_read = 0;
        const unsigned reads = wait_payments(p, count, owed_, t, last_read, holds);
        ++p.done;
        p.more_reads += reads - 1;
        o.node = p.caller_after;
        o.last = p.caller_last_after;
        b.systick().whole_wait_done(load, t);
        b.waited(t, reads, 5, kSysTickCtrl, 1u | (1u << 16), last_read, holds);
        ++whole_waits_done_;
        whole_wait_accesses_ += 5 + reads;
        return true;
    }
    // ---- the sensor bus's primitives done whole (sim/firmware/bus_transfer.cpp)
    // A primitive as a program of steps on the bus's registers: read or write a register,
    // wait some microseconds. Register 0 is port B's CRH, 1 SCL's output bit, 2 SDA's, 3 SDA's
    // input bit (bit-band words).
    enum BusOp : uint8_t {
        kBusRead,       // read the register (the value kept)
        kBusWriteAnd,   // write the value last read & arg
        kBusWriteOr,    // write the value last read | arg
        kBusWrite,      // write arg
        kBusWriteBit,   // write bit 7 of (byte << arg)
        kBusReadBit,    // read: the byte shifted left, plus one if the read gave non-zero
        kBusReadWants,  // read: the program ends there unless !!value == arg
        kBusWait        // delay_us(arg)
    };
    struct BusStep {
        BusOp op;
        uint8_t reg;
        uint32_t arg;
    };
    struct BusProgram {
        int id;  // its own, from 0 up to kBusPrograms
        const BusStep* steps;
        int size;
    };
    static constexpr int kBusPrograms = 8;
    struct BusPath;
    // Where a program stopped, and what it had.
    struct BusRun {
        int done = 0;                   // steps made
        bool refused = false;           // a kBusReadWants step's read ended it
        uint32_t value = 0;             // the value last read
        uint8_t byte = 0;               // what kBusWriteBit sends from, kBusReadBit gathers into
        const BusPath* path = nullptr;  // the steps from the program's first state
    };
    // What a write step writes, and what a read step makes of the value it read: the same
    // for a step made whole and one made the firmware's way.
    static uint32_t bus_value(const BusStep& op, const BusRun& run) {
        switch (op.op) {
            case kBusWriteAnd:
                return run.value & op.arg;
            case kBusWriteOr:
                return run.value | op.arg;
            case kBusWriteBit:
                return (static_cast<uint8_t>(run.byte << op.arg) & 0x80u) >> 7;
            default:
                return op.arg;
        }
    }
    static void bus_read(const BusStep& op, uint32_t v, BusRun& run) {
        run.value = v;
        if (op.op == kBusReadBit) run.byte = static_cast<uint8_t>((run.byte << 1) + (v ? 1 : 0));
        if (op.op == kBusReadWants) run.refused = (v != 0) != (op.arg != 0);
    }
    // Makes the steps of `program` from step run.done on, as the firmware's own code makes
    // them, as far as nothing else can happen meanwhile: the same payments, each access to
    // the board at the moment the firmware's would reach it, every wait done whole, and the
    // board, SysTick, the frame and the charge's figures left as the firmware's steps leave
    // them. It stops before a step that an event, the run's end, an interrupt or a poll hint
    // may fall in, after a step in which a pin model made one of them due, and after an
    // unwanted read. `us` is what delay_us multiplies microseconds by; `targets` are the
    // board's word_target of `regs`. The caller makes the step it stopped at the firmware's
    // way, then asks again from the next.
    void run_bus_program(Board& b, const BusProgram& program, const uint32_t* regs,
                         const Board::WordTarget* targets, uint32_t us, BusRun& run) {
        if (!whole_waits_ || delay_id_ < 0 || owner_ < 0 ||
            owner_ != static_cast<int>(frames_.size()) - 1)
            return;
        Frame& f = frames_.back();
        // Every wait's SysTick clock: the two lengths the bus waits.
        const Ticks step = b.systick().whole_wait_step(us),
                    step2 = b.systick().whole_wait_step(2 * us);
        if (!step || step != step2) return;
        // From the first step, or on from where the firmware's path made the last one (the
        // frame then in the state the path has after it).
        const int from = run.done;
        if (from == 0) run.path = &bus_path(f.node, program, regs);
        if (!run.path || !run.path->ok ||
            (from > 0 && (run.path->steps[static_cast<size_t>(from - 1)].next != f.node ||
                          run.path->steps[static_cast<size_t>(from - 1)].last != f.last)))
            return;
        const BusPath& path = *run.path;
        const Ticks start = b.now();
        auto count = [&](uint32_t n) {
            return static_cast<Ticks>(((n * us) & SysTickTimer::kLoadMask) + 1) * step;
        };
        // Nothing can happen before `limit`: each step is made whole only if it surely ends
        // before then. What is owed stays below kOwedMost (after a payment it is below one,
        // and what a wait leaves unpaid is below kOwedMost - 1), so each step's dearest end
        // is known in whole ticks.
        if (!(owed_ < kOwedMost)) return;
        Ticks limit = b.quiet_limit();
        if (limit <= start) return;
        const Ticks wait_count[3] = {0, count(1), count(2)};
        // The whole program surely ends before the limit: no step needs to look.
        const PathStep& first = path.steps[static_cast<size_t>(from)];
        const Ticks all_done = start + first.rest + first.rest_waits[0] * wait_count[1] +
                               first.rest_waits[1] * wait_count[2];
        bool fits = all_done < limit;
        // What a model can change of the limit while the steps go: an event it schedules, an
        // interrupt it requests, a poll it hints (anything else only moves the limit later).
        Ticks next_event = b.events().next_time_bound();
        uint64_t requests = b.nvic().requests();
        auto look_again = [&] __attribute__((always_inline)) {
            if (b.events().next_time_bound() == next_event && b.nvic().requests() == requests &&
                !b.poll_pending())
                return;
            limit = b.quiet_limit();
            next_event = b.events().next_time_bound();
            requests = b.nvic().requests();
            fits = all_done < limit;
        };

        // What the steps leave that only the last one's matters for: set at the end.
        Node* node = f.node;
        uint64_t last = f.last;
        double x = owed_;
        Ticks t = start, wait_end = 0, holds = kNever;
        uint32_t wait_load = 0;
        enum { kNone, kWritten, kLeft } poll = kNone;
        uint32_t poll_addr = 0, poll_value = 0;
        Ticks poll_since = 0;
        unsigned poll_reads = 0;
        // Counted as they come, added to the board's and the charge's at the end.
        int done = from;
        uint64_t reads = 0, writes = 0, waits = 0, wait_reads = 0;
        auto settle = [&] {
            run.done = done;
            b.stats().reads += reads + wait_reads;
            b.stats().writes += writes + 5 * waits;
            whole_waits_done_ += waits;
            whole_wait_accesses_ += 5 * waits + wait_reads;
            reads = writes = waits = wait_reads = 0;
            owed_ = x;
            f.node = node;
            f.last = last;
            if (wait_end) b.systick().whole_wait_done(wait_load, wait_end);
            if (poll == kLeft)
                b.poll_left(poll_addr, poll_value, poll_since, poll_reads);
            else if (poll == kWritten)
                b.poll_written();
            if (holds != kNever) b.holds_left(holds);
        };
        try {
            for (int k = from; k < program.size; ++k) {
                const BusStep& op = program.steps[k];
                const PathStep& st = path.steps[static_cast<size_t>(k)];
                if (!fits && t + st.dearest + wait_count[st.wait_us] >= limit) break;
                node = st.next;
                last = st.last;
                if (op.op == kBusWait) {
                    wait_reads +=
                        loop_wait(*st.wait, x, t, wait_count[st.wait_us], holds, poll_since);
                    ++waits;
                    wait_end = t;
                    wait_load = op.arg * us;
                    poll = kLeft;
                    poll_addr = kSysTickCtrl;
                    poll_value = 1u | (1u << 16);
                    poll_reads = 0;
                    b.consume(t - b.now());
                    ++done;
                    continue;
                }
                // An access: its segment paid as access() pays it, time moved to it (nothing
                // is due before the limit), then the board.
                t += pay_segment(x, st.cycles, st.floor);
                ++st.t->taken;
                b.consume(t - b.now());
                const uint32_t addr = regs[op.reg];
                const Board::WordTarget& target = targets[op.reg];
                if (op.op == kBusRead || op.op == kBusReadBit || op.op == kBusReadWants) {
                    ++reads;
                    const uint32_t v = target.readable ? target.read() : b.read(addr, 4);
                    bus_read(op, v, run);
                    ++done;
                    look_again();
                    if (limit <= t) {
                        settle();
                        b.note_read(addr, v);
                        b.after_access();
                        return;
                    }
                    if (poll != kNone && poll_reads == 0) {
                        // After a write or a wait (no hint: nothing is pending) the count
                        // starts again at this read.
                        poll = kLeft;
                        poll_addr = addr;
                        poll_value = v;
                        poll_since = t;
                        poll_reads = 1;
                    } else {
                        settle();
                        poll = kNone;
                        b.note_read(addr, v);
                    }
                    if (run.refused) break;
                    continue;
                }
                ++writes;
                if (poll == kNone) poll = kWritten;
                poll_reads = 0;
                const uint32_t value = bus_value(op, run);
                if (target.writable)
                    target.write(value);
                else
                    b.write(addr, value, 4);
                ++done;
                // Something due now: the access ends as the firmware's would; later: the
                // steps before it are made whole.
                look_again();
                if (limit <= t) {
                    settle();
                    b.after_access();
                    return;
                }
            }
        } catch (...) {
            settle();
            throw;
        }
        settle();
        if (done == program.size) ++bus_programs_done_;
    }
    uint64_t bus_programs_done() const { return bus_programs_done_; }

    void set_whole_waits(bool on) { whole_waits_ = on; }
    bool whole_waits() const { return whole_waits_; }
    // A key that enter() and exit() take for the firmware function `name` as they take its
    // address: resolved by the name, as the program's symbols resolve its address.
    void* function_key(const std::string& name) {
        auto [it, fresh] = named_keys_.try_emplace(name, 0);
        void* key = &it->second;
        if (fresh) {
            std::pair<int, bool> r{kTransparent, false};
            if (auto f = index_.find(name); f != index_.end())
                r = {f->second, cycle_table().handlers[f->second]};
            cache_[key] = r;
        }
        return key;
    }
    uint64_t whole_waits_done() const { return whole_waits_done_; }
    uint64_t whole_wait_accesses() const { return whole_wait_accesses_; }

    ChargeFigures figures() {
        for (WaitPath& w : wait_paths_) w.count_in();
        for (RecentTransition& r : recent_transitions_) {
            if (r.t) r.t->taken += r.taken;
            r.taken = 0;
        }
        ChargeFigures f;
        double sum[4] = {sum_[0], sum_[1], sum_[2], sum_[3]};
        uint64_t count[4] = {count_[0], count_[1], count_[2], count_[3]};
        for (const Transition& t : transitions_) {
            sum[t.source] += t.cycles * static_cast<double>(t.taken);
            count[t.source] += t.taken;
        }
        f.exact = sum[kExact];
        f.function = sum[kFunction];
        f.coarse = sum[kCoarse];
        f.fallback = sum[kFallback];
        f.events = count[kExact] + count[kFunction] + count[kCoarse] + count[kFallback];
        f.unknown = count[kFallback];
        return f;
    }
    void reset_figures() {
        for (auto& x : sum_) x = 0;
        for (auto& x : count_) x = 0;
        for (WaitPath& w : wait_paths_) w.done = w.more_reads = 0;
        for (Transition& t : transitions_) t.taken = 0;
        for (RecentTransition& r : recent_transitions_) r.taken = 0;
    }

  private:
    // Where a function is: its calling context, the function, its previous event. Every
    // state the run meets is made once; what follows it (an event's cost and the next state,
    // a call's callee start, a return's state) is kept with it, and the transitions taken
    // lately in a small direct-mapped cache by state and event, so that an event costs one
    // probe instead of the table's look-ups.
    struct Node;
    struct WaitPath;
    enum Source : uint8_t { kExact, kFunction, kCoarse, kFallback };
    struct Transition {
        uint64_t ev;
        double cycles;
        Node* next;
        Node* aux;  // a call's callee at its entry
        Source source;
        uint64_t taken;  // times since the figures were last reset
    };
    struct Node {
        uint64_t context;
        int function;
        uint64_t prev;
        std::vector<Transition*> out;
        std::vector<std::pair<uint64_t, Node*>> returns;  // by the callee's last event
        WaitPath* wait = nullptr;                         // a delay called from here
        std::array<BusPath*, kBusPrograms> bus{};         // a bus program started here
    };
    struct Frame {
        void* fn;
        int function;   // in the table, or kTransparent
        int owner;      // the frame whose segments its events end (itself, or a caller's)
        Node* node;     // its state (own frames only)
        uint64_t last;  // the state's previous event (node->prev, without reading the node)
        bool handler;   // entered as an exception
    };

    // A copy of what an event needs, so that it reads one cache line; the uses it counts
    // go to its transition when it leaves the cache (or when the figures are asked).
    struct alignas(64) RecentTransition {
        const Node* node = nullptr;
        uint64_t ev = 0;
        double cycles = 0;
        Node* next = nullptr;
        Node* aux = nullptr;
        Transition* t = nullptr;
        uint64_t taken = 0;
        double floor = -1;  // floor_for_paying(cycles)
    };
    // The same for the state a caller is in once a callee has returned.
    struct RecentReturn {
        const Node* caller = nullptr;
        uint64_t last = 0;
        Node* to = nullptr;
    };

    // The wait's segments from a caller's state, worked out once: the same transitions the
    // instrumented code takes, whatever the number of reads (a read after a read leaves the
    // state as it found it).
    static constexpr uint32_t kSysTickCtrl = SysTick_BASE, kSysTickLoad = SysTick_BASE + 4,
                              kSysTickVal = SysTick_BASE + 8;
    struct Step {
        double cycles = 0;
        double floor = -1;   // floor_for_paying(cycles)
        int64_t fixed = -1;  // cycles in units of kFixedUnit (-1: not a whole number of them)
        Transition* t = nullptr;
    };
    // What is owed and the segments' cycles in whole units of 2^-47 cycles: where they all
    // are such and every sum stays below 64 cycles, each sum the charge makes in doubles is
    // exact, so integers give the same result bit for bit.
    static constexpr double kFixedUnit = 0x1p-47;
    static constexpr int64_t kFixedOne = int64_t{1} << 47, kFixedLimit = int64_t{64} << 47;
    static int64_t to_fixed(double cycles) {
        if (!(cycles >= 0 && cycles < 63)) return -1;
        const double u = cycles / kFixedUnit;
        const auto f = static_cast<int64_t>(u);
        return static_cast<double>(f) == u ? f : -1;
    }
    // `owed` in units, when it is a whole number of them and `pre` more stays below the limit.
    static bool fixed_point(double owed, int64_t pre, int64_t* out) {
        if (!(owed < 63)) return false;
        const double u = owed / kFixedUnit;
        const auto f = static_cast<int64_t>(u);
        *out = f;
        return static_cast<double>(f) == u && f + pre < kFixedLimit;
    }
    // A payment: what is owed plus the segment, its whole cycles passed to the clock.
    [[gnu::always_inline]] static void pay_fixed(int64_t& owed, Ticks& t, int64_t cycles) {
        owed += cycles;
        t += static_cast<Ticks>(owed >> 47);
        owed &= kFixedOne - 1;
    }
    struct WaitPath {
        bool ok = false;
        Step call_delay, call_wait, load, val, on, first_read, next_read, off, clear, ret_wait,
            ret_delay;
        double most = 0;  // every segment, with three reads
        // Every segment in units of kFixedUnit: those before the first payment together, and
        // those after the last.
        bool fixed = false;
        int64_t fixed_pre = 0, fixed_ret = 0;
        Node* caller_after = nullptr;
        uint64_t caller_last_after = 0;
        // Waits done and reads after the first, not yet counted in the transitions.
        uint64_t done = 0, more_reads = 0;
        void count_in() {
            for (Step* s : {&call_delay, &call_wait, &load, &val, &on, &first_read, &off, &clear,
                            &ret_wait, &ret_delay})
                if (s->t) s->t->taken += done;
            if (next_read.t) next_read.t->taken += more_reads;
            done = more_reads = 0;
        }
    };
    WaitPath& wait_path(Node* caller) {
        if (caller->wait) [[likely]]
            return *caller->wait;
        WaitPath& w = wait_paths_.emplace_back();
        caller->wait = &w;
        // The firmware's delay_us must be the function the table names.
        if (resolve(reinterpret_cast<void*>(&::delay_us)) != std::pair{delay_id_, false}) return w;
        const uint64_t call_delay = cycle_event(kEvCall, static_cast<uint32_t>(delay_id_)),
                       call_wait = cycle_event(kEvCall, static_cast<uint32_t>(systick_wait_id_)),
                       read_ctrl = cycle_event(kEvRead, kSysTickCtrl),
                       write_val = cycle_event(kEvWrite, kSysTickVal),
                       ret = cycle_event(kEvReturn, 0);
        auto step = [](Transition* t) {
            return Step{t->cycles, floor_for_paying(t->cycles), to_fixed(t->cycles), t};
        };
        Transition* cd = find(caller, call_delay);
        Transition* cw = find(cd->aux, call_wait);
        Transition* ld = find(cw->aux, cycle_event(kEvWrite, kSysTickLoad));
        Transition* vl = find(ld->next, write_val);
        Transition* on = find(vl->next, cycle_event(kEvWrite, kSysTickCtrl));
        Transition* r1 = find(on->next, read_ctrl);
        Transition* rn = find(r1->next, read_ctrl);
        if (rn->next != r1->next) return w;
        Transition* of = find(r1->next, cycle_event(kEvWrite, kSysTickCtrl));
        Transition* cl = find(of->next, write_val);
        Transition* rw = find(cl->next, ret);
        // As the returns leave delay_us's state, then the caller's.
        const uint64_t delay_last = after_return(call_wait, write_val);
        Transition* rd = find(returned(cw->next, write_val), ret);
        w.caller_after = returned(cd->next, delay_last);
        w.caller_last_after = after_return(call_delay, delay_last);
        w.call_delay = step(cd);
        w.call_wait = step(cw);
        w.load = step(ld);
        w.val = step(vl);
        w.on = step(on);
        w.first_read = step(r1);
        w.next_read = step(rn);
        w.off = step(of);
        w.clear = step(cl);
        w.ret_wait = step(rw);
        w.ret_delay = step(rd);
        for (const Transition* tr : {cd, cw, ld, vl, on, r1, rn, rn, of, cl, rw, rd})
            w.most += std::max(tr->cycles, 0.0);
        w.fixed = true;
        for (const Step* st : {&w.call_delay, &w.call_wait, &w.load, &w.val, &w.on, &w.first_read,
                               &w.next_read, &w.off, &w.clear, &w.ret_wait, &w.ret_delay})
            w.fixed = w.fixed && st->fixed >= 0;
        w.fixed_pre = w.call_delay.fixed + w.call_wait.fixed + w.load.fixed;
        w.fixed_ret = w.ret_wait.fixed + w.ret_delay.fixed;
        w.fixed = w.fixed && w.fixed_pre < kFixedLimit - kFixedOne &&
                  w.fixed_ret < kFixedLimit - kFixedOne;
        w.ok = true;
        return w;
    }

  public:
    // A bus program's steps from the state it starts in.
    struct PathStep {
        double cycles = 0, floor = -1;  // an access's segment, floor_for_paying(cycles)
        // The step's length at its dearest, in ticks: every segment paid in full and what is
        // owed before it (a wait's count of microseconds not counted: wait_us says how many).
        Ticks dearest = 0;
        uint8_t wait_us = 0;
        // From this step to the program's end: every step's dearest, and the waits of 1 and
        // of 2 microseconds.
        Ticks rest = 0;
        std::array<uint16_t, 2> rest_waits = {};
        Transition* t = nullptr;   // an access's transition
        WaitPath* wait = nullptr;  // a wait's path
        Node* next = nullptr;      // the state after the step
        uint64_t last = 0;
    };
    static constexpr int64_t kOwedMost = 64;
    struct BusPath {
        bool ok = false;
        std::vector<PathStep> steps;
    };

  private:
    BusPath& bus_path(Node* start, const BusProgram& program, const uint32_t* regs) {
        if (BusPath* p = start->bus[static_cast<size_t>(program.id)]) [[likely]]
            return *p;
        BusPath& path = bus_paths_.emplace_back();
        start->bus[static_cast<size_t>(program.id)] = &path;
        Node* n = start;
        for (int k = 0; k < program.size; ++k) {
            const BusStep& op = program.steps[k];
            PathStep& st = path.steps.emplace_back();
            if (op.op == kBusWait) {
                if (op.arg != 1 && op.arg != 2) return path;
                WaitPath& w = wait_path(n);
                if (!w.ok) return path;
                st.wait = &w;
                st.next = w.caller_after;
                st.last = w.caller_last_after;
                // Left unpaid after the wait: below kOwedMost with what is owed (below one).
                if (!(w.ret_wait.cycles + w.ret_delay.cycles < kOwedMost - 1)) return path;
                st.dearest = static_cast<Ticks>(std::ceil(w.most)) + kOwedMost + 2;
                st.wait_us = static_cast<uint8_t>(op.arg);
            } else {
                const bool read =
                    op.op == kBusRead || op.op == kBusReadBit || op.op == kBusReadWants;
                const uint64_t ev = cycle_event(read ? kEvRead : kEvWrite, regs[op.reg]);
                Transition* t = find(n, ev);
                st.cycles = t->cycles;
                st.floor = floor_for_paying(t->cycles);
                st.t = t;
                st.next = t->next;
                st.last = ev;
                if (!(t->cycles < 1e9)) return path;
                st.dearest =
                    static_cast<Ticks>(std::ceil(std::max(t->cycles, 0.0))) + kOwedMost + 1;
            }
            n = st.next;
        }
        Ticks rest = 0;
        std::array<uint16_t, 2> waits = {};
        for (size_t k = path.steps.size(); k-- > 0;) {
            PathStep& st = path.steps[k];
            rest += st.dearest;
            if (st.wait_us) ++waits[st.wait_us - 1u];
            st.rest = rest;
            st.rest_waits = waits;
        }
        path.ok = true;
        return path;
    }
    // A wait's payments from `t` on what is owed: `t` moved to its last write, the moment of
    // its last read, `holds` set to when the flag was said to hold until where it was read
    // more than once; the reads made. The arithmetic in integers where every sum is exact.
    [[gnu::always_inline]] static unsigned wait_payments(const WaitPath& p, Ticks count,
                                                         double& owed, Ticks& t, Ticks& last_read,
                                                         Ticks& holds) {
        Ticks flag_at = 0;
        unsigned reads = 1;
        // The wait's reads of the count flag, whatever the arithmetic of its payments: `pre`
        // is what is added before the first payment, `pay` pays one segment.
        auto wait = [&](auto&& pre, auto&& pay) __attribute__((always_inline)) {
            pre();
            pay(p.val);
            pay(p.on);
            flag_at = t + count;  // the counter starts at the write that turns it on
            pay(p.first_read);
            if (t < flag_at) {
                // Not yet: the read says the flag holds until then; the next read, a loop's,
                // jumps there unless it already finds it.
                holds = flag_at;
                ++reads;
                pay(p.next_read);
                if (t < flag_at) {
                    t = flag_at;
                    ++reads;
                    pay(p.next_read);
                }
            }
            last_read = t;
            pay(p.off);
            pay(p.clear);
        };
        double x = owed;
        if (int64_t f; p.fixed && fixed_point(x, p.fixed_pre, &f)) {
            // Every sum exact: the same arithmetic in whole units of 2^-47 cycles.
            wait([&] { pay_fixed(f, t, p.fixed_pre); },
                 [&](const Step& s) __attribute__((always_inline)) { pay_fixed(f, t, s.fixed); });
            x = static_cast<double>(f + p.fixed_ret) * kFixedUnit;
        } else {
            // After a payment what is owed lies in [0, 1).
            wait(
                [&] {
                    if (p.call_delay.cycles != 0) x += p.call_delay.cycles;
                    if (p.call_wait.cycles != 0) x += p.call_wait.cycles;
                    t += pay_cycles(x, p.load.cycles);
                },
                [&](const Step& s) __attribute__((always_inline)) {
                    t += s.floor >= 0 ? pay_owing_under_one(x, s.cycles, s.floor)
                                      : pay_cycles(x, s.cycles);
                });
            // Adding nothing leaves what is owed (never negative) as it is.
            if (p.ret_wait.cycles != 0) x += p.ret_wait.cycles;
            if (p.ret_delay.cycles != 0) x += p.ret_delay.cycles;
        }
        owed = x;
        return reads;
    }
    // A wait of a bus program: wait_whole's payments and the charge's figures as it keeps
    // them; the reads it made. What it leaves of the board is set by the program.
    [[gnu::always_inline]] static unsigned loop_wait(WaitPath& p, double& owed, Ticks& t,
                                                     Ticks count, Ticks& holds, Ticks& last_read) {
        const unsigned reads = wait_payments(p, count, owed, t, last_read, holds);
        ++p.done;
        p.more_reads += reads - 1;
        return reads;
    }

    Node* node(uint64_t context, int function, uint64_t prev) {
        Key3 k{context, prev, static_cast<uint64_t>(function)};
        auto [it, fresh] = nodes_.try_emplace(k, nullptr);
        if (fresh) {
            store_.push_back(
                std::make_unique<Node>(Node{context, function, prev, {}, {}, nullptr, {}}));
            it->second = store_.back().get();
        }
        return it->second;
    }

    Node* start_up_node() {
        if (!start_up_) start_up_ = node(0, kStartUp, 0);
        return start_up_;
    }

    Node* returned(Node* caller, uint64_t callee_last) {
        for (const auto& [last, n] : caller->returns)
            if (last == callee_last) return n;
        Node* n = node(caller->context, caller->function, after_return(caller->prev, callee_last));
        caller->returns.push_back({callee_last, n});
        return n;
    }

    // The transition an event takes from a frame's state, the frame moved on by it.
    [[gnu::always_inline]] const RecentTransition& take(Frame& f, uint64_t ev) {
        Node* n = f.node;
        RecentTransition& r = recent_transitions_[slot(n, ev, kRecentTransitionBits)];
        if (r.node != n || r.ev != ev) [[unlikely]] {
            if (r.t) r.t->taken += r.taken;
            Transition* t = find(n, ev);
            r = {n, ev, t->cycles, t->next, t->aux, t, 0, floor_for_paying(t->cycles)};
        }
        ++r.taken;
        f.node = r.next;
        f.last = ev;
        return r;
    }
    [[gnu::always_inline]] const RecentTransition& event(Frame& f, uint64_t ev) {
        const RecentTransition& r = take(f, ev);
        owed_ += r.cycles;
        return r;
    }

    static size_t slot(const Node* n, uint64_t ev, unsigned bits) {
        uint64_t h = (reinterpret_cast<uintptr_t>(n) ^ ev) * 0x9E3779B97F4A7C15ull;
        return static_cast<size_t>(h >> (64 - bits));
    }

    // Not in the cache: another transition the state met, or a new one.
    [[gnu::noinline]] Transition* find(Node* n, uint64_t ev) {
        for (Transition* t : n->out)
            if (t->ev == ev) return t;
        return learn(n, ev);
    }

    // The first time an event follows a state: its cost from the table.
    Transition* learn(Node* n, uint64_t ev) {
        Transition t{ev, 0, nullptr, nullptr, kFallback, 0};
        if (double x; exact_.find({n->context, n->prev, ev}, &x)) {
            t.cycles = x;
            t.source = kExact;
        } else if (double a; average(n->function, &n->prev, ev, &a)) {
            t.cycles = a;
            t.source = kFunction;
        } else if (average(n->function, nullptr, ev, &a)) {
            t.cycles = a;
            t.source = kCoarse;
        } else {
            bool access = (ev >> 32) == kEvRead || (ev >> 32) == kEvWrite;
            t.cycles = access ? static_cast<double>(Board::kAccessCost) : 0.0;
        }
        if ((ev >> 32) == kEvCall) {
            int callee = static_cast<int>(ev & 0xFFFFFFFFu);
            t.aux =
                node(call_context(n->context, n->prev, callee), callee, cycle_event(kEvEntry, 0));
        }
        t.next = node(n->context, n->function, ev);
        transitions_.push_back(t);
        n->out.push_back(&transitions_.back());
        return n->out.back();
    }

    // A function's average cycles for `ev` over every calling context, from the previous
    // event `prev` (nullptr: from any), summed in the table's order.
    bool average(int function, const uint64_t* prev, uint64_t ev, double* out) const {
        const CycleTable& t = cycle_table();
        const size_t f = function_slot(static_cast<uint64_t>(function));
        if (function < 0 || f > t.function_count) return false;
        double cycles = 0, count = 0;
        bool any = false;
        for (uint32_t k = by_function_start_[f]; k < by_function_start_[f + 1]; ++k) {
            const auto& e = t.entries[by_function_[k]];
            if (e.event != ev || (prev && e.prev != *prev)) continue;
            cycles += static_cast<double>(e.cycles);
            count += e.count;
            any = true;
        }
        if (any) *out = cycles / count;
        return any;
    }
    // Functions by their index in the table; the start-up code after them.
    size_t function_slot(uint64_t function) const {
        return function == kStartUp ? cycle_table().function_count : static_cast<size_t>(function);
    }

    // Moves the board's clock on by what is owed; an interrupt due on the way is taken there
    // and its handler's time comes on top, as on the core.
    // What is owed is never negative: the whole cycles are its truncation, taken off it.
    void pay(Board& b, int64_t whole) {
        auto n = static_cast<Ticks>(whole);
        if (b.events().next_time_bound() > b.now() + n) [[likely]] {
            // No event due on the way: one step. Nothing changed the interrupts since the
            // look after the last access or core operation, so a look now (also when nothing
            // is owed) takes nothing that one did not; not telling n == 0 apart spares a
            // branch that follows the charge's arithmetic.
            b.consume(n);
            b.dispatch();
            return;
        }
        while (n > 0) {
            Ticks next = b.events().next_time();
            Ticks step = next <= b.now() ? 0 : std::min(n, next - b.now());
            b.consume(step);
            n -= step;
            b.dispatch();
        }
    }

    std::pair<int, bool> resolve(void* fn) {
        Recent& r0 = recent_[(reinterpret_cast<uintptr_t>(fn) >> 4) & (kRecent - 1)];
        if (r0.fn == fn) return r0.id;
        if (auto it = cache_.find(fn); it != cache_.end()) {
            r0 = {fn, it->second};
            return it->second;
        }
        return resolve_by_symbol(fn);
    }
    // Not met before: named by the program's symbols (cycle_charge.cpp).
    std::pair<int, bool> resolve_by_symbol(void* fn);

    void clear_frames() {
        frames_.clear();
        owner_ = -1;
    }

    std::vector<Frame> frames_;
    int owner_ = -1;  // frames_.back().owner, kept (-1: no frames)
    double owed_ = 0;
    int main_ = -2;
    std::unordered_map<std::string, int> index_;
    std::unordered_map<void*, std::pair<int, bool>> cache_;
    std::map<std::string, char> named_keys_;  // function_key's keys (stable addresses)
    // The functions met last, by address: most calls go to one of them.
    static constexpr size_t kRecent = 256;
    struct Recent {
        void* fn = nullptr;
        std::pair<int, bool> id;
    };
    std::array<Recent, kRecent> recent_{};
    SegmentMap exact_;
    std::vector<uint32_t> by_function_start_, by_function_;
    std::unordered_map<Key3, Node*, Key3Hash> nodes_;
    std::vector<std::unique_ptr<Node>> store_;
    std::vector<Node*> handler_start_, top_start_;
    std::deque<Transition> transitions_;  // stable addresses
    static constexpr unsigned kRecentTransitionBits = 11, kRecentReturnBits = 12;
    // In the object itself: no pointer to load before the probe.
    std::array<RecentReturn, size_t{1} << kRecentReturnBits> recent_returns_{};
    std::array<RecentTransition, size_t{1} << kRecentTransitionBits> recent_transitions_{};
    Node* start_up_ = nullptr;
    int delay_id_ = -1, systick_wait_id_ = -1;
    bool whole_waits_ = true;
    uint64_t whole_waits_done_ = 0, whole_wait_accesses_ = 0, bus_programs_done_ = 0;
    std::deque<WaitPath> wait_paths_;  // stable addresses
    std::deque<BusPath> bus_paths_;    // stable addresses
    // What was charged outside any transition (an access with no firmware function to own
    // it), by where its cost came from; the transitions count their own.
    double sum_[4] = {};
    uint64_t count_[4] = {};
};

// The one charger of the program.
Charger& charger();

}  // namespace vardo::sim::charging
