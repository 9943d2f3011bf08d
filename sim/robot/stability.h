// Stability of the balance loop: the robot's equations linearised about upright, discretised
// over the control period, and closed with the controller's discrete law. What it gives is
// what a linear model can tell: whether small tilts die out, how fast, and how far a gain, a
// parameter or the battery may move before they stop dying out.
#pragma once

#include <Eigen/Dense>
#include <array>
#include <complex>
#include <string>
#include <vector>

#include "sim/robot/robot.h"

namespace vardo::sim {

// The controller's discrete law, as the firmware's control cycle runs it, in the units of
// what the cycle reads (pitch in degrees, encoder timer counts since the last cycle) and
// writes (signed compare counts, + = the forward direction lines). Everything the analysis
// knows of the controller is here.
struct ControlLaw {
    // The cycle runs on every packet of the motion processor: 200 per second.
    double period_s = 0.005;
    // Sample to motor write when every cycle takes the same time (`timed` false): one
    // packet read over the bit-banged bus and the arithmetic.
    double latency_s = 1.9e-3;
    // The cycle as the firmware times it (`timed`, the default): the writes of each kind of
    // cycle after its sample, taken by the robot at its next 1 ms step; the encoders read
    // after the first packet on a cycle that reads two; and the telemetry print every
    // print_every cycles, which holds the loop over print_skips samples that then wait in
    // the sensor's FIFO and are read oldest first, two on each odd cycle. The times are the
    // cycle table's (bench/timing_match medians on the PC build and the image alike).
    bool timed = true;
    double even_write_s = 2.337e-3;     // sample to Set_Pwm, one packet read
    double odd_write_s = 2.623e-3;      // two read-outs, the second finding no packet
    double odd_two_write_s = 4.634e-3;  // two read-outs, two packets
    double packet_read_s = 2.011e-3;    // one packet read: before the encoders on odd cycles
    double input_step_s = 1e-3;         // the robot takes its inputs every step ...
    double sample_phase_s = 0.95e-3;    // ... and the samples fall this long after a step
    int print_every = 200, print_skips = 2;
    double extra_latency_s = 0;  // added to every write (the latency margin)
    // Read_DMP turns radians into degrees with 57.3.
    double deg_per_rad = 57.3;
    // balance(): 220 per degree, 5000 per degree of change since the last cycle; set-point 0.
    double pitch_kp = 220, pitch_kd = 5000;
    // Position(): Position_KP and Position_KD on the filtered count and its change.
    double wheel_kp = 10, wheel_kd = 1000;
    // Position(): the low-pass steps, bias * 0.8 + count * 0.2, one filter for both wheels.
    double filter_keep = 0.8, filter_take = 0.2;
    // The cycle: Encoder_Left = -Read_Encoder(4), Encoder_Right = Read_Encoder(2).
    double left_count_sign = -1, right_count_sign = 1;
    // The cycle: Moto1 = Position(left) + Balance_Pwm, Moto2 = Balance_Pwm - Position(right);
    // the left call comes first.
    double left_wheel_sign = 1, right_wheel_sign = -1;
    // limit_Pwm() clamps to +-6900; close() cuts the motors beyond +-40 degrees. Neither is
    // part of the linear model.
    double limit = 6900, cutoff_deg = 40;

