// What only the flashed image can tell, measured on the emulated Cortex-M3: CPU cycles of
// each kind of control cycle against the 5 ms budget, the share spent waiting on the sensor
// bus, the stack's high-water mark, the heap in use, flash and RAM of the image, and the
// emulator's own speed on the balance run.
//
//   emu_image [IMAGE] [--seconds S]   (default build/arm/Vardo.elf, 10 simulated seconds of
//                                      the default scenario: let go at 5 degrees)
//
// An image whose control cycle never runs in the scenario (no motion processor read-out
// yet) is measured a second time with the sensor line pulsed every 5 ms by the bench.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "emu/ram_writes.h"
#include "emu/target.h"
#include "sim/board/wiring.h"
#include "sim/mcu/peripherals.h"
#include "sim/mpu6050/mpu6050.h"
#include "sim/run/run.h"

using namespace vardo;

namespace {

constexpr unsigned kControlCycle = sim::wiring::exception(sim::wiring::kSensorIrq);
constexpr uint64_t kBudget = 360'000;  // cycles in 5 ms at 72 MHz

struct Kind {
    uint64_t n = 0, sum = 0, max = 0, bus = 0, console = 0;
};

// Times every entry of the control cycle's handler, by kind.
class CycleMeter {
  public:
    CycleMeter(emu::CortexM3& core, sim::Board& board) : core_(core), board_(board) {
        board_.usart1().record(true);  // which cycles print
        bus_ = core.account({"delay_us", "delay_ms", "systick_wait"});
        console_ = core.account({"fputc"});
        flag_target_ = core.image().require("Flag_Target");
        core.on_exception([this](const emu::ExceptionEvent& e) { on(e); });
    }
    std::map<std::string, Kind> kinds;

