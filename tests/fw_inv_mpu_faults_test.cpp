// Every register transfer of every driver operation refused in turn by the MPU-6050 model:
// the operation ends with the result it promises, makes no transfer after the refusal unless
// the step that failed is one whose result is ignored, and leaves the cached configuration
// as it should be (seen through the getters and through what the next call writes).
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/fw_inv_mpu_fixture.h"

namespace vardo::test {
namespace {

using namespace inv_mpu;

// A fresh board and chip with the firmware bound to them and the bus ready.
struct World {
    sim::Board b;
    sim::Mpu6050 chip{b};
    // Outputs of the operation under test, with marks that show whether it wrote them.
    u8 buf[32];
    u8 more = 0xEE, sensors = 0xEE, byte = 0xEE;
    s16 v3[3] = {0x5A5A, 0x5A5A, 0x5A5A};
    s32 t = 0x5A5A5A5A;

    World() { chip.monitor().set_recording(true); }
    std::vector<Xfer> xfers() { return transfers_of(chip.monitor().events()); }
    void clear() { chip.monitor().clear(); }
    // Transfers a call makes.
    size_t traffic_of(const std::function<void()>& f) {
        clear();
        f();
        return xfers().size();
    }
};

using Prepare = std::function<void(World&)>;

void powered(World&) {
    ASSERT_EQ(mpu_init(), 0);
    ASSERT_EQ(mpu_set_sensors(INV_XYZ_GYRO | INV_XYZ_ACCEL), 0);
}
void routed(World& w) {
    powered(w);
    ASSERT_EQ(mpu_configure_fifo(INV_XYZ_GYRO | INV_XYZ_ACCEL), 0);
    ASSERT_EQ(mpu_set_sample_rate(200), 0);
}
const u8 kImage[40] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19,
                       20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37};
void loaded(World& w) {
    routed(w);
    ASSERT_EQ(mpu_load_firmware(sizeof kImage, kImage, 0x0400, 200), 0);
}
void dmp_running(World& w) {
    loaded(w);
    ASSERT_EQ(mpu_set_dmp_state(1), 0);
}

// The cached configuration as the getters report it.
std::string cache_seen() {
    u16 g = 0, lpf = 0, rate = 0;
    u8 a = 0, fifo = 0, power = 0, dmp = 0;
    mpu_get_gyro_fsr(&g);
    mpu_get_accel_fsr(&a);
    mpu_get_lpf(&lpf);
    mpu_get_sample_rate(&rate);
    mpu_get_fifo_config(&fifo);
    mpu_get_power_state(&power);
    mpu_get_dmp_state(&dmp);
    return std::to_string(g) + "dps " + std::to_string(a) + "g " + std::to_string(lpf) + "Hz " +
           std::to_string(rate) + "Hz fifo " + std::to_string(fifo) + " power " +
           std::to_string(power) + " dmp " + std::to_string(dmp);
}

struct Op {
    const char* name;
    Prepare setup;
    std::function<int(World&)> run;
    // Result when transfer k (from 1) is refused; `base` is the traffic without a refusal.
    std::function<int(int k, const std::vector<Xfer>& base)> result;
    // Transfers made when transfer k is refused: -1 = not checked. Default: k (the
    // operation stops at the refusal).
    std::function<int(int k, int n)> total;
    // What holds afterwards.
    std::function<void(World&, int k)> check;
    // Transfers not worth a refusal of their own (the middle of a long run of FIFO reads).
    std::function<bool(int k, const std::vector<Xfer>& base)> skip = nullptr;
};

auto always(int r) {
    return [r](int, const std::vector<Xfer>&) { return r; };
}
auto all_but(int k0, int r0, int r) {
    return [=](int k, const std::vector<Xfer>&) { return k == k0 ? r0 : r; };
}

class InvMpuFaults : public InvMpuTest {
  protected:
    std::unique_ptr<World> world(const Prepare& setup) {
        auto w = std::make_unique<World>();
        sim::bind_firmware(w->b);
        clock_72mhz();
        delay_init(72);
        IIC_Init();
        w->chip.set_noise(false);
        if (setup) setup(*w);
        w->clear();
        return w;
    }