    // What the law remembers from cycle to cycle: balance()'s Last_Bias and Position()'s
    // Position_Bias (its Last_Position always equals it between calls).
    struct Memory {
        double last_pitch = 0, filter = 0;
    };
    // One cycle without the clamp and the truncations: pitch as read, the left (timer 4)
    // and right (timer 2) counts as read -> the two motor commands (Moto1, Moto2).
    std::array<double, 2> step(Memory& m, double pitch_deg, double tim4, double tim2) const;
};

// The robot's equations linearised about upright at rest, motors driven at 0 V:
// x' = A x + B u with x = (theta, phi_l, phi_r, theta', phi_l', phi_r') and u the two motor
// voltages. Coulomb friction is left out: where the robot runs (the cruise below, at
// wheel speeds far beyond friction_smoothing) it is a constant torque and adds nothing to
// the linear model; its slope at rest is the integrator's smoothing, not a property of the
// robot, and would pass for a damper 20 times the motors' own.
struct LinearPlant {
    Eigen::Matrix<double, 6, 6> A;
    Eigen::Matrix<double, 6, 2> B;
};
LinearPlant linearise(const RobotParams& p);

// The loop closed over one period of its schedule: z(n+1) = M z(n), with z the robot's state
// at a sample (wheel positions left out: nothing depends on them), the commands acting and
// waiting to act, the wheels' angles at the last encoder read, the law's memory and the
// pitch of the samples still in the sensor's FIFO. Untimed: one cycle; timed: the print
// period (print_every cycles, print_every + print_skips samples), M its monodromy matrix.
struct ClosedLoop {
    Eigen::MatrixXd M;
    int samples = 1;  // sample periods M spans
    // Per sample period: the eigenvalues of M to the power 1 / samples (for a print period
    // these are those of a steady odd and even cycle pair instead, magnitudes and
    // frequencies per 5 ms; the radius is M's).
    std::vector<std::complex<double>> eigenvalues;  // largest magnitude first
    double radius = 0;                              // spectral radius per sample period
    bool finite = false;                            // every entry and eigenvalue finite
    bool stable() const { return finite && radius < 1; }
};
ClosedLoop close_loop(const RobotParams& p, const ControlLaw& law = {});

// The pitch (rad) at each of `cycles` samples of the linear closed loop after a tilt is let
// go, the first one at release. Held still at the tilt before, so the law's memory and the
// command acting are those of a steady cycle there. Stops early at a number not finite.
std::vector<double> linear_tilt_response(const RobotParams& p, const ControlLaw& law,
                                         double tilt_rad, int cycles);

// A tilt let go as a run lets it go: the firmware's first cycle at release, its memory
// empty (the first change of pitch is the whole tilt) and the motors off before; the
// commands clamped as limit_Pwm() clamps them, Coulomb friction added back as the voltage
// it costs each motor (a torque that turns with the wheel's direction) and gravity's torque
// as sin(pitch): no longer a linear model, but the loop's dynamics are its. The pitch (rad) every
// `step_s` (a divisor of the period) for `seconds`.
std::vector<double> released_tilt_response(const RobotParams& p, const ControlLaw& law,
                                           double tilt_rad, double seconds, double step_s = 1e-3);

// The steady state Coulomb friction leads to. The wheel-speed feedback (the shared filter's
// derivative term, alternating between the wheels) drives the motors harder than their
// back-EMF and viscous friction hold them back: a negative damper, which the balance loop
// turns into a slow drift. Coulomb friction's constant torque stops it at the speed where
// the surplus equals the friction: the robot rolls on at that speed, upright, for good.
// Below the battery (or above the ke ...) at which the surplus vanishes there is none, and
// the linear model is unstable there too.
struct Cruise {
    bool exists = false;    // false: no speed at which the surplus meets the friction
    double wheel_rate = 0;  // rad/s, relative to the body
    double speed = 0;       // m/s
    double command = 0;     // compare counts the law writes there
    double counts_per_cycle = 0;
    bool beyond_clamp = false;  // the command exceeds the PWM limit: it cannot be held
};
Cruise steady_cruise(const RobotParams& p, const ControlLaw& law = {});

// Whether the robot as it is holds a 1 degree tilt let go as a run lets it go, for 24 s
// (pitch within 30 degrees, and within 5 over the last 8 s: a swing the clamp keeps from
// falling is not holding): the linear plant with the PWM clamp, Coulomb friction, gravity's
// sine and the firmware's schedule (released_tilt_response). Where the clamp or the friction decide
// (the cruise they lead to, the print's kick at speed) this is what the runs find; the
// linear model's eigenvalues cannot say it.
bool holds_tilt(const RobotParams& p, const ControlLaw& law = {});

// What --analyse reports.
struct StabilityReport {
    ClosedLoop loop;
    LinearPlant plant;
    std::vector<std::complex<double>> open_loop_poles;  // of A, largest real part first
    double slowest_tau_s = 0;   // time constant of the slowest mode (stable loops)
    double settle_5deg_s = -1;  // a 5 degree tilt let go as a run does (first cycle's kick
                                // clamped) stays within 1 degree from then; < 0: not within
                                // the 20 s simulated
    double wheel_gain_low = 0, wheel_gain_high = 0;  // stable wheel-gain factors
    bool wheel_gain_high_open = false;               // still stable at the largest factor tried
    double latency_limit_s = -1;  // longest stable added latency up to one period; < 0: all
    struct Range {
        std::string name, unit;
        double value = 0, min = 0, max = 0;              // the parameter's value and range
        bool matters = true;                             // changes the linear model at all
        double low = 0, high = 0;                        // stable from .. to (within the range)
        bool low_is_edge = false, high_is_edge = false;  // stable up to the range's end
        // The robot as it is near each linear bound (see holds_tilt): where it stops
        // holding a 1 degree tilt; `searched`: false if the linear bound is a range's end;
        // `found` false: it still holds at the end of the search (`robot_*` its end).
        struct AsIs {
            bool searched = false, found = false;
            double value = 0;
        } robot_low, robot_high;
    };
    std::vector<Range> params;  // the battery first, then the robot's parameter table
    Cruise cruise;
    bool holds = false;   // the robot as it is holds a 1 degree tilt (holds_tilt)
    std::string problem;  // non-empty: the model could not be analysed (why)
};
StabilityReport analyse_stability(const RobotParams& p, const ControlLaw& law = {});

// The report as text, no NaN in it.
std::string format_stability(const StabilityReport& r, const RobotParams& p,
                             const ControlLaw& law = {});

}  // namespace vardo::sim
