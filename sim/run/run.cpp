#include "sim/run/run.h"

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "sim/firmware/firmware.h"
#include "sim/mcu/peripherals.h"
#include "sim/mpu6050/mpu6050.h"
#include "sim/robot/sensor_mount.h"

// The firmware's control-cycle handler.
int EXTI9_5_IRQHandler(void);

namespace vardo::sim {

namespace {

constexpr unsigned kExti9_5Vector = 16 + 23;
constexpr PinId kSensorInt{PB, 5};

Ticks to_ticks(double s) {
    return static_cast<Ticks>(std::llround(s * kTicksPerSecond));
}

class LinkedFirmware : public FirmwareTarget {
  public:
    std::string name() const override { return "linked"; }
    void bind(Board& b, std::function<void()> on_control_cycle) override {
        bind_firmware(b);
        b.set_handler(kExti9_5Vector, [fn = std::move(on_control_cycle)] {
            if (fn) fn();
            EXTI9_5_IRQHandler();
        });
    }
    Board::Result run(Board& b, Ticks until) override { return b.run(firmware_main, until); }
};

struct Welford {
    uint64_t n = 0;
    double mean = 0, m2 = 0, max_abs = 0;
    void add(double x) {
        ++n;
        double d = x - mean;
        mean += d / static_cast<double>(n);
        m2 += d * (x - mean);
        max_abs = std::max(max_abs, std::fabs(x));
    }
    double stddev() const { return n > 1 ? std::sqrt(m2 / static_cast<double>(n - 1)) : 0.0; }
};

// A number after a fault's '=': id in hexadecimal (with or without 0x), nack in decimal.
bool fault_number(const std::string& s, int base, unsigned long max, unsigned long* out) {
    std::string digits = s;
    if (base == 16 && (digits.rfind("0x", 0) == 0 || digits.rfind("0X", 0) == 0))
        digits = digits.substr(2);
    if (digits.empty() || digits.size() > 8) return false;
    for (char c : digits)
        if (!(base == 16 ? std::isxdigit(static_cast<unsigned char>(c))
                         : std::isdigit(static_cast<unsigned char>(c))))
            return false;
    *out = std::strtoul(digits.c_str(), nullptr, base);
    return *out <= max;
}

// Packet faults of the motion processor, by name.
const std::pair<const char*, mpu::DmpFault> kDmpFaults[] = {
    {"corrupt", mpu::DmpFault::Corrupt},
    {"overflow", mpu::DmpFault::Overflow},
    {"missed", mpu::DmpFault::Missed},
    {"stall", mpu::DmpFault::Stall},
};

const mpu::DmpFault* dmp_fault(const std::string& f) {
    for (const auto& [name, fault] : kDmpFaults)
        if (f == name) return &fault;
    return nullptr;
}

// Puts a fault of the sensor or its bus into effect.
void apply_fault(Mpu6050& dev, const std::string& f) {
    unsigned long n = 0;
    if (f == "absent") dev.set_absent(true);
    if (f == "sda-low") dev.set_sda_stuck_low(true);
    if (f == "no-pullups") dev.set_board_pullups(false);
    if (f.rfind("id=", 0) == 0 && fault_number(f.substr(3), 16, 0xFF, &n))
        dev.set_identity(static_cast<uint8_t>(n));
    if (f.rfind("nack=", 0) == 0 && fault_number(f.substr(5), 10, 1000, &n))
        dev.set_nack_at_byte(static_cast<int>(n));
    if (const mpu::DmpFault* d = dmp_fault(f)) dev.dmp().set_fault(*d, true);
}

}  // namespace

std::string check_sensor_fault(const std::string& f) {
    unsigned long n = 0;
    if (f == "absent" || f == "sda-low" || f == "no-pullups" || dmp_fault(f)) return "";
    if (f.rfind("id=", 0) == 0)
        return fault_number(f.substr(3), 16, 0xFF, &n)
                   ? ""
                   : "id= wants a register value in hexadecimal, 0x00 to 0xFF";
    if (f.rfind("nack=", 0) == 0)
        return fault_number(f.substr(5), 10, 1000, &n) && n >= 1
                   ? ""
                   : "nack= wants a byte number from 1 (the address byte) to 1000";
    return "unknown fault '" + f + "'";
}

std::string sensor_fault_table() {
    return "  absent       no device answers on the bus\n"
           "  sda-low      SDA held low by the sensor\n"
           "  no-pullups   the board's pull-up resistors missing\n"
           "  id=0xNN      WHO_AM_I reads NN (hexadecimal) instead of 0x68\n"
           "  nack=K       the K-th byte of every transaction refused (1 = address)\n"
           "  corrupt      the next packet of the motion processor fails its check\n"
           "  overflow     the sensor's FIFO overflows at the next packet\n"
           "  missed       the next packets are lost\n"
           "  stall        no more packets\n";
}

std::unique_ptr<FirmwareTarget> linked_firmware() {
    return std::make_unique<LinkedFirmware>();
}

std::string RunResult::console_text() const {
    std::string out;
    out.reserve(console.size());
    for (const auto& c : console) out += static_cast<char>(c.value);
    return out;
}

RunResult run_scenario(const Scenario& sc, const RunOptions& o) {
    RunResult res;
    std::unique_ptr<FirmwareTarget> own;
    FirmwareTarget* fw = o.firmware;
    if (!fw) {
        own = linked_firmware();
        fw = own.get();
    }

    Board board;
    // ---- the sensor
    // The MPU-6050 at the bus pins, its INT pin on PB5, feeling the robot's motion.
    Mpu6050 sensor(board);
    sensor.connect_int();
    sensor.set_noise(true, sc.seed);
    sensor.dmp().set_seed(sc.seed);
    // ---- the robot
    Robot robot(board, sc.robot);
    robot.hold(sc.tilt_deg);
    if (sc.release_s) {
        robot.release_on_control_cycle(false);
        robot.release_at(to_ticks(*sc.release_s));
    }
    for (const auto& p : sc.pushes) robot.push(to_ticks(p.at_s), p.impulse_ns);
    sensor.set_motion_source(robot_motion_source(robot, sc.seed));
    for (const auto& f : sc.faults) {
        board.events().schedule(
            to_ticks(f.at_s),
            [&res, &sensor, f] {
                apply_fault(sensor, f.name);
                res.events.push_back({RunEvent::Fault, f.at_s, f.name});
            },
            Owner::World);
    }

    // ---- the firmware
    fw->bind(board, [&] {
        if (board.pins().level(kSensorInt)) return;
        if (res.cycles++ == 0) res.boot_s = seconds(board.now());
    });
    board.usart1().on_byte([&](const Usart::Byte& b) {
        ConsoleByte c{b.at, b.value};
        res.console.push_back(c);
        if (o.on_console) o.on_console(c);
    });
    board.on_reset([&, debugger_resets = uint64_t{0}]() mutable {
        const bool debugger = board.stats().debugger_resets != debugger_resets;
        debugger_resets = board.stats().debugger_resets;
        res.events.push_back({RunEvent::Reset, seconds(board.now()),
                              debugger ? "reset from the debugger" : "system reset"});
    });

    // ---- what the run records
    Welford pitch;
    std::vector<Push> pending = sc.pushes;
    std::stable_sort(pending.begin(), pending.end(),
                     [](const Push& a, const Push& b) { return a.at_s < b.at_s; });
    bool was_fallen = false;
    robot.on_step([&](const Robot& r) {
        Sample s;
        s.t_s = seconds(r.time());
        s.pitch_deg = r.pitch_deg();
        s.pitch_rate_dps = r.pitch_rate_dps();
        for (int w = 0; w < 2; ++w) {
            s.cmd[w] = r.command(w);
            s.wheel_speed[w] = r.wheel_speed(w);
            s.current[w] = r.current(w);
        }
        s.speed = r.speed();
        s.distance = r.distance();
        s.held = r.held();
        s.fallen = r.fallen();
        if (o.record_samples) res.samples.push_back(s);
        if (o.on_sample) o.on_sample(s);

        // Pushes due at the start of this step: taken unless the robot is held or lying.
        const Ticks step_start = r.time() - Robot::kStep;
        while (!pending.empty() && to_ticks(pending.front().at_s) <= step_start) {
            const Push p = pending.front();
            pending.erase(pending.begin());
            if (r.held())
                res.events.push_back({RunEvent::PushIgnored, p.at_s, "the robot was still held"});
            else if (was_fallen)
                res.events.push_back(
                    {RunEvent::PushIgnored, p.at_s, "the robot was lying on the floor"});
            else
                res.events.push_back({RunEvent::Push, p.at_s, ""});
        }
        if (r.released_at() != kNever) {
            if (res.released_s < 0) {
                res.released_s = seconds(r.released_at());
                res.events.push_back({RunEvent::Release, res.released_s, ""});
            }
            res.max_speed = std::max(res.max_speed, std::fabs(r.speed()));
            if (r.fallen() && res.fell_at_s < 0) {
                res.fell_at_s = s.t_s;
                res.events.push_back({RunEvent::Fall, s.t_s, ""});
            }
            if (r.time() >= r.released_at() + kTicksPerSecond) pitch.add(r.pitch_deg());
        }
        was_fallen = r.fallen();
    });

    // ---- interruption and progress, looked at every 10 ms of simulated time
    const auto wall0 = std::chrono::steady_clock::now();
    auto wall_now = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    };
    double next_look = 0.2;
    std::function<void()> look = [&] {
        double w = wall_now();
        if (w >= next_look) {
            next_look = w + 0.2;
            if (o.on_progress) o.on_progress(seconds(board.now()), w);
        }
        if (o.stop && o.stop()) {
            res.interrupted = true;
            throw RunEnd{"interrupted", false};  // by the caller (Ctrl-C, an output error)
        }
        board.events().schedule(board.now() + ms(10), look, Owner::World);
    };
    if (o.stop || o.on_progress) board.events().schedule(ms(10), look, Owner::World);

