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
    // Sample to motor write: one packet read over the bit-banged bus and the arithmetic,
    // 1.7 to 1.9 ms on the board model (the simulator applies it at its next 1 ms step).
    double latency_s = 1.9e-3;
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
// voltages. Coulomb friction is left out: its slope at rest is the integrator's smoothing
// (friction_smoothing), not a property of the robot, and would pass for a damper 20 times
// the motors' own.
struct LinearPlant {
    Eigen::Matrix<double, 6, 6> A;
    Eigen::Matrix<double, 6, 2> B;
};
LinearPlant linearise(const RobotParams& p);

// The loop closed over one control cycle: z(k+1) = M z(k), with z the robot's state at the
// sample (wheel positions left out: nothing depends on them), the command still acting from
// the last cycle, the wheels' travel since the last encoder read, and the law's memory.
struct ClosedLoop {
    Eigen::MatrixXd M;
    std::vector<std::complex<double>> eigenvalues;  // largest magnitude first
    double radius = 0;                              // spectral radius
    bool finite = false;                            // every entry and eigenvalue finite
    bool stable() const { return finite && radius < 1; }
};
ClosedLoop close_loop(const RobotParams& p, const ControlLaw& law = {});

// The pitch (rad) at each of `cycles` samples of the linear closed loop after a tilt is let
// go, the first one at release. Held still at the tilt before, so the law's memory and the
// command acting are those of a steady cycle there. Stops early at a number not finite.
std::vector<double> linear_tilt_response(const RobotParams& p, const ControlLaw& law,
                                         double tilt_rad, int cycles);

// What --analyse reports.
struct StabilityReport {
    ClosedLoop loop;
    LinearPlant plant;
    std::vector<std::complex<double>> open_loop_poles;  // of A, largest real part first
    double slowest_tau_s = 0;   // time constant of the slowest mode (stable loops)
    double settle_5deg_s = -1;  // a 5 degree tilt let go stays within 1 degree from then;
                                // < 0: not within the 20 s simulated
    double wheel_gain_low = 0, wheel_gain_high = 0;  // stable wheel-gain factors
    bool wheel_gain_high_open = false;               // still stable at the largest factor tried
    double latency_limit_s = -1;  // longest stable latency up to one period; < 0: all
    struct Range {
        std::string name, unit;
        double value = 0, min = 0, max = 0;              // the parameter's value and range
        bool matters = true;                             // changes the linear model at all
        double low = 0, high = 0;                        // stable from .. to (within the range)
        bool low_is_edge = false, high_is_edge = false;  // stable up to the range's end
    };
    std::vector<Range> params;  // the battery first, then the robot's parameter table
    std::string problem;        // non-empty: the model could not be analysed (why)
};
StabilityReport analyse_stability(const RobotParams& p, const ControlLaw& law = {});

// The report as text, no NaN in it.
std::string format_stability(const StabilityReport& r, const RobotParams& p,
                             const ControlLaw& law = {});

}  // namespace vardo::sim
