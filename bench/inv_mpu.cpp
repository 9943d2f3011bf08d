// Figures of the motion sensor driver on the PC board against the MPU-6050 model: virtual
// time (what the MCU would spend) and wall time (what the PC spends) of mpu_init, of the
// self-test and of loading a 3062-byte DMP image chunk by chunk with read-back.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "BALANCE/DMP/inv_mpu.h"
#include "HARDWARE/IIC/IIC.h"
#include "SYSTEM/delay/delay.h"
#include "SYSTEM/sys/sys.h"
#include "sim/firmware/firmware.h"
#include "sim/mcu/board.h"
#include "sim/mpu6050/mpu6050.h"

namespace {

using vardo::sim::Board;
using vardo::sim::Ticks;

struct Figure {
    double virtual_s = 0;
    double wall_s = 0;
    int result = 0;
    unsigned long long transactions = 0;
};

// Runs `op` once on a board prepared by `prepare`, `reps` times over, each on a fresh
// board; returns the mean virtual and wall time of the op alone.
Figure measure(int reps, const std::function<void()>& prepare, const std::function<int()>& op) {
    Figure f;
    for (int i = 0; i < reps; ++i) {
        Board board;
        vardo::sim::Mpu6050 mpu(board);
        vardo::sim::bind_firmware(board);
        mpu.monitor().set_enabled(false);
        Stm32_Clock_Init(9);  // the firmware's own: 72 MHz from the crystal
        delay_init(72);
        IIC_Init();
        if (prepare) prepare();
        const Ticks t0 = board.now();
        const auto n0 = mpu.counts().transactions;
        const auto w0 = std::chrono::steady_clock::now();
        f.result = op();
        f.wall_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
        f.virtual_s += vardo::sim::seconds(board.now() - t0);
        f.transactions = mpu.counts().transactions - n0;
    }
    f.virtual_s /= reps;
    f.wall_s /= reps;
    return f;
}

void print(const char* name, const Figure& f, const char* floor) {
    std::printf(
        "%-28s %9.1f ms virtual  %8.1f ms wall  %6.1fx real time  %5llu addresses acked  "
        "result %d  (%s)\n",
        name, f.virtual_s * 1e3, f.wall_s * 1e3, f.virtual_s / f.wall_s, f.transactions, f.result,
        floor);
}

}  // namespace

int main(int argc, char** argv) {
    const int reps = argc > 1 ? std::atoi(argv[1]) : 3;
    std::vector<uint8_t> image(3062);
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 131 + 7);

    const auto powered = [] {
        mpu_init();
        mpu_set_sensors(INV_XYZ_GYRO | INV_XYZ_ACCEL);
        mpu_configure_fifo(INV_XYZ_GYRO | INV_XYZ_ACCEL);
        mpu_set_sample_rate(200);
    };
    const Figure init = measure(reps, nullptr, [] { return mpu_init(); });
    const Figure self_test = measure(reps, powered, [] {
        s32 gyro[3], accel[3];
        return mpu_run_self_test(gyro, accel);
    });
    const Figure load = measure(reps, powered, [&] {
        return mpu_load_firmware(static_cast<u16>(image.size()), image.data(), 0x0400, 200);
    });

    std::printf("motion sensor driver against the chip model (mean of %d runs)\n", reps);
    print("mpu_init", init, "waits 153 ms");
    print("mpu_run_self_test", self_test, "waits 730 ms");
    print("mpu_load_firmware 3062 B", load, "192 chunks written and read back");
    const bool ok = init.result == 0 && self_test.result == 0x03 && load.result == 0;
    if (!ok) std::fprintf(stderr, "an operation failed\n");
    return ok ? 0 : 1;
}