  private:
    uint8_t flag() const { return static_cast<uint8_t>(core_.read32(flag_target_) & 0xFF); }
    void on(const emu::ExceptionEvent& e) {
        bool enter = e.kind != emu::ExceptionEvent::Return && e.exception == kControlCycle;
        bool leave = (e.kind == emu::ExceptionEvent::Return && e.exception == kControlCycle) ||
                     (e.kind == emu::ExceptionEvent::TailChain && e.left == kControlCycle);
        if (leave) {
            std::string kind = board_.usart1().sent().size() != sent0_ ? "printing"
                               : flag() == flag0_                      ? "line high, returned"
                               : flag() == 1                           ? "odd (two read-outs)"
                                                                       : "even (one read-out)";
            Kind& k = kinds[kind];
            uint64_t c = e.at - start_;
            ++k.n;
            k.sum += c;
            k.max = std::max(k.max, c);
            k.bus += core_.accounted(bus_) - bus0_;
            k.console += core_.accounted(console_) - con0_;
        }
        if (enter) {
            start_ = e.at;
            bus0_ = core_.accounted(bus_);
            con0_ = core_.accounted(console_);
            flag0_ = flag();
            sent0_ = board_.usart1().sent().size();
        }
    }
    emu::CortexM3& core_;
    sim::Board& board_;
    size_t bus_ = 0, console_ = 0;
    uint32_t flag_target_ = 0;
    sim::Ticks start_ = 0;
    uint64_t bus0_ = 0, con0_ = 0;
    uint8_t flag0_ = 0;
    size_t sent0_ = 0;
};

void print_cycles(const std::map<std::string, Kind>& kinds) {
    std::printf("  %-22s %6s %10s %10s %8s %9s %9s\n", "control cycle", "count", "mean cyc",
                "max cyc", "budget", "bus wait", "console");
    for (const auto& [name, k] : kinds) {
        double mean = k.n ? static_cast<double>(k.sum) / static_cast<double>(k.n) : 0;
        auto share = [&](uint64_t part) {
            return k.sum ? 100.0 * static_cast<double>(part) / static_cast<double>(k.sum) : 0.0;
        };
        std::printf("  %-22s %6llu %10.0f %10llu %7.1f%% %8.1f%% %8.1f%%\n", name.c_str(),
                    static_cast<unsigned long long>(k.n), mean,
                    static_cast<unsigned long long>(k.max),
                    100.0 * static_cast<double>(k.max) / kBudget, share(k.bus), share(k.console));
    }
    std::printf(
        "  (budget: the largest cycle of the kind against %llu cycles = 5 ms; bus wait:\n"
        "   the sensor bus's microsecond delays; console: fputc waiting for the USART)\n",
        static_cast<unsigned long long>(kBudget));
}

void print_core(const emu::CortexM3& core, double sim_s, double wall_s) {
    const auto& c = core.counters();
    std::printf("  emulator speed         %.1f simulated s per wall s (%.1f s in %.2f s)\n",
                sim_s / wall_s, sim_s, wall_s);
    std::printf("  instructions           %llu (%.1f million per wall s), %llu blocks\n",
                static_cast<unsigned long long>(c.instructions), c.instructions / wall_s / 1e6,
                static_cast<unsigned long long>(c.blocks));
    std::printf(
        "  cycles executed        %.1f %% of the time (%llu of them bus cycles of "
        "register accesses)\n",
        100.0 * static_cast<double>(c.cycles) / (sim_s * sim::kTicksPerSecond),
        static_cast<unsigned long long>(c.bus_cycles));
    std::printf("  register accesses      %.0f per simulated s\n",
                static_cast<double>(c.mmio_reads + c.mmio_writes) / sim_s);
    std::printf(
        "  microsecond waits      %.0f per simulated s done whole (not executed), %.0f of them "
        "without reaching SysTick\n",
        static_cast<double>(c.waits_shortcut) / sim_s,
        static_cast<double>(c.waits_modelled) / sim_s);
    std::printf("  exceptions             %llu (tail-chained %llu, pre-empting %llu)\n",
                static_cast<unsigned long long>(c.exceptions),
                static_cast<unsigned long long>(c.tail_chains),
                static_cast<unsigned long long>(c.preemptions));
    if (emu::ram_writes_fast())
        std::printf(
            "  stores to RAM          on the engine's fast path (%llu TLB entries of SRAM made "
            "free of code), %.0f per simulated s on its slow path without its look for code\n",
            static_cast<unsigned long long>(emu::ram_writes_unmarked()),
            static_cast<double>(emu::ram_writes_skipped()) / sim_s);
    else
        std::printf(
            "  stores to RAM          each with the engine's own look for code (another "
            "engine version, or code ran from SRAM)\n");
    std::printf("  core registers         %s\n",
                core.registers_in_place()
                    ? "read and written in place (the engine's layout, checked at start)"
                    : "through the engine's register calls (another engine version, or the "
                      "layout not the one known)");
}

void print_memory(const emu::CortexM3& core, const emu::ElfImage& image) {
    uint32_t used = core.stack_top() - core.stack_low_water();
    uint32_t block = core.stack_top() - core.stack_limit();
    std::printf(
        "  stack high-water mark  %5u B of %u B (%.0f %% to spare; the block is painted "
        "at power-on)\n",
        used, block, 100.0 * (block - used) / block);
    std::printf("  heap in use            %5u B of %u B\n", core.heap_in_use(), core.heap_size());
    uint32_t flash = 0;
    for (const auto& s : image.segments()) flash += static_cast<uint32_t>(s.bytes.size());
    uint32_t vars = image.require("__heap_start__") - emu::kSramBase;
    std::printf("  flash                  %5u B of 64 KiB\n", flash);
    std::printf(
        "  RAM                    %5u B of 20 KiB (variables %u B, heap %u B, stack %u B)\n",
        core.stack_top() - emu::kSramBase, vars, core.heap_size(), block);
}

// Host costs the floor is worked out with: the engine's translated code per guest instruction
// (its share of a profile over the instructions it ran), and a register access that reaches
// its model by a direct call (the model, its catch-up and the clock's settle; no engine path).
constexpr double kNsPerInstruction = 1.5, kNsPerAccess = 20;
constexpr double kTarget = 30;  // times real time, the default 60 s run, one core, --quiet

// The speed on the default 60 s run (best of 3, the wait done whole, and once with every
// instruction executed) beside the target, and beside the floor from the metered run's counts.
// Each run is what `vardo-sim --image IMAGE --quiet --duration 60` does, timed the way a user
// sees it: the image read and tried on a core of its own, then the run with the tool's options
// (its 10 ms look for an interruption, the console and the samples taken and dropped). Only the
// program's own start (loading, linking) is left out.
void print_speed(emu::EmulatedImage& image, const std::string& path, double sim_s) {
    const auto& c = image.core()->counters();
    const double insns = static_cast<double>(c.instructions) / sim_s;
    const double cycles = static_cast<double>(c.cycles) / sim_s;
    const double accesses = static_cast<double>(c.mmio_reads + c.mmio_writes) / sim_s;
    const double in_waits = static_cast<double>(c.wait_accesses) / sim_s;
    sim::Scenario sc;
    sc.duration_s = 60;
    auto speed = [&](bool exact) {
        const auto wall0 = std::chrono::steady_clock::now();
        emu::EmulatedImage fresh(path);
        fresh.set_exact(exact);
        sim::RunOptions quiet;
        quiet.firmware = &fresh;
        quiet.record_samples = false;
        quiet.record_console = false;
        quiet.initial_sample = true;
        uint64_t seen = 0;
        quiet.on_console = [&](const sim::ConsoleByte&) { ++seen; };
        quiet.on_sample = [&](const sim::Sample&) { ++seen; };
        quiet.stop = [] { return false; };
        quiet.on_progress = [](double, double) {};
        sim::RunResult q = sim::run_scenario(sc, quiet);
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
        return q.failure || wall <= 0 || seen == 0 ? 0.0 : q.sim_s / wall;
    };
    std::vector<double> speeds;
    for (int run = 0; run < 3; ++run) speeds.push_back(speed(false));
    std::sort(speeds.begin(), speeds.end());
    const double exact = speed(true);
    std::printf(
        "\n  speed, 60 s run         best %.1f, median %.1f, worst %.1f times real time (3 runs, "
        "as "
        "vardo-sim --quiet);"
        "\n                         target: at least %.0f; every instruction executed (--exact): "
        "%.1f\n",
        speeds.back(), speeds[1], speeds.front(), kTarget, exact);
    // The floor: what the guest's own work costs at the host costs above.
    const double wall_ns = insns * kNsPerInstruction + accesses * kNsPerAccess;
    const double wall_ns_no_wait = insns * kNsPerInstruction + (accesses - in_waits) * kNsPerAccess;
    std::printf(
        "  floor, from the counts  the guest runs %.2f M instructions and %.1f M cycles per "
        "simulated s,\n"
        "                         making %.2f M register accesses (%.2f M of them in waits done "
        "whole)\n"
        "                         %.2f M x %.1f ns + %.2f M x %.0f ns = %.1f ms per simulated s: "
        "%.0f times real time\n"
        "                         the waits' accesses costing nothing: %.2f M x %.1f ns + %.2f M x "
        "%.0f ns = %.1f ms: %.0f times\n"
        "                         (%.1f ns per guest instruction of translated code, %.0f ns per "
        "access reaching its model directly)\n",
        insns / 1e6, cycles / 1e6, accesses / 1e6, in_waits / 1e6, insns / 1e6, kNsPerInstruction,
        accesses / 1e6, kNsPerAccess, wall_ns / 1e6, 1e9 / wall_ns, insns / 1e6, kNsPerInstruction,
        (accesses - in_waits) / 1e6, kNsPerAccess, wall_ns_no_wait / 1e6, 1e9 / wall_ns_no_wait,
        kNsPerInstruction, kNsPerAccess);
}

// The sensor's data-ready pulses: low for 50 us every 5 ms.
void pulse(sim::Board& b) {
    b.pins().drive(sim::wiring::kSensorInt.pin, sim::Source::Device, sim::Strength::Device, false);
    b.events().schedule(
        b.now() + sim::us(50),
        [&b] { b.pins().release(sim::wiring::kSensorInt.pin, sim::Source::Device); },
        sim::Owner::World);
    b.events().schedule(
        b.now() + sim::ms(5), [&b] { pulse(b); }, sim::Owner::World);
}

}  // namespace

