// The firmware's own time in the PC build, as the MCU image spends it.
//
// On the PC the firmware's instructions cost nothing: only what reaches the board takes
// time. To keep the image's time, the firmware objects are compiled with
// -finstrument-functions, a shadow call stack follows the firmware's functions, and every
// event — a register access, a call of another firmware function, a return — is charged
// the cycles the image spends, on average, between the previous event of the same
// function and this one (a cycle table measured on the image by bench/calibrate). The C
// library's work (printf's formatting, soft-float helpers) is part of its caller's
// segments there and so here: printf's cost lands on the fputc calls it makes.
//
// Functions the image does not have (inlined there) are transparent: their events belong
// to their caller. A key the table does not know costs the flat Board::kAccessCost (an
// access) or nothing (a call or return), and is counted.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>

#include "sim/mcu/board.h"

namespace vardo::sim {

// What ends a segment of a function's time. Codes are (kind << 32) | operand: the register
// address for accesses, the callee's index in the table for calls.
enum CycleEventKind : unsigned {
    kEvEntry = 0,
    kEvRead = 1,
    kEvWrite = 2,
    kEvCall = 3,
    kEvReturn = 4
};
constexpr uint64_t cycle_event(unsigned kind, uint32_t operand) {
    return (uint64_t{kind} << 32) | operand;
}

// Where a function runs: its caller's context, the caller's last event before the call, and
// the function (its index in the table). A handler's context starts afresh, as does main's.
constexpr uint64_t call_context(uint64_t caller, uint64_t caller_prev, int function) {
    uint64_t h = caller ^ 0x9E3779B97F4A7C15ull;
    h = (h ^ caller_prev) * 0xBF58476D1CE4E5B9ull;
    h = (h ^ (h >> 29) ^ static_cast<uint64_t>(function + 1)) * 0x94D049BB133111EBull;
    return h ^ (h >> 32);
}
// A caller's previous event once the callee has returned: the call, and the callee's last
// event before its return (the way the callee went).
constexpr uint64_t after_return(uint64_t call, uint64_t callee_last) {
    return call_context(call, callee_last, -2);
}
// The start-up code before main, as a function of the table (its one event: calling main).
constexpr uint16_t kStartUp = 0xFFFF;
constexpr uint64_t kHandlerCaller = 0x48414E444C4552ull;  // the caller context of a handler

// One measured segment: in `function` called in `context`, from the event `prev` to the
// event `event`.
struct CycleTableEntry {
    uint64_t context;
    uint16_t function;
    uint64_t prev, event;
    uint64_t cycles;  // in total over `count` occurrences
    uint32_t count;
};

struct CycleTable {
    uint64_t image_hash;  // firmware_code_hash of the image it was measured on
    const char* const* functions;
    const bool* handlers;  // entered as an exception, never called
    size_t function_count;
    const CycleTableEntry* entries;
    size_t entry_count;
};

// The table compiled into this program (sim/firmware/cycle_table.inc).
const CycleTable& cycle_table();
// How the table is made again after the firmware changed.
extern const char* const kCycleTableCommand;

// The name both builds give a function symbol: demangled without its parameters, a
// compiler clone's suffix (.constprop.0, .part.0, ...) and the PC build's renaming
// (vardo_fw_main) taken off. "" for a name that is not a function of the firmware's own.
std::string firmware_function_name(const std::string& symbol);

// From now on the board charges the firmware's time by the table (bind_firmware does it).
void charge_firmware_time(Board& b);

// What was charged since the last reset_charge_figures: cycles by where their cost came
// from, and the events whose key the table did not have.
struct ChargeFigures {
    double exact = 0;     // the segment in the same calling context, from the same event
    double function = 0;  // the function's average from the same event, any context
    double coarse = 0;    // the function's average for the event, from any previous one
    double fallback = 0;  // the flat access cost of an unknown key
    uint64_t events = 0, unknown = 0;
    double known_share() const {
        double all = exact + function + coarse + fallback;
        return all > 0 ? (exact + function + coarse) / all : 1.0;
    }
};
ChargeFigures charge_figures();

// What an event's `cycles` add to what is `owed`, and the whole cycles then paid (taken off
// what is owed), as the charge does it at a register access.
inline int64_t pay_cycles(double& owed, double cycles) {
    owed += cycles;
    const auto whole = static_cast<int64_t>(owed);
    owed -= static_cast<double>(whole);
    return whole;
}
// The same where what is owed lies in [0, 1) and 0 <= cycles <= 2^31, `floor` being the
// whole part of `cycles`: the sum then lies from `floor` to `floor` + 2, its truncation is
// found by comparing, and taking it off is exact (the two lie within a factor of two). The
// same cycles and rest, bit for bit, without the conversions the next step waits for.
inline int64_t pay_owing_under_one(double& owed, double cycles, double floor) {
    if (cycles == 0) return 0;
    const double sum = owed + cycles;
    double whole = floor;
    if (sum >= whole + 1.0) {
        whole += 1.0;
        if (sum >= whole + 1.0) whole += 1.0;
    }
    owed = sum - whole;
    return static_cast<int64_t>(whole);
}
// The whole part of `cycles` for pay_owing_under_one, or -1 where it does not apply.
inline double floor_for_paying(double cycles) {
    return cycles >= 0 && cycles <= 2147483648.0 ? std::floor(cycles) : -1;
}

// The firmware's microsecond delay is done whole wherever nothing else can happen during it
// (its segments charged and its SysTick accesses made at once, to the same effect), and the
// sensor bus's transfers are made in place (see bus_transfers_in_place); off, both run
// access by access through the firmware's own code (--exact).
void set_whole_waits(bool on);
// Delays done whole since the program started, and the register accesses they stand for.
uint64_t whole_waits_done();
uint64_t whole_wait_accesses();
// The sensor bus's register transfers made in place of the firmware's since the program
// started (sim/firmware/bus_transfer.cpp): off with the whole waits, and unless the
// firmware's bus code is the one that file was written from.
uint64_t bus_transfers_in_place();
bool bus_code_as_written();
// Of their primitives (start, stop, a byte sent or read, an acknowledge), those made whole.
uint64_t bus_primitives_done_whole();
void reset_charge_figures();

}  // namespace vardo::sim
