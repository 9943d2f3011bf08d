// What only the flashed image can tell, measured on the emulated Cortex-M3: CPU cycles of
// each kind of control cycle against the 5 ms budget, the share spent waiting on the sensor
// bus, the stack's high-water mark, the heap in use, flash and RAM of the image, and the
// emulator's own speed.
//
//   emu_image [IMAGE] [--seconds S]      (default build/arm/Vardo.elf, 3 simulated seconds)
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "emu/cortex_m3.h"
#include "emu/elf_image.h"
#include "sim/mcu/board.h"
#include "sim/mcu/peripherals.h"
#include "sim/mpu6050/mpu6050.h"

using namespace vardo;

namespace {

constexpr unsigned kControlCycle = 16 + 23;  // EXTI lines 9..5: the sensor line
constexpr uint64_t kBudget = 360'000;        // cycles in 5 ms at 72 MHz

struct Kind {
    uint64_t n = 0, sum = 0, max = 0, bus = 0, console = 0;
    void add(uint64_t c, uint64_t b, uint64_t k) {
        ++n;
        sum += c;
        max = std::max(max, c);
        bus += b;
        console += k;
    }
};

// The sensor's data-ready pulses: low for 50 us every 5 ms.
void pulse(sim::Board& b) {
    constexpr sim::PinId kInt{sim::PB, 5};
    b.pins().drive(kInt, sim::Source::Device, sim::Strength::Device, false);
    b.events().schedule(
        b.now() + sim::us(50),
        [&b] {
            b.pins().release({sim::PB, 5}, sim::Source::Device);
        },
        sim::Owner::World);
    b.events().schedule(
        b.now() + sim::ms(5), [&b] { pulse(b); }, sim::Owner::World);
}

}  // namespace

int main(int argc, char** argv) {
    std::string path = "build/arm/Vardo.elf";
    double seconds = 3;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc)
            seconds = std::atof(argv[++i]);
        else
            path = argv[i];
    }
    emu::ElfImage image;
    try {
        image = emu::ElfImage::load(path);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "emu_image: %s (build it with make firmware)\n", e.what());
        return 1;
    }

    sim::Board board;
    sim::Mpu6050 sensor(board);
    emu::CortexM3 core(board, image);
    size_t bus = core.account({"delay_us", "delay_ms"});
    size_t console = core.account({"fputc"});
    board.events().schedule(
        sim::ms(300), [&] { pulse(board); }, sim::Owner::World);

    uint32_t flag_target = image.require("Flag_Target");
    std::map<std::string, Kind> kinds;
    sim::Ticks start = 0;
    uint64_t bus0 = 0, con0 = 0;
    uint8_t flag0 = 0;
    size_t sent0 = 0;
    auto flag = [&] { return static_cast<uint8_t>(core.read32(flag_target) & 0xFF); };
    core.on_exception([&](const emu::ExceptionEvent& e) {
        bool enter = (e.kind != emu::ExceptionEvent::Return) && e.exception == kControlCycle;
        bool leave = (e.kind == emu::ExceptionEvent::Return && e.exception == kControlCycle) ||
                     (e.kind == emu::ExceptionEvent::TailChain && e.left == kControlCycle);
        if (leave) {
            uint64_t c = e.at - start;
            std::string kind = board.usart1().sent().size() != sent0 ? "printing"
                               : flag() == flag0                     ? "line high, returned"
                               : flag() == 1                         ? "odd (two read-outs)"
                                                                     : "even (one read-out)";
            kinds[kind].add(c, core.accounted(bus) - bus0, core.accounted(console) - con0);
        }
        if (enter) {
            start = e.at;
            bus0 = core.accounted(bus);
            con0 = core.accounted(console);
            flag0 = flag();
            sent0 = board.usart1().sent().size();
        }
    });

    auto wall0 = std::chrono::steady_clock::now();
    emu::RunResult r = core.run(static_cast<sim::Ticks>(seconds * sim::kTicksPerSecond));
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    if (r.failure) {
        std::printf("the run failed: %s\n", r.reason.c_str());
        return 1;
    }

    std::printf(
        "Measured on %s, emulated Cortex-M3 at 72 MHz (%u flash wait states), %.1f s "
        "simulated\nwith the sensor line pulsing every 5 ms from 0.3 s:\n\n",
        path.c_str(), core.flash_wait_states(), seconds);
    std::printf("  %-22s %6s %10s %10s %8s %9s %9s\n", "control cycle", "count", "mean cyc",
                "max cyc", "budget", "bus wait", "console");
    for (const auto& [name, k] : kinds) {
        double mean = k.n ? static_cast<double>(k.sum) / static_cast<double>(k.n) : 0;
        std::printf(
            "  %-22s %6llu %10.0f %10llu %7.1f%% %8.1f%% %8.1f%%\n", name.c_str(),
            static_cast<unsigned long long>(k.n), mean, static_cast<unsigned long long>(k.max),
            100.0 * static_cast<double>(k.max) / kBudget,
            k.sum ? 100.0 * static_cast<double>(k.bus) / static_cast<double>(k.sum) : 0.0,
            k.sum ? 100.0 * static_cast<double>(k.console) / static_cast<double>(k.sum) : 0.0);
    }
    std::printf(
        "  (budget: the largest cycle against %llu cycles = 5 ms; bus wait: the sensor "
        "bus's\n   microsecond delays; console: fputc waiting for the USART)\n\n",
        static_cast<unsigned long long>(kBudget));

    uint32_t used = core.stack_top() - core.stack_low_water();
    uint32_t block = core.stack_top() - core.stack_limit();
    std::printf(
        "  stack high-water mark  %5u B of %u B (%.0f %% to spare; the block painted "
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

    const auto& c = core.counters();
    std::printf("\n  emulator speed         %.1f simulated s per wall s (%.3f s wall)\n",
                seconds / wall, wall);
    std::printf("  instructions           %llu (%.1f million per wall s), %llu blocks\n",
                static_cast<unsigned long long>(c.instructions), c.instructions / wall / 1e6,
                static_cast<unsigned long long>(c.blocks));
    std::printf(
        "  cycles executed        %llu (%.1f %% of the time; %llu in bus waits of "
        "peripheral accesses)\n",
        static_cast<unsigned long long>(c.cycles),
        100.0 * static_cast<double>(c.cycles) / (seconds * sim::kTicksPerSecond),
        static_cast<unsigned long long>(c.bus_cycles));
    std::printf("  register accesses      %llu reads, %llu writes (%.0f per simulated s)\n",
                static_cast<unsigned long long>(c.mmio_reads),
                static_cast<unsigned long long>(c.mmio_writes),
                static_cast<double>(c.mmio_reads + c.mmio_writes) / seconds);
    std::printf("  exceptions             %llu (tail-chained %llu, pre-empting %llu)\n",
                static_cast<unsigned long long>(c.exceptions),
                static_cast<unsigned long long>(c.tail_chains),
                static_cast<unsigned long long>(c.preemptions));
    return 0;
}
