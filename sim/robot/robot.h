// The world outside the microcontroller: a two-wheeled inverted pendulum on two DC gear
// motors. It reads the H-bridge inputs off the MCU pins (PWM duty and direction lines; the
// board's wiring in sim/board/wiring.h),
// turns its wheels, emits quadrature edges on the encoder timer inputs, feeds the battery
// voltage to the ADC input and exposes its true attitude for the motion sensor.
//
// Coordinates: pitch theta (+ = leaning forward), wheel angles phi_l, phi_r (+ = rolling
// forward), all in radians. The motor stators belong to the body: a wheel torque tau acts on
// its wheel and -tau on the body; encoders and back-EMF see the wheel angle relative to the
// body, phi - theta.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/mcu/board.h"

namespace vardo::sim {

// Every physical constant of the robot, its default and where the default comes from.
// A scenario may override any of them before the robot is built.
// The battery voltages the robot may be given: up to a full 6S pack.
constexpr double kMinBatteryV = 0, kMaxBatteryV = 25.2;

struct RobotParams {
    // name                           default      source
    double battery_v = 12.0;             // V         3S pack, 11.1-12.6 V
    double resistance = 3.0;             // Ohm       12 V / 5.5 A stall of a 30:1 37 mm gear motor,
                                         //           plus ~0.8 Ohm bridge and wiring
    double ke = 0.34;                    // V s/rad   back-EMF referred to the wheel: ~330 rpm
                                         //           no-load at 12 V
    double efficiency = 0.75;            // -         gearbox: stall torque ~14 kg cm at 5.5 A
    double gear_ratio = 30.0;            // -         30:1 gear motor
    double rotor_inertia = 1.2e-6;       // kg m^2    motor side, estimate (reflected: Jm G^2)
    double coulomb_friction = 0.03;      // N m       at the wheel; ~0.15 A no-load current
    double viscous_friction = 6e-4;      // N m s/rad at the wheel; ~0.15 A no-load current
    double friction_smoothing = 0.05;    // rad/s     tanh width of the Coulomb term, wide enough
                                         //           for a 1 ms RK4 step
    double wheel_radius = 0.0335;        // m         67 mm wheel
    double wheel_mass = 0.045;           // kg        estimate
    double wheel_inertia = 3e-5;         // kg m^2    spin axis, estimate
    double body_mass = 0.91;             // kg        1.0 kg total with the wheels
    double com_height = 0.070;           // m         centre of mass above the axle
    double body_pitch_inertia = 3.5e-3;  // kg m^2 about the centre of mass, estimate
    double body_roll_inertia = 5e-3;     // kg m^2 estimate
    double body_yaw_inertia = 4e-3;      // kg m^2 estimate
    double track_width = 0.17;           // m         estimate
    double counts_per_rev = 1560;        // -         13 lines x 30 x 4 edges
    double pitch_noise_deg = 0.02;       // deg       sensor pitch noise (1 sigma)
    double ground_contact_deg = 80;      // deg       pitch at which the body's top edge meets the
                                         //           floor (~16 cm tall body), estimate
    double sensor_height = 0.02;         // m         sensor board above the axle, estimate
    double pwm_period = 7200;            // counts    the firmware's PWM period (10 kHz at 72 MHz)
    double gravity = 9.81;               // m/s^2

