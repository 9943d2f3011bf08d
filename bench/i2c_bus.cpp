// Figures of the sensor bus on the PC board: the virtual time of the control cycle's
// 32-byte register read against the floor its microsecond waits set, and what one such
// transfer and one register access cost the PC in wall time.
//   i2c_bus [transfers]   (default 2000)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "HARDWARE/IIC/IIC.h"
#include "SYSTEM/delay/delay.h"
#include "SYSTEM/sys/sys.h"
#include "sim/firmware/firmware.h"
#include "sim/mcu/board.h"
#include "sim/mpu6050/mpu6050.h"

namespace {

using vardo::sim::Board;
using vardo::sim::Ticks;

// The waits each primitive makes, in microseconds, with a device that answers at once.
constexpr int kStartUs = 2, kStopUs = 2, kSendUs = 8 * 3, kAckWaitUs = 2, kReadUs = 8 * 4,
              kAnswerUs = 2;

int read_floor_us(int n) {
    const int header = kStartUs + 2 * (kSendUs + kAckWaitUs) + kStartUs + kSendUs + kAckWaitUs;
    return header + n * (kReadUs + kAnswerUs) + kStopUs;
}

}  // namespace

int main(int argc, char** argv) {
    const int transfers = argc > 1 ? std::atoi(argv[1]) : 2000;
    Board board;
    vardo::sim::Mpu6050 mpu(board);
    vardo::sim::bind_firmware(board);
    Stm32_Clock_Init(9);  // the firmware's own: 72 MHz from the crystal
    delay_init(72);
    IIC_Init();
    mpu.monitor().set_enabled(false);

    // The control cycle's read: one 32-byte packet from FIFO_R_W.
    u8 buf[32];
    for (int i = 0; i < 32; ++i) mpu.regs().fifo_push(static_cast<uint8_t>(i));
    const Ticks t0 = board.now();
    const uint64_t acc0 = board.stats().reads + board.stats().writes;
    if (i2cRead(0x68, 0x74, 32, buf) != 0) {
        std::fprintf(stderr, "the read failed\n");
        return 1;
    }
    const Ticks took = board.now() - t0;
    const uint64_t accesses = board.stats().reads + board.stats().writes - acc0;
    const int floor_us = read_floor_us(32);
    std::printf(
        "32-byte register read: %.1f us virtual; floor of the waits %d us; "
        "overhead %.1f %% (%llu register accesses)\n",
        vardo::sim::seconds(took) * 1e6, floor_us,
        100.0 * (vardo::sim::seconds(took) * 1e6 - floor_us) / floor_us,
        static_cast<unsigned long long>(accesses));
    std::printf("share of the 5 ms control period: %.1f %%\n",
                100.0 * vardo::sim::seconds(took) / 0.005);

    // Wall time in batches; the fastest batch is the figure (the others met a busy machine).
    const int batches = 5, per_batch = std::max(1, transfers / batches);
    double best = 1e30;
    for (int k = 0; k < batches; ++k) {
        const auto w0 = std::chrono::steady_clock::now();
        for (int i = 0; i < per_batch; ++i) i2cRead(0x68, 0x74, 32, buf);
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
        best = std::min(best, wall / per_batch);
    }
    std::printf(
        "PC cost of one 32-byte read: %.1f us wall for %.1f us virtual (%.1fx real time); "
        "%.1f ns per register access\n",
        best * 1e6, vardo::sim::seconds(took) * 1e6, vardo::sim::seconds(took) / best,
        best * 1e9 / static_cast<double>(accesses));
    std::printf("(host instructions: run under valgrind --tool=callgrind and divide by %d reads)\n",
                batches * per_batch + 1);
    return 0;
}
