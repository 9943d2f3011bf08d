// The MPU-6050 at its pins: an I2C slave (i2c_slave.h) in front of a chip that behaves as its
// datasheet and register map describe:
//   - identity and factory data (registers.h: Factory), restored by a device reset;
//   - power: device reset (busy for the start-up time), sleep, cycle, axis standby, clock;
//   - the sensor core on its sample clock (sensor_core.h) fed by a motion source;
//   - the FIFO, filled at the sample rate in FIFO_EN order;
//   - the INT pin (interrupt.h), motion detection (motion_detect.h);
//   - the on-chip memory and its motion processor (dmp.h), which it hosts;
//   - the bus timing it requires of the master (bus_timing.h), checked by the slave.
// The board's pull-up resistors on both bus lines come with it, as on a sensor breakout.
// The bus faults (no device, refused bytes, SDA stuck low, no pull-ups) are the slave's;
// the chip passes them on.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "sim/board/wiring.h"
#include "sim/mcu/board.h"
#include "sim/mpu6050/bus_timing.h"
#include "sim/mpu6050/dmp.h"
#include "sim/mpu6050/i2c_monitor.h"
#include "sim/mpu6050/i2c_slave.h"
#include "sim/mpu6050/interrupt.h"
#include "sim/mpu6050/motion.h"
#include "sim/mpu6050/motion_detect.h"
#include "sim/mpu6050/registers.h"
#include "sim/mpu6050/sensor_core.h"

namespace vardo::sim {

class Mpu6050 : private mpu::DmpHost {
  public:
    static constexpr PinId kScl = wiring::kScl.pin;
    static constexpr PinId kSda = wiring::kSda.pin;
    static constexpr PinId kInt = wiring::kSensorInt.pin;  // where the board wires the INT pin
    static constexpr uint8_t kAddress = 0x68;              // AD0 low
    // Start-up time after a device reset: the datasheet's maximum start-up time for
    // register read/write (100 ms; 20 ms typical). Until then the chip answers nothing.
    static constexpr Ticks kStartUpTime = ms(100);

    explicit Mpu6050(Board& b, bool board_pullups = true);
    ~Mpu6050() override;
    Mpu6050(const Mpu6050&) = delete;
    Mpu6050& operator=(const Mpu6050&) = delete;

    mpu::Registers& regs() { return regs_; }
    // The interface at the pins.
    mpu::I2cSlave& bus() { return *slave_; }
    // A decoder of the bus traffic; it records only once asked to (set_recording).
    I2cMonitor& monitor() { return *monitor_; }
    mpu::Dmp& dmp() { return *dmp_; }
    // What the chip offers its motion processor (for tests of either side).
    mpu::DmpHost& dmp_host() { return *this; }
    mpu::SensorCore& core() { return core_; }
    mpu::BusTiming& timing() { return slave_->timing(); }

    // Register pointer: where the next access goes.
    uint8_t pointer() const { return slave_->pointer(); }

    // ---- the part
    enum class Part {
        FullSensitivity,      // revision 2 in the offset registers' low bits (the default)
        HalfSensitivity,      // revision 1 in the offset registers' low bits
        UnsupportedRevision,  // revision 3 in the offset registers' low bits
        IdFullSensitivity,    // revision bits 0; PRODUCT_ID revision 8
        IdHalfSensitivity,    // revision bits 0; PRODUCT_ID revision 4
        IdZero,               // revision bits 0 and PRODUCT_ID 0: not an MPU-6050
    };
    // Sets the factory data (restored by every device reset) and the accelerometer's
    // sensitivity to match.
    void set_part(Part p);
    void set_factory(const mpu::Factory& f) { regs_.set_factory(f); }
    void set_traits(const mpu::PartTraits& t) { core_.set_traits(t); }
    // Self-test response of an axis (0..2 accel x, y, z; 3..5 gyro x, y, z) as a fraction
    // of the factory's (1 = healthy).
    void set_self_test_scale(int axis, double k);
    // What the chip experiences; resting flat at 25 degC when none is set.
    void set_motion_source(mpu::MotionSource src) { motion_ = std::move(src); }
    void set_noise(bool on, uint32_t seed = 1) { core_.set_noise(on, seed); }

    // ---- INT pin
    // Wires the chip's INT output to a board pin (PB5 on this board). Not connected by
    // default, so that a board that still pulses PB5 from a stand-in keeps sole control.
    void connect_int(PinId pin = kInt) { int_.connect(pin); }
    void disconnect_int() { int_.disconnect(); }
    bool int_asserted() const { return int_.asserted(); }
    uint64_t int_events() const { return int_.pulses(); }