    void run_table(const std::vector<Op>& ops) {
        for (const auto& op : ops) {
            SCOPED_TRACE(op.name);
            std::vector<Xfer> base;
            {
                auto w = world(op.setup);
                op.run(*w);
                base = w->xfers();
            }
            ASSERT_FALSE(base.empty());
            const int n = static_cast<int>(base.size());
            for (int k = 1; k <= n; ++k) {
                if (op.skip && op.skip(k, base)) continue;
                SCOPED_TRACE("transfer " + std::to_string(k) + " of " + std::to_string(n) +
                             " refused: " + to_text(base[k - 1]));
                auto w = world(op.setup);
                w->chip.nack_transaction(k);
                const int want = op.result ? op.result(k, base) : -1;
                EXPECT_EQ(op.run(*w), want);
                const auto got = w->xfers();
                ASSERT_GE(static_cast<int>(got.size()), k);
                EXPECT_TRUE(got[k - 1].refused);
                const int total = op.total ? op.total(k, n) : k;
                if (total >= 0) {
                    EXPECT_EQ(static_cast<int>(got.size()), total);
                }
                if (op.check) op.check(*w, k);
            }
        }
    }
};

TEST_F(InvMpuFaults, Configuration) {
    const Prepare accel_low_power = [](World& w) {
        powered(w);
        ASSERT_EQ(mpu_lp_accel_mode(5), 0);  // latched interrupt on
    };
    run_table({
        // The filter that follows the sample rate and the interrupt-source switch are
        // steps whose results are ignored (transfers 8 and 9), as is the closing sleep.
        {"mpu_init", nullptr, [](World&) { return mpu_init(); },
         [](int k, const std::vector<Xfer>&) { return k <= 12 && k != 8 && k != 9 ? -1 : 0; },
         [](int k, int n) { return k == 8 || k == 9 ? n : k; },
         [](World& w, int k) {
             if (k < 13) return;
             u8 on = 1;
             mpu_get_power_state(&on);
             EXPECT_EQ(on, 0);
             EXPECT_EQ(w.traffic_of([] { EXPECT_EQ(mpu_set_lpf(98), -1); }), 0u);
         }},
        {"mpu_set_sensors", accel_low_power,
         [](World&) { return mpu_set_sensors(INV_XYZ_GYRO | INV_XYZ_ACCEL); }, all_but(3, 0, -1),
         nullptr,
         [](World& w, int k) {
             u8 on = 9;
             mpu_get_power_state(&on);
             EXPECT_EQ(on, k == 3 ? 1 : 0);  // refused power: nothing counts as powered
             if (k < 3) {
                 EXPECT_EQ(w.traffic_of([] { EXPECT_EQ(mpu_set_lpf(98), -1); }), 0u);
             } else {
                 // The latch write failed: still latched in the cache.
                 EXPECT_EQ(w.traffic_of([] { EXPECT_EQ(mpu_set_int_latched(1), 0); }), 0u);
             }
         }},
        {"mpu_set_gyro_fsr", powered, [](World&) { return mpu_set_gyro_fsr(250); }, nullptr,
         nullptr,
         [](World& w, int) {
             u16 g = 0;
             mpu_get_gyro_fsr(&g);
             EXPECT_EQ(g, 2000);
             EXPECT_EQ(w.traffic_of([] { EXPECT_EQ(mpu_set_gyro_fsr(250), 0); }), 1u);
         }},
        {"mpu_set_accel_fsr", powered, [](World&) { return mpu_set_accel_fsr(16); }, nullptr,
         nullptr,
         [](World& w, int) {
             u8 a = 0;
             mpu_get_accel_fsr(&a);
             EXPECT_EQ(a, 2);
             EXPECT_EQ(w.traffic_of([] { EXPECT_EQ(mpu_set_accel_fsr(16), 0); }), 1u);
         }},
        {"mpu_set_lpf", powered, [](World&) { return mpu_set_lpf(188); }, nullptr, nullptr,
         [](World& w, int) {
             u16 f = 0;
             mpu_get_lpf(&f);
             EXPECT_EQ(f, 20);
             EXPECT_EQ(w.traffic_of([] { EXPECT_EQ(mpu_set_lpf(188), 0); }), 1u);
         }},
        {"mpu_set_sample_rate", powered, [](World&) { return mpu_set_sample_rate(200); },
         all_but(2, 0, -1), nullptr,
         [](World&, int k) {
             u16 rate = 0, f = 0;
             mpu_get_sample_rate(&rate);
             mpu_get_lpf(&f);
             EXPECT_EQ(rate, k == 1 ? 50 : 200);
             EXPECT_EQ(f, 20);  // the filter write failed or never came
         }},
        {"mpu_set_bypass", powered, [](World&) { return mpu_set_bypass(1); }, nullptr, nullptr,
         [](World& w, int) {
             EXPECT_EQ(w.traffic_of([] { EXPECT_EQ(mpu_set_bypass(1), 0); }), 3u);
         }},
        {"mpu_set_int_latched", powered, [](World&) { return mpu_set_int_latched(1); }, nullptr,
         nullptr,
         [](World& w, int) {
             EXPECT_EQ(w.traffic_of([] { EXPECT_EQ(mpu_set_int_latched(1), 0); }), 1u);
         }},
        {"mpu_lp_accel_mode", powered, [](World&) { return mpu_lp_accel_mode(20); },
         all_but(3, -1, 0), [](int k, int n) { return k == 3 ? 3 : n; },
         [](World& w, int k) {
             // Only the power write puts the chip in the mode.
             EXPECT_EQ(mpu_get_gyro_reg(w.v3, nullptr), k == 3 ? 0 : -1);
         }},
    });
}

TEST_F(InvMpuFaults, FifoAndData) {
    const Prepare with_packets = [](World& w) {
        routed(w);
        w.b.run_until(w.b.now() + sim::ms(30));
    };
    const Prepare dmp_with_bytes = [](World& w) {
        dmp_running(w);
        for (int i = 0; i < 64; ++i) w.chip.regs().fifo_push(static_cast<uint8_t>(i));
    };
    run_table({
        {"mpu_configure_fifo", powered,
         [](World&) { return mpu_configure_fifo(INV_XYZ_GYRO | INV_XYZ_ACCEL); }, all_but(1, 0, -1),
         [](int k, int n) { return k == 1 ? n : k; },
         [](World&, int k) {
             u8 fifo = 0;
             mpu_get_fifo_config(&fifo);
             EXPECT_EQ(fifo, k == 1 ? 0x78 : 0x00);  // the old mask back when the reset failed
         }},
        {"mpu_reset_fifo", routed, [](World&) { return mpu_reset_fifo(); }, nullptr, nullptr,
         [](World&, int) {
             EXPECT_EQ(cache_seen(), "2000dps 2g 98Hz 200Hz fifo 120 power 1 dmp 0");
         }},
        {"mpu_reset_fifo with the DMP", dmp_running, [](World&) { return mpu_reset_fifo(); },
         nullptr, nullptr,
         [](World&, int) {
             EXPECT_EQ(cache_seen(), "2000dps 2g 98Hz 0Hz fifo 120 power 1 dmp 1");
         }},
        {"mpu_read_fifo_stream", dmp_with_bytes,
         [](World& w) { return mpu_read_fifo_stream(32, w.buf, &w.more); }, nullptr, nullptr,
         [](World& w, int) { EXPECT_EQ(w.more, 0xEE); }},
        {"mpu_read_fifo", with_packets,
         [](World& w) { return mpu_read_fifo(w.v3, w.v3, nullptr, &w.sensors, &w.more); }, nullptr,
         nullptr,
         [](World& w, int) {
             EXPECT_EQ(w.sensors, 0);
             EXPECT_EQ(w.v3[0], 0x5A5A);
         }},
        {"mpu_get_int_status", powered, [](World& w) { return mpu_get_int_status(w.v3); }, nullptr,
         nullptr, [](World& w, int) { EXPECT_EQ(w.v3[0], 0x5A5A); }},
        {"mpu_get_gyro_reg", powered, [](World& w) { return mpu_get_gyro_reg(w.v3, nullptr); },
         nullptr, nullptr, [](World& w, int) { EXPECT_EQ(w.v3[0], 0x5A5A); }},
        {"mpu_get_accel_reg", powered, [](World& w) { return mpu_get_accel_reg(w.v3, nullptr); },
         nullptr, nullptr, [](World& w, int) { EXPECT_EQ(w.v3[0], 0x5A5A); }},
        {"mpu_get_temperature", powered,
         [](World& w) { return mpu_get_temperature(&w.t, nullptr); }, nullptr, nullptr,
         [](World& w, int) { EXPECT_EQ(w.t, 0x5A5A5A5A); }},
        // The first, the last, and those beside the two data ports it passes over.
        {"mpu_reg_dump", nullptr, [](World&) { return mpu_reg_dump(); }, nullptr, nullptr, nullptr,
         [](int k, const std::vector<Xfer>& base) {
             const uint8_t r = base[k - 1].reg;
             return !(r == 0x00 || r == 0x6E || r == 0x70 || r == 0x73 || r == 0x75);
         }},
        {"mpu_read_reg", nullptr, [](World& w) { return mpu_read_reg(0x75, &w.byte); }, always(1),
         nullptr, [](World& w, int) { EXPECT_EQ(w.byte, 0xEE); }},
        {"mpu_set_accel_bias", nullptr,
         [](World&) {
             static const s32 bias[3] = {1000, 2000, -3000};
             return mpu_set_accel_bias(bias);
         },
         nullptr, nullptr,
         [](World& w, int) {
             const auto& f = w.chip.regs().factory();
             for (int i = 0; i < 6; ++i) EXPECT_EQ(w.chip.regs().get(0x06 + i), f.accel_offs[i]);
         }},
    });
}

TEST_F(InvMpuFaults, MemoryLoadAndDmpSwitch) {
    run_table({
        {"mpu_write_mem", powered, [](World&) { return mpu_write_mem(0x0120, 16, kImage); },
         nullptr, nullptr, nullptr},
        {"mpu_read_mem", powered, [](World& w) { return mpu_read_mem(0x0120, 16, w.buf); }, nullptr,
         nullptr, nullptr},
        {"mpu_load_firmware", routed,
         [](World&) { return mpu_load_firmware(sizeof kImage, kImage, 0x0400, 200); }, nullptr,
         nullptr,
         [](World& w, int) {
             EXPECT_NE(w.chip.regs().get(0x70), 0x04);
             EXPECT_EQ(w.traffic_of([] { EXPECT_EQ(mpu_set_dmp_state(1), -1); }), 0u);
             EXPECT_EQ(mpu_load_firmware(sizeof kImage, kImage, 0x0400, 200), 0);  // again
         }},
        // Nested failures are not reported; a failure inside the FIFO reset ends it there.
        {"mpu_set_dmp_state(1)", loaded, [](World&) { return mpu_set_dmp_state(1); }, always(0),
         [](int k, int n) { return k <= 4 ? n : k; },
         [](World&, int) {
             u8 on = 0;
             mpu_get_dmp_state(&on);
             EXPECT_EQ(on, 1);
         }},
        {"mpu_set_dmp_state(0)", dmp_running, [](World&) { return mpu_set_dmp_state(0); },
         always(0), [](int k, int n) { return k <= 2 ? n : k; },
         [](World&, int) {
             u8 on = 1;
             mpu_get_dmp_state(&on);
             EXPECT_EQ(on, 0);
         }},
    });
}

TEST_F(InvMpuFaults, MotionInterrupt) {
    std::string before;
    {
        auto w = world(routed);
        before = cache_seen();
    }
    const Prepare entered = [](World& w) {
        routed(w);
        ASSERT_EQ(mpu_lp_motion_interrupt(100, 1, 20), 0);
    };
    run_table({
        // The filter write fails: -1 at once. A later write fails: the saved configuration
        // comes back and the result is 0.
        {"entering", routed, [](World&) { return mpu_lp_motion_interrupt(100, 1, 20); },
         all_but(3, -1, 0), [](int k, int n) { return k <= 2   ? n
                                                      : k == 3 ? 3
                                                               : -1; },
         [&](World&, int k) {
             if (k >= 4) {
                 EXPECT_EQ(cache_seen(), before);
             }
         }},
        {"leaving", entered, [](World&) { return mpu_lp_motion_interrupt(0, 0, 0); }, always(0),
         [](int, int) { return -1; }, nullptr},
    });
}

// A refused transfer inside a measurement costs that attempt and the next one passes; a
// refused trim read fails that sensor; a refused restore step is not reported.
TEST_F(InvMpuFaults, SelfTest) {
    run_table({
        {"mpu_run_self_test", routed,
         [](World&) {
             s32 g[3], a[3];
             return mpu_run_self_test(g, a);
         },
         [](int k, const std::vector<Xfer>& base) {
             const Xfer& x = base[k - 1];
             if (x.dir == 'R' && x.reg == 0x0D) return x.data.size() == 4 ? 0x01 : 0x02;
             return 0x03;
         },
         [](int, int) { return -1; }, nullptr,
         // Of each run of FIFO reads, the first and the last are enough.
         [](int k, const std::vector<Xfer>& base) {
             const bool fifo = base[k - 1].reg == 0x74;
             return fifo && base[k - 2].reg == 0x74 && k < static_cast<int>(base.size()) &&
                    base[k].reg == 0x74;
         }},
    });
}

}  // namespace
}  // namespace vardo::test