    // The motion sensor: the MPU-6050 and its motion processor (README: "The simulated
    // sensor: what it assumes"). Pitch values act about the robot's left axis (+ = forward),
    // the accelerometer's along its forward axis.
    double fusion_gain = 0.5;           // 1/s       pull of the fused tilt towards the
                                        //           accelerometer; not published, assumption
    double fusion_noise_deg = 0.005;    // deg       noise on each quaternion, assumption
    double rate_error_dps = 0.03;       // deg/s     residual rate error of the fusion, each axis
                                        //           uniform within +-this per seed, assumption
    double tilt_spread_deg = 0.05;      // deg       static tilt offset of the fused attitude,
                                        //           1 sigma per axis per seed, assumption
    double tilt_offset_deg = 0;         // deg       fixed pitch offset on top of it (+ = reads
                                        //           leaning further forward), assumption
    double gyro_bias_dps = 0;           // deg/s     zero-rate output about the pitch axis;
                                        //           datasheet: within +-20 at 25 degC
    double gyro_drift_dps_min = 0;      // deg/s/min its change while running; datasheet: +-20
                                        //           over -40..85 degC, no rate: assumption
    double accel_offset_mg = 0;         // mg        zero-g output along the forward axis;
                                        //           datasheet: within +-50
    double gyro_noise_density = 0.005;  // deg/s/rtHz datasheet typical
    double accel_noise_density = 400;   // ug/rtHz   datasheet typical
};

// A parameter a scenario may set by name, with its unit and the range in which it still
// describes a physical robot of this kind (a value outside it is refused, not simulated).
struct RobotParamInfo {
    const char* name;
    double RobotParams::*field;
    const char* unit;
    double min, max;  // inclusive
};
// Every parameter a scenario may set, in the order shown to a user.
const std::vector<RobotParamInfo>& robot_param_table();
// The entry of a name, nullptr if there is none.
const RobotParamInfo* find_robot_param(const std::string& name);

// The true motion of the body at one instant, in the sensor's frame (x forward, y to the
// left, z up when upright): what an ideal motion sensor would measure.
struct RobotTruth {
    double pitch_deg = 0;  // + = leaning forward
    double roll_deg = 0;
    double yaw_deg = 0;                    // + = turning left
    double rate_dps[3] = {0, 0, 0};        // body rates about x, y (pitch), z
    double specific_force[3] = {0, 0, 0};  // m/s^2, accelerometer reading (1 g up at rest)
    double quat[4] = {1, 0, 0, 0};         // w, x, y, z: body orientation
};

// Drive state of one motor as the H-bridge sees its three inputs.
struct MotorDrive {
    enum Mode { Coast, Drive } mode = Coast;
    double volts = 0;  // average terminal voltage when driven
};

// The robot's equations of motion alone: state and motor drives in, rates out. The simulator
// integrates them and the stability analysis linearises them, so a change of the physics
// reaches both.
class RobotDynamics {
  public:
    // State: theta, phi_l, phi_r, theta', phi_l', phi_r', x, y (x, y: axle midpoint on the
    // floor, m).
    using State = std::array<double, 8>;
    struct Accel {
        double q[3];
    };

    // The parameters are read, not copied: a change of the owner's (the battery) is seen.
    explicit RobotDynamics(const RobotParams& p) : p_(&p) {}

    // The continuous dynamics f(x, u): the state's rate of change under fixed motor drives.
    State derivative(const State& s, const MotorDrive d[2]) const;
    // Advances a state by one RK4 step of dt seconds under fixed motor drives.
    State integrate(const State& s, const MotorDrive d[2], double dt) const;
    // Accelerations of the generalised coordinates (theta, phi_l, phi_r).
    Accel accelerations(const State& s, const MotorDrive d[2]) const;
    // Kinetic plus potential energy of a state (J; potential 0 with the axle level).
    double energy(const State& s) const;
    // Net wheel torque of a motor (N m) at a relative wheel speed, and its current.
    double motor_torque(const MotorDrive& d, double rel_rate, double* amps = nullptr) const;
    // Mass matrix M(theta) of the kinetic energy q'^T M q' / 2, and dM/dtheta.
    void mass_matrix(double theta, double m[3][3], double dm[3][3]) const;

  private:
    const RobotParams* p_;
};

class Robot {
  public:
    // Step of the fixed-step integrator, and of the robot's events on the board's queue.
    static constexpr Ticks kStep = ms(1);
    // Both encoder timers count down when their wheel turns forward (the phases' wiring).
    static constexpr int kEncoderTimerDirection = -1;

    explicit Robot(Board& b, RobotParams p = {});
    ~Robot();
    Robot(const Robot&) = delete;
    Robot& operator=(const Robot&) = delete;

