#include "sim/robot/robot.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>

#include "sim/board/wiring.h"
#include "sim/mcu/peripherals.h"
#include "sim/mcu/pins.h"

namespace vardo::sim {

namespace {

constexpr double kDeg = std::numbers::pi / 180.0;

// Shortest spacing of two encoder edges: well above the input filter's 8 timer clocks.
constexpr Ticks kMinEdgeGap = 16;

// Phases (channel 1, channel 2) in the order in which the timer counts up in encoder mode 3:
// channel 1 leads channel 2.
constexpr bool kPhase[4][2] = {{false, false}, {true, false}, {true, true}, {false, true}};

// Solves m x = r for a 3x3 system (Gaussian elimination with partial pivoting).
void solve3(double m[3][3], double r[3], double x[3]) {
    int idx[3] = {0, 1, 2};
    double a[3][4];
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) a[i][j] = m[i][j];
        a[i][3] = r[i];
    }
    for (int c = 0; c < 3; ++c) {
        int piv = c;
        for (int i = c + 1; i < 3; ++i)
            if (std::fabs(a[i][c]) > std::fabs(a[piv][c])) piv = i;
        if (piv != c) {
            for (int j = 0; j < 4; ++j) std::swap(a[c][j], a[piv][j]);
            std::swap(idx[c], idx[piv]);
        }
        for (int i = c + 1; i < 3; ++i) {
            double f = a[i][c] / a[c][c];
            for (int j = c; j < 4; ++j) a[i][j] -= f * a[c][j];
        }
    }
    for (int i = 2; i >= 0; --i) {
        double s = a[i][3];
        for (int j = i + 1; j < 3; ++j) s -= a[i][j] * x[j];
        x[i] = s / a[i][i];
    }
}

}  // namespace

// The message of a state the model cannot go on from.
static std::string model_error(const std::string& what) {
    return "robot model error: " + what +
           " (the parameters do not describe a robot this model can simulate)";
}

const std::vector<RobotParamInfo>& robot_param_table() {
    static const std::vector<RobotParamInfo> table = {
        {"resistance", &RobotParams::resistance, "Ohm", 0.3, 30},
        {"ke", &RobotParams::ke, "V s/rad", 0.03, 3},
        {"efficiency", &RobotParams::efficiency, "", 0.1, 1},
        {"gear_ratio", &RobotParams::gear_ratio, "", 1, 300},
        {"rotor_inertia", &RobotParams::rotor_inertia, "kg m^2", 1e-8, 1e-4},
        {"coulomb_friction", &RobotParams::coulomb_friction, "N m", 0, 0.5},
        {"viscous_friction", &RobotParams::viscous_friction, "N m s/rad", 0, 0.02},
        {"friction_smoothing", &RobotParams::friction_smoothing, "rad/s", 0.01, 1},
        {"wheel_radius", &RobotParams::wheel_radius, "m", 0.01, 0.15},
        {"wheel_mass", &RobotParams::wheel_mass, "kg", 0.005, 1},
        {"wheel_inertia", &RobotParams::wheel_inertia, "kg m^2", 1e-6, 1e-2},
        {"body_mass", &RobotParams::body_mass, "kg", 0.1, 10},
        {"com_height", &RobotParams::com_height, "m", 0.01, 0.5},
        {"body_pitch_inertia", &RobotParams::body_pitch_inertia, "kg m^2", 1e-4, 0.5},
        {"body_roll_inertia", &RobotParams::body_roll_inertia, "kg m^2", 1e-4, 0.5},
        {"body_yaw_inertia", &RobotParams::body_yaw_inertia, "kg m^2", 1e-4, 0.5},
        {"track_width", &RobotParams::track_width, "m", 0.05, 0.6},
        {"counts_per_rev", &RobotParams::counts_per_rev, "", 4, 20000},
        {"pitch_noise_deg", &RobotParams::pitch_noise_deg, "deg", 0, 2},
        {"ground_contact_deg", &RobotParams::ground_contact_deg, "deg", 45, 90},
        {"sensor_height", &RobotParams::sensor_height, "m", -0.1, 0.3},
        {"fusion_gain", &RobotParams::fusion_gain, "1/s", 0, 50},
        {"fusion_noise_deg", &RobotParams::fusion_noise_deg, "deg", 0, 1},
        {"rate_error_dps", &RobotParams::rate_error_dps, "deg/s", 0, 1},
        {"tilt_spread_deg", &RobotParams::tilt_spread_deg, "deg", 0, 2},
        {"tilt_offset_deg", &RobotParams::tilt_offset_deg, "deg", -10, 10},
        {"gyro_bias_dps", &RobotParams::gyro_bias_dps, "deg/s", -20, 20},
        {"gyro_drift_dps_min", &RobotParams::gyro_drift_dps_min, "deg/s/min", -20, 20},
        {"accel_offset_mg", &RobotParams::accel_offset_mg, "mg", -150, 150},
        {"gyro_noise_density", &RobotParams::gyro_noise_density, "deg/s/rtHz", 0, 0.1},
        {"accel_noise_density", &RobotParams::accel_noise_density, "ug/rtHz", 0, 5000},
    };
    return table;
}

