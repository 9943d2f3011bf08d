/*
 * Turns register traffic and simulated time into the behaviour of the chip. Bus accesses go
 * through the slave into the register file, whose observer calls after_write and after_read; these
 * drive the sample clock, the motion processor and the INT pin. The clock is a single pending
 * event: on_sample takes a sample, stores it in the output registers, copies it to the FIFO,
 * raises interrupts and has reschedule set up the next event. The register file is the shared
 * state, and writing it with set or set16 calls no observer. The methods at the end serve the
 * motion processor as its host.
 */
#include "sim/mpu6050/mpu6050.h"

namespace vardo::sim {

using namespace mpu;

namespace {

// Accelerometer wake-up rates of low-power cycling (PWR_MGMT_2 LP_WAKE_CTRL): 1.25, 5, 20
// and 40 Hz, as periods.
constexpr Ticks kWakePeriod[4] = {kTicksPerSecond * 4 / 5, kTicksPerSecond / 5,
                                  kTicksPerSecond / 20, kTicksPerSecond / 40};

}  // namespace

Mpu6050::Mpu6050(Board& b, bool board_pullups) : b_(b) {
    regs_.set_observer(&observer_);
    dmp_ = std::make_unique<Dmp>(static_cast<DmpHost&>(*this));
    slave_ = std::make_unique<I2cSlave>(b, kScl, kSda, kAddress, port_, board_pullups);
    monitor_ = std::make_unique<I2cMonitor>(b, kScl, kSda, false);
    core_.set_noise(true, 1);
}

// The pending event captures this, so it must be cancelled before the object goes. dmp_.reset()
// and slave_.reset() here destroy the owned objects while the registers and port behind them still
// exist; dmp_->reset() in device_reset only resets the processor.
Mpu6050::~Mpu6050() {
    if (sampling_) b_.events().cancel(sample_event_);
    dmp_.reset();
    regs_.set_observer(nullptr);
    slave_.reset();
}

// ---------------------------------------------------------------------------- the part

void Mpu6050::set_part(Part p) {
    Factory f = regs_.factory();
    PartTraits t = core_.traits();
    // Revision bits x, y, z: bit 0 of 0x07, 0x09, 0x0B.
    auto rev = [&f](int x, int y, int z) {
        // Replaces bit 0 and keeps the seven trim bits above it: the default 0x1C becomes 0x1D
        // with x = 1 and stays 0x1C with x = 0.
        f.accel_offs[1] = static_cast<uint8_t>((f.accel_offs[1] & ~1) | x);
        f.accel_offs[3] = static_cast<uint8_t>((f.accel_offs[3] & ~1) | y);
        f.accel_offs[5] = static_cast<uint8_t>((f.accel_offs[5] & ~1) | z);
    };
    switch (p) {
        case Part::FullSensitivity:
            rev(0, 1, 0);
            f.product_id = 0x08;
            t.accel_half = false;
            break;
        case Part::HalfSensitivity:
            rev(1, 0, 0);
            t.accel_half = true;
            break;
        case Part::UnsupportedRevision:
            rev(1, 1, 0);
            t.accel_half = false;
            break;
        case Part::IdFullSensitivity:
            rev(0, 0, 0);
            f.product_id = 0x08;
            t.accel_half = false;
            break;
        case Part::IdHalfSensitivity:
            rev(0, 0, 0);
            f.product_id = 0x04;
            t.accel_half = true;
            break;
        case Part::IdZero:
            rev(0, 0, 0);
            f.product_id = 0x00;
            t.accel_half = false;
            break;
    }
    // set_factory also copies the data into the registers at once, so offsets written over the bus
    // are overwritten here, without waiting for a device reset.
    regs_.set_factory(f);
    core_.set_traits(t);
}

void Mpu6050::set_self_test_scale(int axis, double k) {
    PartTraits t = core_.traits();
    t.self_test_scale[axis] = k;
    core_.set_traits(t);
}

// ------------------------------------------------------------------------------- logs

void Mpu6050::set_logging(bool on) {
    logging_ = on;
    // Goes from false to true and never back, so a log stays readable after logging is switched
    // off.
    logged_ |= on;
}

const std::vector<Mpu6050::RegWrite>& Mpu6050::reg_writes() const {
    if (!logged_) throw SimFault("MPU-6050: the register write log is read but was never on");
    return reg_log_;
}

const std::vector<Mpu6050::MemWrite>& Mpu6050::mem_writes() const {
    if (!logged_) throw SimFault("MPU-6050: the memory write log is read but was never on");
    return mem_log_;
}

Mpu6050::Counts Mpu6050::counts() const {
    const I2cSlave::Counts& bus = slave_->counts();
    return {bus.transactions, bus.bytes_written, bus.bytes_read, samples_};
}

// ------------------------------------------------------------------- register effects

void Mpu6050::after_write(uint8_t reg, uint8_t old, uint8_t value) {
    if (logging_) {
        // Records the byte as sent, self-clearing bits included. Writes to read-only registers are
        // dropped by bus_write and do not get here.
        reg_log_.push_back({b_.now(), reg, value});
        if (reg == MEM_R_W) {
            // The address the byte went to: the start address has already moved on.
            const uint16_t a = static_cast<uint16_t>((regs_.get(BANK_SEL) & 0x1F) << 8 |
                                                     ((regs_.get(MEM_START_ADDR) - 1) & 0xFF));
            const uint64_t transaction = slave_->starts();
            // Bytes join the last entry only within one transaction and at the next address. After
            // 0x210, a byte at 0x211 is appended; after 0x2FF the offset wraps to 0x200, which is
            // not 0x300, so a new entry starts.
            if (mem_log_transaction_ == transaction && !mem_log_.empty() &&
                mem_log_.back().addr + mem_log_.back().bytes.size() == a) {
                mem_log_.back().bytes.push_back(value);
            } else {
                mem_log_.push_back({b_.now(), a, {value}});
                mem_log_transaction_ = transaction;
            }
        }
    }
    switch (reg) {
        case PWR_MGMT_1:
            // Tests the value sent, since bus_write has already masked this bit out of the stored
            // register. The return skips reschedule: the reset leaves the device asleep with no
            // sample pending.
            if (value & kPwrDeviceReset) {
                device_reset();
                return;
            }
            reschedule();
            break;
        case PWR_MGMT_2:
        case SMPLRT_DIV:
        case CONFIG:
            reschedule();
            break;
        case USER_CTRL:
            if (value & kUserSigReset) {
                core_.reset();
                for (int r = ACCEL_XOUT_H; r < EXT_SENS_DATA_00; ++r)
                    regs_.set(static_cast<uint8_t>(r), 0);
            }
            if (value & kUserDmpReset) dmp_->reset();
            // Acts on a change of the enable bit only, so rewriting USER_CTRL with the bit still
            // set does not enable the processor again. A reset in the same write comes first.
            if ((old ^ value) & kUserDmpEnable) dmp_->set_enabled(value & kUserDmpEnable);
            break;
        case SIGNAL_PATH_RESET:
            // GYRO_RESET, ACCEL_RESET, TEMP_RESET: the outputs of those sensors back to 0.
            if (value & 4)
                regs_.set16(GYRO_XOUT_H, 0), regs_.set16(GYRO_XOUT_H + 2, 0),
                    regs_.set16(GYRO_XOUT_H + 4, 0);
            if (value & 2)
                regs_.set16(ACCEL_XOUT_H, 0), regs_.set16(ACCEL_XOUT_H + 2, 0),
                    regs_.set16(ACCEL_XOUT_H + 4, 0);
            if (value & 1) regs_.set16(TEMP_OUT_H, 0);
            break;
        case ACCEL_CONFIG:
            motion_detect_.hpf_changed(old, value, core_.accel_g(), samples_ > 0);
            break;
        case INT_ENABLE:
        case INT_PIN_CFG:
            int_.update();
            break;
        default:
            break;
    }
}

void Mpu6050::after_read(uint8_t reg) {
    if (reg == INT_STATUS) {
        // bus_read has already zeroed INT_STATUS; what remains is to bring the pin into line with
        // it.
        int_.update();
    } else if (regs_.get(INT_PIN_CFG) & kPinAnyReadClears) {
        // The byte going back to the master was fetched before this call, so clearing the status
        // here does not alter it.
        regs_.set(INT_STATUS, 0);
        int_.update();
    }
}

// Every register to its reset value (factory data restored), the motion processor stopped
// and its memory cleared, and the chip deaf until its start-up time has passed.
void Mpu6050::device_reset() {
    // Must precede regs_.reset(), which clears the enable bit directly, without after_write
    // hearing of it.
    if (dmp_->running() || (regs_.get(USER_CTRL) & kUserDmpEnable)) dmp_->set_enabled(false);
    regs_.reset();
    dmp_->reset();
    core_.reset();
    motion_detect_.reset();
    int_.reset();
    if (sampling_) b_.events().cancel(sample_event_);
    sampling_ = false;
    // Without a last sample, the first one after wake-up comes a full period after the clock
    // starts and has dt = 0.
    last_sample_ = kNever;
    busy_until_ = b_.now() + kStartUpTime;
}

// -------------------------------------------------------------------------- sample clock

// Gyro output rate 8 kHz with the low-pass filter off (DLPF_CFG 0 or 7), 1 kHz with it on,
// divided by 1 + SMPLRT_DIV; in cycle mode the accelerometer's wake-up rate. No clock with
// the device asleep, the clock stopped (CLKSEL 7) or an external clock that is not there.
Ticks Mpu6050::sample_period() const {
    const uint8_t p1 = regs_.get(PWR_MGMT_1);
    if (p1 & kPwrSleep) return 0;
    const uint8_t clk = p1 & 7;
    if (clk == 4 || clk == 5 || clk == 7) return 0;
    if (p1 & kPwrCycle) return kWakePeriod[regs_.get(PWR_MGMT_2) >> 6];
    const uint8_t dlpf = regs_.get(CONFIG) & 7;
    const Ticks base = (dlpf == 0 || dlpf == 7) ? kTicksPerSecond / 8000 : kTicksPerSecond / 1000;
    // With DLPF_CFG 3 and SMPLRT_DIV 4 this is 1 ms * 5 = 5 ms, or 200 Hz. The divider has no
    // effect in cycle mode, which returned above.
    return base * (1u + regs_.get(SMPLRT_DIV));
}

// A new period takes effect from the last sample on.
void Mpu6050::reschedule() {
    const Ticks period = sample_period();
    // A write that leaves the period as it was must not move the pending sample.
    if (sampling_ && period == period_) return;
    if (sampling_) b_.events().cancel(sample_event_);
    sampling_ = false;
    period_ = period;
    if (period == 0) return;
    Ticks at = last_sample_ == kNever ? b_.now() + period : last_sample_ + period;
    // The new period may already have run out. With the last sample at 0 ms, now 7 ms and the
    // period cut from 10 to 5 ms, 5 ms is past, so the next sample falls at 12 ms.
    if (at <= b_.now()) at = b_.now() + period;
    sampling_ = true;
    sample_event_ = b_.events().schedule(
        at, [this] { on_sample(); }, Owner::World);
}

void Mpu6050::on_sample() {
    // This event has fired, so there is nothing left to cancel; were the flag still set, the
    // reschedule at the end would see an unchanged period and return, stopping the clock.
    sampling_ = false;
    const Ticks now = b_.now();
    const double dt = last_sample_ == kNever ? 0.0 : seconds(now - last_sample_);
    last_sample_ = now;
    const Motion m = motion_ ? motion_(now) : Motion{};
    const bool cycling = regs_.get(PWR_MGMT_1) & kPwrCycle;
    if (cycling) {
        core_.sample_accel(m, dt);
    } else {
        core_.sample(m, dt);
    }
    ++samples_;
    const Sample& s = core_.latest();
    for (int i = 0; i < 3; ++i) {
        regs_.set16(static_cast<uint8_t>(ACCEL_XOUT_H + 2 * i), s.accel[i]);
        regs_.set16(static_cast<uint8_t>(GYRO_XOUT_H + 2 * i), s.gyro[i]);
    }
    regs_.set16(TEMP_OUT_H, s.temp);
    // Runs after the output registers are written, because it copies its bytes from them.
    fill_fifo();

    uint8_t raised = kIntDataReady;
    uint8_t mot_status = 0;
    if (motion_detect_.update(core_.accel_g(), dt * 1000.0, regs_.get(ACCEL_CONFIG),
                              regs_.get(MOT_THR), regs_.get(MOT_DUR), &mot_status))
        raised |= kIntMotion;
    regs_.set(MOT_DETECT_STATUS, mot_status);
    int_.raise(raised);
    check_overflow();
    reschedule();
}

// FIFO_EN's sensors in register order: accelerometer, temperature, gyro x, y, z.
void Mpu6050::fill_fifo() {
    if (!(regs_.get(USER_CTRL) & kUserFifoEnable)) return;
    const uint8_t en = regs_.get(FIFO_EN);
    auto push = [this](uint8_t reg, int n) {
        for (int i = 0; i < n; ++i) regs_.fifo_push(regs_.get(static_cast<uint8_t>(reg + i)));
    };
    // Each sample is pushed high byte first, as the registers hold it. Accelerometer and all three
    // gyro axes (0x78) make 12 bytes a sample: 85 samples take 1020 bytes, and the 86th pushes out
    // the 8 oldest.
    if (en & kFifoAccel) push(ACCEL_XOUT_H, 6);
    if (en & kFifoTemp) push(TEMP_OUT_H, 2);
    if (en & kFifoXg) push(GYRO_XOUT_H, 2);
    if (en & kFifoYg) push(GYRO_XOUT_H + 2, 2);
    if (en & kFifoZg) push(GYRO_XOUT_H + 4, 2);
}

void Mpu6050::check_overflow() {
    // Taking the flag clears it, so several bytes lost in one fill raise a single interrupt.
    if (regs_.take_overflow()) int_.raise(kIntFifoOverflow);
}

// ------------------------------------------------------------------------------ DmpHost

uint64_t Mpu6050::schedule(uint64_t at, std::function<void()> fn) {
    return b_.events().schedule(at, std::move(fn), Owner::World);
}

void Mpu6050::cancel(uint64_t id) {
    b_.events().cancel(id);
}

void Mpu6050::latest_sample(int16_t accel[3], int16_t gyro[3]) {
    const Sample& s = core_.latest();
    for (int i = 0; i < 3; ++i) {
        accel[i] = s.accel[i];
        gyro[i] = s.gyro[i];
    }
}

void Mpu6050::fifo_write(const uint8_t* bytes, size_t n) {
    // The processor's bytes share the FIFO with fill_fifo and obey the same enable bit; with it
    // off they are discarded.
    if (!(regs_.get(USER_CTRL) & kUserFifoEnable)) return;
    for (size_t i = 0; i < n; ++i) regs_.fifo_push(bytes[i]);
    check_overflow();
}

}  // namespace vardo::sim