    const RobotParams& params() const { return p_; }

    // ---- scenario
    // Held by hand at a tilt (degrees): nothing moves until it is released.
    void hold(double tilt_deg);
    // Lets go now (takes effect at the next step).
    void release();
    // Lets go at a chosen moment.
    void release_at(Ticks t) { release_at_ = t; }
    // A horizontal impulse at the centre of mass (N s, + = forward), applied at the first
    // step at or after t.
    void push(Ticks t, double impulse_ns);
    // Picks a fallen (or any) robot up and sets it down at a tilt, at rest, free.
    void set_upright(double tilt_deg);
    void set_battery(double volts) { p_.battery_v = volts; }

    // ---- state
    bool held() const { return held_; }
    bool fallen() const { return fallen_; }
    // Time of release, kNever while held.
    Ticks released_at() const { return released_at_; }
    Ticks time() const { return t_; }  // time of the latest integrated state
    double pitch_deg() const;
    double pitch_rate_dps() const;
    double wheel_angle(int side) const { return y_[1 + side]; }  // 0 = left, 1 = right
    // Wheel speed relative to the body, rad/s.
    double wheel_rate(int side) const { return y_[4 + side] - y_[3]; }
    // Ground speed of a wheel's centre, m/s.
    double wheel_speed(int side) const { return p_.wheel_radius * y_[4 + side]; }
    // Forward speed of the axle midpoint (m/s) and its travel since the start (m).
    double speed() const;
    double distance() const;
    double yaw_deg() const;
    double battery() const { return p_.battery_v; }
    const MotorDrive& drive(int side) const { return drive_[side]; }
    double current(int side) const { return current_[side]; }
    // Signed PWM command as the pins carry it, in compare counts (+ = forward).
    double command(int side) const { return command_[side]; }
    // Quadrature count emitted for a wheel so far (+ = forward, relative to the body).
    int64_t encoder_count(int side) const { return count_[side]; }

    // The true motion at time t, interpolated inside the current step.
    RobotTruth truth(Ticks t) const;

    // Called after every step.
    void on_step(std::function<void(const Robot&)> fn) { step_listeners_.push_back(std::move(fn)); }

    // ---- pure physics, for tests and tools that drive the model without the MCU
    using State = RobotDynamics::State;
    const RobotDynamics& dynamics() const { return dyn_; }
    State integrate(const State& s, const MotorDrive d[2], double dt) const {
        return dyn_.integrate(s, d, dt);
    }
    double energy(const State& s) const { return dyn_.energy(s); }
    double motor_torque(const MotorDrive& d, double rel_rate, double* amps = nullptr) const {
        return dyn_.motor_torque(d, rel_rate, amps);
    }

  private:
    void step();
    void read_inputs();
    void apply_impulse(double j);
    void emit_edges(int side, double c0, double c1);
    void set_phase(int side, int64_t count);
    void schedule_step(Ticks at);

    Board& b_;
    RobotParams p_;
    RobotDynamics dyn_{p_};
    State y_{}, y_prev_{};
    Ticks t_ = 0, t_prev_ = 0;
    bool held_ = true, fallen_ = false, release_pending_ = false;
    Ticks release_at_ = kNever, released_at_ = kNever;
    double start_travel_ = 0;
    MotorDrive drive_[2];
    double current_[2] = {0, 0}, command_[2] = {0, 0};
    int64_t count_[2] = {0, 0};      // count whose edge was last put on the pins
    int64_t emitted_[2] = {0, 0};    // count the pins will show when queued edges are done
    double count_base_[2] = {0, 0};  // relative wheel angle at count 0
    Ticks last_edge_[2] = {0, 0};
    std::vector<std::pair<Ticks, double>> pushes_;
    std::vector<std::function<void(const Robot&)>> step_listeners_;
    // Lambdas on the board hold this, so a destroyed robot is never called back.
    std::shared_ptr<Robot*> self_;
};

}  // namespace vardo::sim