int main(int argc, char** argv) {
    std::string path = "build/arm/Vardo.elf";
    double seconds = 10;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc)
            seconds = std::atof(argv[++i]);
        else
            path = argv[i];
    }
    std::unique_ptr<emu::EmulatedImage> image;
    try {
        image = std::make_unique<emu::EmulatedImage>(path);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "emu_image: %s (build it with make firmware)\n", e.what());
        return 1;
    }

    // ---- the balance run
    sim::Scenario sc;
    sc.duration_s = seconds;
    sim::RunOptions ro;
    ro.firmware = image.get();
    ro.record_samples = false;
    std::unique_ptr<CycleMeter> meter;
    ro.on_start = [&](sim::Board& b) { meter = std::make_unique<CycleMeter>(*image->core(), b); };
    ro.on_end = [&](sim::Board&) {};
    sim::RunResult r = sim::run_scenario(sc, ro);
    if (r.failure) {
        std::printf("the run on the image failed: %s\n", r.reason.c_str());
        return 1;
    }
    std::printf(
        "%s, %.1f s of the default scenario (let go at %.0f degrees): %s, %llu control "
        "cycles, %s\n\n",
        image->name().c_str(), seconds, sc.tilt_deg, r.reason.c_str(),
        static_cast<unsigned long long>(r.cycles),
        r.released_s < 0   ? "never let go"
        : r.fell_at_s >= 0 ? "fell"
                           : "balancing");
    if (!meter->kinds.empty()) print_cycles(meter->kinds);
    std::printf("\n");
    print_memory(*image->core(), image->image());
    std::printf("\n");
    print_core(*image->core(), r.sim_s, r.wall_s);
    if (r.cycles > 0) {
        print_speed(*image, path, r.sim_s);
        return 0;
    }

    // ---- no control cycle in the scenario: the same image with the line pulsed by the bench
    std::printf(
        "\nThe control cycle never ran in the scenario. With the sensor line pulsed every "
        "5 ms\nfrom 0.3 s (the sensor at the bus, no motion processor), %.1f s:\n\n",
        seconds);
    sim::Board board;
    sim::Mpu6050 sensor(board);
    emu::CortexM3 core(board, image->image());
    CycleMeter m(core, board);
    board.events().schedule(
        sim::ms(300), [&] { pulse(board); }, sim::Owner::World);
    auto wall0 = std::chrono::steady_clock::now();
    emu::RunResult er = core.run(static_cast<sim::Ticks>(seconds * sim::kTicksPerSecond));
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    if (er.failure) {
        std::printf("the run failed: %s\n", er.reason.c_str());
        return 1;
    }
    print_cycles(m.kinds);
    std::printf("\n");
    print_memory(core, image->image());
    std::printf("\n");
    print_core(core, seconds, wall);
    return 0;
}