    if (o.on_start) o.on_start(board);
    Board::Result br = fw->run(board, to_ticks(sc.duration_s));
    res.wall_s = wall_now();
    if (o.on_end) o.on_end(board);

    res.failure = br.failure;
    res.killed = br.killed;
    res.reason = br.reason;
    res.sim_s = seconds(br.end);
    res.resets = board.stats().resets;
    res.debugger_resets = board.stats().debugger_resets;
    res.stats_from_s = res.released_s < 0 ? 0 : res.released_s + 1;
    res.stats_samples = pitch.n;
    res.pitch_mean = pitch.mean;
    res.pitch_std = pitch.stddev();
    res.pitch_max_abs = pitch.max_abs;
    res.fallen_at_end = robot.fallen();
    res.final_pitch = robot.pitch_deg();
    res.distance_m = robot.distance();
    for (int i = 0; i < mpu::BusTiming::kRules; ++i) {
        const auto rule = static_cast<mpu::BusTiming::Rule>(i);
        const auto& v = sensor.timing().violations(rule);
        if (v.count == 0) continue;
        char line[200];
        std::snprintf(line, sizeof line,
                      "%s: %llu times, shortest %.0f ns (datasheet minimum %u ns)",
                      mpu::BusTiming::name(rule), static_cast<unsigned long long>(v.count),
                      v.worst * 1e9 / kTicksPerSecond, mpu::BusTiming::min_ns(rule));
        res.bus_notes.push_back(line);
    }
    if (const auto& c = sensor.contention(); c.count > 0) {
        char line[200];
        std::snprintf(line, sizeof line,
                      "SDA driven high by the MCU while the sensor pulled it low: %llu times, "
                      "longest %.0f ns",
                      static_cast<unsigned long long>(c.count), c.longest * 1e9 / kTicksPerSecond);
        res.bus_notes.push_back(line);
    }
    for (const Push& p : pending)
        res.events.push_back(
            {RunEvent::PushIgnored, p.at_s,
             p.at_s >= sc.duration_s ? "after the end of the run" : "the run ended before it"});
    std::stable_sort(res.events.begin(), res.events.end(),
                     [](const RunEvent& a, const RunEvent& b) { return a.at_s < b.at_s; });
    return res;
}

}  // namespace vardo::sim
