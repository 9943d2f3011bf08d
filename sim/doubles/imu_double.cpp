/*
 * Plays the motion sensor's DMP for the firmware: bring-up starts a self-renewing chain of low
 * pulses on PB5, and each read-out takes one sample from `source`. Both C entry points reach the
 * instance through a global, so one must exist first.
 */
#include "sim/doubles/imu_double.h"

#include "sim/mcu/pins.h"

namespace vardo::sim {

namespace {
ImuDouble* g_imu = nullptr;
constexpr PinId kInt{PB, 5};
}  // namespace

ImuDouble::ImuDouble(Board& b) : b_(b), device_(b), previous_(g_imu) {
    g_imu = this;
}

ImuDouble::~ImuDouble() {
    stop_pulses();
    // Instances nest: the newest is current, and its end restores the one before.
    if (g_imu == this) g_imu = previous_;
}

ImuDouble& ImuDouble::current() {
    if (!g_imu) throw SimFault("the firmware reads the sensor but no sensor stand-in exists");
    return *g_imu;
}

void ImuDouble::start_pulses() {
    // A repeated bring-up keeps the running chain; a second would double the pulses.
    if (pulsing_) return;
    pulsing_ = true;
    next_ = b_.events().schedule(
        b_.now() + period, [this] { pulse(); }, Owner::World);
}

void ImuDouble::stop_pulses() {
    if (!pulsing_) return;
    pulsing_ = false;
    b_.events().cancel(next_);
    b_.pins().release(kInt, Source::Device);
}

void ImuDouble::pulse() {
    b_.pins().drive(kInt, Source::Device, Strength::Device, false);
    b_.events().schedule(
        b_.now() + pulse_low, [this] { b_.pins().release(kInt, Source::Device); }, Owner::World);
    // Counted from the falling edge: by default, started at 0, the line falls at 5 ms, rises at
    // 5.05 and falls again at 10.
    next_ = b_.events().schedule(
        b_.now() + period, [this] { pulse(); }, Owner::World);
}

}  // namespace vardo::sim

// ---- called by the firmware's stand-in bring-up and read-out ------------------------------

extern "C" int vardo_double_read_attitude(float* pitch, float* roll, int16_t gyro[3],
                                          int16_t accel[3]) {
    auto& imu = vardo::sim::ImuDouble::current();
    // Counts empty read-outs too; those return 0 with the outputs untouched.
    ++imu.reads;
    if (!imu.source) return 0;
    auto s = imu.source();
    if (!s) return 0;
    *pitch = s->pitch;
    *roll = s->roll;
    for (int i = 0; i < 3; ++i) {
        gyro[i] = s->gyro[i];
        accel[i] = s->accel[i];
    }
    return 1;
}

extern "C" void vardo_double_bring_up(void) {
    auto& imu = vardo::sim::ImuDouble::current();
    ++imu.bring_ups;
    imu.start_pulses();
}