const RobotParamInfo* find_robot_param(const std::string& name) {
    for (const auto& p : robot_param_table())
        if (name == p.name) return &p;
    return nullptr;
}

Robot::Robot(Board& b, RobotParams p) : b_(b), p_(p) {
    b_.adc1().set_input(wiring::kBattery.adc_channel, [this] {
        constexpr auto& bat = wiring::kBattery;
        return p_.battery_v * bat.divider_bottom / (bat.divider_top + bat.divider_bottom);
    });
    for (int side = 0; side < 2; ++side) set_phase(side, 0);
    t_ = t_prev_ = b_.now();
    schedule_step(b_.now() + kStep);
}

Robot::~Robot() {
    // Nothing of the robot stays on the board: its events, the battery on the ADC (which
    // reads 0 V without it), its drive of the encoder lines.
    step_event_.cancel();
    for (auto& q : edge_events_) q.clear();
    b_.adc1().set_input(wiring::kBattery.adc_channel, nullptr);
    for (const auto& enc : wiring::kEncoders)
        for (auto pin : enc.phase) b_.pins().release(pin, Source::World);
}

// ---- scenario ----------------------------------------------------------------------------

void Robot::hold(double tilt_deg) {
    y_[0] = tilt_deg * kDeg;
    for (int i = 3; i < 6; ++i) y_[i] = 0;
    // The wheels take the body's angle so that the relative angles (and the encoder
    // counts) start at 0.
    y_[1] = y_[2] = y_[0];
    for (int w = 0; w < 2; ++w) count_base_[w] = -static_cast<double>(emitted_[w]);
    start_travel_ = p_.wheel_radius * y_[0];
    y_prev_ = y_;
    held_ = true;
    fallen_ = false;
    release_pending_ = false;
    released_at_ = kNever;
}

void Robot::release() {
    release_pending_ = true;
}

void Robot::push(Ticks t, double impulse_ns) {
    pushes_.emplace_back(t, impulse_ns);
    std::stable_sort(pushes_.begin(), pushes_.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
}

void Robot::set_upright(double tilt_deg) {
    y_[0] = tilt_deg * kDeg;
    for (int i = 3; i < 6; ++i) y_[i] = 0;
    y_prev_ = y_;
    fallen_ = false;
    held_ = false;
    release_pending_ = false;
    if (released_at_ == kNever) released_at_ = b_.now();
}

// ---- state -------------------------------------------------------------------------------

double Robot::pitch_deg() const {
    return y_[0] / kDeg;
}
double Robot::pitch_rate_dps() const {
    return y_[3] / kDeg;
}
double Robot::speed() const {
    return p_.wheel_radius * 0.5 * (y_[4] + y_[5]);
}
double Robot::distance() const {
    return p_.wheel_radius * 0.5 * (y_[1] + y_[2]) - start_travel_;
}
double Robot::yaw_deg() const {
    return p_.wheel_radius * (y_[2] - y_[1]) / p_.track_width / kDeg;
}

// ---- physics -----------------------------------------------------------------------------

// Lagrangian of the pendulum on two wheels, generalised coordinates q = (theta, phi_l,
// phi_r). Kinetic energy: wheels (translation + spin), rotors turning at G times the
// relative wheel angle, body translation of its centre of mass l above the axle midpoint,
// body pitch and yaw rotation (yaw rate = r (phi_r' - phi_l') / W). T = q'^T M(theta) q' / 2.
void RobotDynamics::mass_matrix(double theta, double m[3][3], double dm[3][3]) const {
    const double r = p_->wheel_radius, l = p_->com_height, mb = p_->body_mass;
    const double jr = p_->rotor_inertia * p_->gear_ratio * p_->gear_ratio;
    const double k = r * r / (p_->track_width * p_->track_width);
    const double s = std::sin(theta), c = std::cos(theta);
    // Body yaw inertia about the vertical through the axle midpoint, and its derivative.
    const double jyaw = (mb * l * l + p_->body_roll_inertia) * s * s + p_->body_yaw_inertia * c * c;
    const double djyaw = 2 * (mb * l * l + p_->body_roll_inertia - p_->body_yaw_inertia) * s * c;

    m[0][0] = mb * l * l + p_->body_pitch_inertia + 2 * jr;
    m[0][1] = m[1][0] = m[0][2] = m[2][0] = 0.5 * mb * r * l * c - jr;
    m[1][1] = m[2][2] =
        p_->wheel_mass * r * r + p_->wheel_inertia + jr + 0.25 * mb * r * r + jyaw * k;
    m[1][2] = m[2][1] = 0.25 * mb * r * r - jyaw * k;

    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) dm[i][j] = 0;
    dm[0][1] = dm[1][0] = dm[0][2] = dm[2][0] = -0.5 * mb * r * l * s;
    dm[1][1] = dm[2][2] = djyaw * k;
    dm[1][2] = dm[2][1] = -djyaw * k;
}