    // ---- board and faults: the slave's (i2c_slave.h says what each does)
    void set_board_pullups(bool on) { slave_->set_board_pullups(on); }
    void set_absent(bool on) { slave_->set_absent(on); }
    void set_nack_at_byte(int k) { slave_->set_nack_at_byte(k); }
    void nack_transaction(int n) { slave_->nack_transaction(n); }
    void set_sda_stuck_low(bool on) { slave_->set_sda_stuck_low(on); }
    // What WHO_AM_I reads.
    void set_identity(uint8_t id) { regs_.set_identity(id); }

    // ---- bus discipline: SDA contention, as the slave sees it
    using Contention = mpu::I2cSlave::Contention;
    const Contention& contention() const { return slave_->contention(); }
    void set_contention_fatal(bool on) { slave_->set_contention_fatal(on); }

    // ---- logs of what the bus wrote, for the tests that read them. Off by default (a long
    // run would keep every write); reading a log that was never switched on is a model
    // error (SimFault), so that a test cannot pass on a log that stayed empty.
    struct RegWrite {
        Ticks at;
        uint8_t reg;
        uint8_t value;
    };
    struct MemWrite {
        Ticks at;
        uint16_t addr;  // bank << 8 | offset of the first byte
        std::vector<uint8_t> bytes;
    };
    const std::vector<RegWrite>& reg_writes() const;
    const std::vector<MemWrite>& mem_writes() const;
    void clear_logs() {
        reg_log_.clear();
        mem_log_.clear();
    }
    void set_logging(bool on);

    // Counts of what reached the register file.
    struct Counts {
        uint64_t transactions = 0;  // address bytes acknowledged
        uint64_t bytes_written = 0;
        uint64_t bytes_read = 0;
        uint64_t samples = 0;  // sensor-core samples taken
    };
    Counts counts() const;

    // Busy after a device reset (answers nothing).
    bool busy() const { return b_.now() < busy_until_; }
    // The sample period in force (0 = not sampling).
    Ticks sample_period() const;

  private:
    // ---- DmpHost
    uint64_t now() const override { return b_.now(); }
    uint64_t schedule(uint64_t at, std::function<void()> fn) override;
    void cancel(uint64_t id) override;
    uint8_t mem(uint16_t addr) const override { return regs_.mem_at(addr); }
    void set_mem(uint16_t addr, uint8_t value) override { regs_.set_mem_at(addr, value); }
    uint16_t program_start() const override { return regs_.get16(mpu::PRGM_START_H); }
    mpu::Motion motion() override { return motion_ ? motion_(b_.now()) : mpu::Motion{}; }
    void latest_sample(int16_t accel[3], int16_t gyro[3]) override;
    void fifo_write(const uint8_t* bytes, size_t n) override;
    void raise_dmp_interrupt() override { int_.raise(mpu::kIntDmp); }

    // ---- register side effects
    class Observer : public mpu::Registers::Observer {
      public:
        explicit Observer(Mpu6050& c) : c_(c) {}
        void after_write(uint8_t reg, uint8_t old, uint8_t value) override {
            c_.after_write(reg, old, value);
        }
        void after_read(uint8_t reg) override { c_.after_read(reg); }

      private:
        Mpu6050& c_;
    };
    void after_write(uint8_t reg, uint8_t old, uint8_t value);
    void after_read(uint8_t reg);
    void device_reset();

    // ---- sample clock
    void reschedule();
    void on_sample();
    void check_overflow();
    void fill_fifo();

    // ---- what the slave reaches: the register file
    class BusPort : public mpu::I2cSlave::Target {
      public:
        explicit BusPort(Mpu6050& c) : c_(c) {}
        bool busy() const override { return c_.busy(); }
        void write(uint8_t reg, uint8_t value) override { c_.regs_.bus_write(reg, value); }
        uint8_t read(uint8_t reg) override { return c_.regs_.bus_read(reg); }
        bool advances(uint8_t reg) const override { return mpu::Registers::advances(reg); }

      private:
        Mpu6050& c_;
    };

    Board& b_;
    std::unique_ptr<I2cMonitor> monitor_;
    mpu::Registers regs_;
    Observer observer_{*this};
    mpu::SensorCore core_{regs_};
    mpu::MotionDetect motion_detect_;
    mpu::IntPin int_{b_, regs_};
    BusPort port_{*this};
    std::unique_ptr<mpu::I2cSlave> slave_;
    std::unique_ptr<mpu::Dmp> dmp_;
    mpu::MotionSource motion_;

    // sample clock
    bool sampling_ = false;
    EventQueue::Id sample_event_ = 0;
    Ticks period_ = 0;  // of the pending sample
    Ticks last_sample_ = kNever;
    Ticks busy_until_ = 0;

    uint64_t samples_ = 0;

    bool logging_ = false, logged_ = false;  // on now; on at some time
    std::vector<RegWrite> reg_log_;
    std::vector<MemWrite> mem_log_;
    uint64_t mem_log_transaction_ = ~uint64_t{0};
};

}  // namespace vardo::sim