double RobotDynamics::energy(const State& s) const {
    double m[3][3], dm[3][3];
    mass_matrix(s[0], m, dm);
    const double qd[3] = {s[3], s[4], s[5]};
    double t = 0;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) t += 0.5 * qd[i] * m[i][j] * qd[j];
    return t + p_->body_mass * p_->gravity * p_->com_height * std::cos(s[0]);
}

double RobotDynamics::motor_torque(const MotorDrive& d, double w, double* amps) const {
    double i = d.mode == MotorDrive::Drive ? (d.volts - p_->ke * w) / p_->resistance : 0.0;
    if (amps) *amps = i;
    double friction =
        p_->coulomb_friction * std::tanh(w / p_->friction_smoothing) + p_->viscous_friction * w;
    return p_->efficiency * p_->ke * i - friction;
}

RobotDynamics::Accel RobotDynamics::accelerations(const State& s, const MotorDrive d[2]) const {
    double m[3][3], dm[3][3];
    mass_matrix(s[0], m, dm);
    const double qd[3] = {s[3], s[4], s[5]};
    double tau[2];
    for (int w = 0; w < 2; ++w) tau[w] = motor_torque(d[w], qd[1 + w] - qd[0]);
    // Generalised forces: motor torques on the wheels, their reaction on the body, gravity.
    double rhs[3] = {
        -(tau[0] + tau[1]) + p_->body_mass * p_->gravity * p_->com_height * std::sin(s[0]), tau[0],
        tau[1]};
    // - (dM/dt) q' + (1/2) q'^T (dM/dtheta) q' on the pitch row.
    double quad = 0;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) quad += qd[i] * dm[i][j] * qd[j];
    for (int i = 0; i < 3; ++i) {
        double mdot_qd = 0;
        for (int j = 0; j < 3; ++j) mdot_qd += dm[i][j] * qd[0] * qd[j];
        rhs[i] -= mdot_qd;
    }
    rhs[0] += 0.5 * quad;
    Accel a{};
    solve3(m, rhs, a.q);
    return a;
}

RobotDynamics::State RobotDynamics::derivative(const State& s, const MotorDrive d[2]) const {
    Accel a = accelerations(s, d);
    const double v = p_->wheel_radius * 0.5 * (s[4] + s[5]);
    const double yaw = p_->wheel_radius * (s[2] - s[1]) / p_->track_width;
    return {s[3], s[4], s[5], a.q[0], a.q[1], a.q[2], v * std::cos(yaw), v * std::sin(yaw)};
}

RobotDynamics::State RobotDynamics::integrate(const State& s, const MotorDrive d[2],
                                              double dt) const {
    auto add = [](const State& a, const State& k, double h) {
        State r;
        for (size_t i = 0; i < r.size(); ++i) r[i] = a[i] + h * k[i];
        return r;
    };
    State k1 = derivative(s, d);
    State k2 = derivative(add(s, k1, dt / 2), d);
    State k3 = derivative(add(s, k2, dt / 2), d);
    State k4 = derivative(add(s, k3, dt), d);
    State r;
    for (size_t i = 0; i < r.size(); ++i)
        r[i] = s[i] + dt / 6 * (k1[i] + 2 * k2[i] + 2 * k3[i] + k4[i]);
    return r;
}

void Robot::apply_impulse(double j) {
    // Generalised impulse of a horizontal impulse at the centre of mass: its point moves by
    // l cos(theta) per radian of pitch and r/2 per radian of each wheel.
    double m[3][3], dm[3][3];
    dyn_.mass_matrix(y_[0], m, dm);
    double g[3] = {j * p_.com_height * std::cos(y_[0]), j * p_.wheel_radius / 2,
                   j * p_.wheel_radius / 2};
    double dq[3];
    solve3(m, g, dq);
    for (int i = 0; i < 3; ++i) y_[3 + i] += dq[i];
}

// ---- the robot on the board --------------------------------------------------------------

void Robot::read_inputs() {
    // Forward: IN1 = 0, IN2 = 1 on both motors.
    Pins& pins = b_.pins();
    for (int side = 0; side < 2; ++side) {
        const wiring::Motor& w = wiring::kMotors[side];
        bool in1 = pins.level(w.in1.pin), in2 = pins.level(w.in2.pin);
        double duty = std::clamp(b_.gpio(w.pwm.pin.port).pin_duty(w.pwm.pin.pin), 0.0, 1.0);
        MotorDrive& d = drive_[side];
        if (!in1 && !in2) {
            d = {MotorDrive::Coast, 0.0};
            command_[side] = 0;
        } else if (in1 && in2) {
            d = {MotorDrive::Drive, 0.0};  // both high: short brake
            command_[side] = 0;
        } else {
            double sign = in2 ? 1.0 : -1.0;
            d = {MotorDrive::Drive, sign * duty * p_.battery_v};
            command_[side] = sign * duty * p_.pwm_period;
        }
    }
}

void Robot::schedule_step(Ticks at) {
    step_event_ = b_.events().schedule_scoped(
        at, [this] { step(); }, Owner::World);
}

// One step: inputs sampled now, the state integrated to now + step. Edges of the encoders
// go out at the moments the counts change inside that step, so the pins lag the motion by
// nothing and the model's state is one step ahead of the board's time.
void Robot::step() {
    const Ticks now = b_.now();
    const double h = seconds(kStep);
    if (held_ && (release_pending_ || now >= release_at_)) {
        held_ = false;
        release_pending_ = false;
        released_at_ = now;
    }
    read_inputs();
    for (int w = 0; w < 2; ++w) dyn_.motor_torque(drive_[w], wheel_rate(w), &current_[w]);
    y_prev_ = y_;
    t_prev_ = now;
    if (!held_ && !fallen_) {
        while (!pushes_.empty() && pushes_.front().first <= now) {
            apply_impulse(pushes_.front().second);
            pushes_.erase(pushes_.begin());
        }
        y_prev_ = y_;
        y_ = dyn_.integrate(y_, drive_, h);
        for (double v : y_)
            if (!std::isfinite(v))
                throw SimFault(model_error("the robot's state is no longer finite"));
        const double limit = p_.ground_contact_deg * kDeg;
        if (std::fabs(y_[0]) >= limit) {
            // The body meets the floor and stays there; with it on the ground the wheels
            // stop too.
            y_[0] = std::copysign(limit, y_[0]);
            for (int i = 3; i < 6; ++i) y_[i] = 0;
            fallen_ = true;
        }
    } else {
        pushes_.erase(std::remove_if(pushes_.begin(), pushes_.end(),
                                     [now](const auto& p) { return p.first <= now; }),
                      pushes_.end());
    }
    t_ = now + kStep;
    const double k = p_.counts_per_rev / (2 * std::numbers::pi);
    for (int w = 0; w < 2; ++w) {
        double c0 = (y_prev_[1 + w] - y_prev_[0]) * k - count_base_[w];
        double c1 = (y_[1 + w] - y_[0]) * k - count_base_[w];
        emit_edges(w, c0, c1);
    }
    for (auto& l : step_listeners_) l(*this);
    schedule_step(t_);
}

void Robot::emit_edges(int side, double c0, double c1) {
    // More edges than fit into a step at the encoder's shortest spacing: the wheel would
    // turn faster than any parameter set of this robot allows. The model ends the run rather
    // than queue edges without bound.
    constexpr double kMaxEdges = static_cast<double>(kStep / kMinEdgeGap);
    const int64_t n0 = emitted_[side];
    if (!std::isfinite(c1) || std::fabs(std::floor(c1) - static_cast<double>(n0)) > kMaxEdges)
        throw SimFault(model_error("a wheel turned more than " +
                                   std::to_string(static_cast<int>(kMaxEdges)) +
                                   " encoder counts in one millisecond"));
    const int64_t target = static_cast<int64_t>(std::floor(c1));
    int64_t n = n0;
    if (target == n) return;
    const Ticks t0 = t_prev_;
    const int dir = target > n ? 1 : -1;
    std::deque<ScheduledEvent>& queued = edge_events_[side];
    while (n != target) {
        n += dir;
        // The moment the continuous count crosses into n (rising) or out of n + 1 (falling).
        double boundary = dir > 0 ? static_cast<double>(n) : static_cast<double>(n + 1);
        double frac = c1 != c0 ? (boundary - c0) / (c1 - c0) : 1.0;
        frac = std::clamp(frac, 0.0, 1.0);
        Ticks at = t0 + static_cast<Ticks>(std::llround(frac * static_cast<double>(kStep)));
        at = std::max({at, last_edge_[side] + kMinEdgeGap, b_.now() + 1});
        last_edge_[side] = at;
        queued.push_back(b_.events().schedule_scoped(
            at,
            [this, side, n] {
                // This event's handle, spent, is at the front (or one cancelled before it).
                auto& q = edge_events_[side];
                while (!q.empty() && !q.front().pending()) q.pop_front();
                set_phase(side, n);
            },
            Owner::World));
    }
    emitted_[side] = target;
}

// Puts the phases of count n on a wheel's encoder pins. Both timers count down when their
// wheel turns forward (kEncoderTimerDirection), so a forward count walks the up-counting
// phase order backwards.
void Robot::set_phase(int side, int64_t n) {
    count_[side] = n;
    const auto q = static_cast<size_t>(((kEncoderTimerDirection * n) % 4 + 4) % 4);
    for (int ch = 0; ch < 2; ++ch)
        b_.pins().drive(wiring::kEncoders[side].phase[ch], Source::World, Strength::Device,
                        kPhase[q][ch]);
}

RobotTruth Robot::truth(Ticks t) const {
    double f = 1.0;
    if (t_ > t_prev_) {
        f = static_cast<double>(std::clamp(t, t_prev_, t_) - t_prev_) /
            static_cast<double>(t_ - t_prev_);
    }
    State s;
    for (size_t i = 0; i < s.size(); ++i) s[i] = y_prev_[i] + f * (y_[i] - y_prev_[i]);
    const bool moving = !held_ && !fallen_;
    RobotDynamics::Accel a = moving ? dyn_.accelerations(s, drive_) : RobotDynamics::Accel{};

    const double r = p_.wheel_radius, hs = p_.sensor_height, g = p_.gravity;
    const double th = s[0], thd = s[3], thdd = a.q[0];
    const double st = std::sin(th), ct = std::cos(th);
    const double v = r * 0.5 * (s[4] + s[5]), vd = r * 0.5 * (a.q[1] + a.q[2]);
    const double yaw = r * (s[2] - s[1]) / p_.track_width;
    const double yawd = r * (s[5] - s[4]) / p_.track_width;

    RobotTruth out;
    out.pitch_deg = th / kDeg;
    out.yaw_deg = yaw / kDeg;
    // Body rates: pitch about the lateral axis; the yaw rate seen in the tilted frame.
    out.rate_dps[0] = -yawd * st / kDeg;
    out.rate_dps[1] = thd / kDeg;
    out.rate_dps[2] = yawd * ct / kDeg;
    // Sensor point acceleration along the heading, sideways and up; minus gravity.
    const double ah = vd + hs * (ct * thdd - st * thd * thd);
    const double alat = v * yawd;  // centripetal, of the axle midpoint
    const double az = -hs * (st * thdd + ct * thd * thd);
    out.specific_force[0] = ah * ct - (az + g) * st;
    out.specific_force[1] = alat;
    out.specific_force[2] = ah * st + (az + g) * ct;
    // Orientation: yaw about world z, then pitch about the body's y (left) axis.
    const double cy = std::cos(yaw / 2), sy = std::sin(yaw / 2);
    const double cp = std::cos(th / 2), sp = std::sin(th / 2);
    out.quat[0] = cy * cp;
    out.quat[1] = -sy * sp;
    out.quat[2] = cy * sp;
    out.quat[3] = sy * cp;
    return out;
}

}  // namespace vardo::sim
