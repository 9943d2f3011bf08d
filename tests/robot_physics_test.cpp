// The robot on its own, without the firmware: falls, motor and encoder wiring through the
// peripheral models, battery divider, pushes.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "sim/mcu/board.h"
#include "sim/mcu/peripherals.h"
#include "sim/robot/robot.h"

namespace vardo::sim {
namespace {

constexpr uint32_t kRcc = 0x40021000, kApb2enr = kRcc + 0x18, kApb1enr = kRcc + 0x1C;
constexpr uint32_t kGpioA = 0x40010800, kGpioB = 0x40010C00;
constexpr uint32_t kCrl = 0x00, kCrh = 0x04, kOdr = 0x0C;
constexpr uint32_t kTim2 = 0x40000000, kTim3 = 0x40000400, kTim4 = 0x40000800;
constexpr uint32_t kCr1 = 0x00, kSmcr = 0x08, kCcmr1 = 0x18, kCcmr2 = 0x1C, kCcer = 0x20,
                   kCnt = 0x24, kArr = 0x2C, kCcr3 = 0x3C, kCcr4 = 0x40;
constexpr uint32_t kAdc = 0x40012400, kAdcSr = kAdc + 0x00, kAdcCr2 = kAdc + 0x08,
                   kAdcSqr3 = kAdc + 0x34, kAdcDr = kAdc + 0x4C;

// Sets up the board the way the firmware's drivers leave it: direction lines as outputs,
// TIM3 PWM on PB0/PB1 with a 7200-count period, both encoder timers in encoder mode 3.
struct Wired {
    Board b;
    Robot r{b};

    Wired() {
        b.write(kApb2enr, (1u << 2) | (1u << 3), 4);              // ports A, B
        b.write(kApb1enr, (1u << 0) | (1u << 1) | (1u << 2), 4);  // TIM2, TIM3, TIM4
        b.write(kGpioB + kCrh, 0x22224444, 4);                    // PB12..15 outputs
        b.write(kGpioB + kCrl, 0x444444BB, 4);                    // PB0/PB1 PWM; PB6/PB7 inputs
        b.write(kTim3 + kArr, 7199, 4);
        b.write(kTim3 + kCcmr2, (6u << 12) | (1u << 11) | (6u << 4) | (1u << 3), 4);
        b.write(kTim3 + kCcer, (1u << 12) | (1u << 8), 4);
        b.write(kTim3 + kCr1, 0x81, 4);
        for (uint32_t t : {kTim2, kTim4}) {
            b.write(t + kArr, 0xFFFF, 4);
            b.write(t + kCcmr1, 0x0101, 4);
            b.write(t + kSmcr, 3, 4);
            b.write(t + kCr1, 1, 4);
        }
    }
    // Direction lines PB12 (AIN2), PB13 (AIN1), PB14 (BIN1), PB15 (BIN2) and both duties.
    void command(int ain1, int ain2, int bin1, int bin2, uint32_t pwma, uint32_t pwmb) {
        uint32_t odr = (ain2 << 12) | (ain1 << 13) | (bin1 << 14) | (bin2 << 15);
        b.write(kGpioB + kOdr, odr, 4);
        b.write(kTim3 + kCcr4, pwma, 4);
        b.write(kTim3 + kCcr3, pwmb, 4);
    }
    int16_t encoder_timer(int side) {
        return static_cast<int16_t>(b.read((side == 0 ? kTim4 : kTim2) + kCnt, 4));
    }
    void run_for(Ticks t) { b.run_until(b.now() + t); }
};

TEST(RobotPhysics, UnpoweredRobotFallsTheWayItLeansAndRestsOnTheGround) {
    struct Case {
        double tilt;
        double rest;
    };
    for (Case c : {Case{5, 80}, Case{-5, -80}, Case{0.2, 80}, Case{30, 80}}) {
        SCOPED_TRACE(c.tilt);
        Board b;
        Robot r(b);
        r.hold(c.tilt);
        r.release();
        Ticks fell_at = kNever;
        double last = c.tilt;
        bool monotonic = true;
        r.on_step([&](const Robot& x) {
            if (x.fallen() && fell_at == kNever) fell_at = x.time();
            if (std::fabs(x.pitch_deg()) + 1e-9 < std::fabs(last)) monotonic = false;
            last = x.pitch_deg();
        });
        b.run_until(ms(4000));
        ASSERT_TRUE(r.fallen());
        EXPECT_TRUE(monotonic);
        EXPECT_DOUBLE_EQ(r.pitch_deg(), c.rest);
        // An inverted pendulum of this size takes a fraction of a second from a few degrees
        // (and a few seconds from a fraction of one).
        EXPECT_GT(seconds(fell_at), 0.15);
        EXPECT_LT(seconds(fell_at), 3.0);
        // It lies still: nothing moves and no encoder edge follows.
        const int64_t left = r.encoder_count(0), right = r.encoder_count(1);
        b.run_until(ms(5000));
        EXPECT_DOUBLE_EQ(r.pitch_deg(), c.rest);
        EXPECT_EQ(r.speed(), 0.0);
        EXPECT_EQ(r.encoder_count(0), left);
        EXPECT_EQ(r.encoder_count(1), right);
    }
}

TEST(RobotPhysics, WithoutFrictionOrCurrentTheMotionKeepsItsEnergy) {
    Board b;
    RobotParams p;
    p.coulomb_friction = 0;
    p.viscous_friction = 0;
    Robot r(b, p);
    const MotorDrive coast[2] = {};
    // Leaning, pitching, rolling and turning at once, so every term of the dynamics acts.
    Robot::State s{0.3, 1.0, -2.0, 0.8, 4.0, -6.0, 0, 0};
    const double e0 = r.energy(s);
    double worst = 0;
    for (int i = 0; i < 400 && std::fabs(s[0]) < 1.3; ++i) {
        s = r.integrate(s, coast, 0.001);
        worst = std::max(worst, std::fabs(r.energy(s) - e0));
    }
    EXPECT_GT(std::fabs(s[0] - 0.3), 0.2);  // it really moved
    EXPECT_LT(worst, 1e-7 * e0);
}

TEST(RobotPhysics, OnMasslessFreeWheelsTheBodyFallsAboutItsStillCentreOfMass) {
    // No horizontal force reaches the body, so its centre of mass only drops, and a small
    // tilt grows as cosh(t * sqrt(M g l / J)) with J the body's own pitch inertia.
    Board b;
    RobotParams p;
    p.wheel_mass = p.wheel_inertia = p.rotor_inertia = 0;
    p.coulomb_friction = p.viscous_friction = 0;
    Robot r(b, p);
    const MotorDrive coast[2] = {};
    Robot::State s{0.001, 0, 0, 0, 0, 0, 0, 0};
    const double x0 = p.com_height * std::sin(s[0]);
    for (int i = 0; i < 200; ++i) s = r.integrate(s, coast, 0.001);
    const double lambda = std::sqrt(p.body_mass * p.gravity * p.com_height / p.body_pitch_inertia);
    EXPECT_NEAR(s[0], 0.001 * std::cosh(lambda * 0.2), 0.001 * 0.005);
    const double x = p.wheel_radius * (s[1] + s[2]) / 2 + p.com_height * std::sin(s[0]);
    EXPECT_NEAR(x, x0, 1e-9);
}

TEST(RobotPhysics, EachMotorDrivesItsWheelAsWired) {
    struct Case {
        const char* what;
        int ain1, ain2, bin1, bin2;
        int left, right;  // expected sign of each wheel's turn relative to the body
    };
    const Case cases[] = {
        {"left forward", 0, 1, 0, 0, +1, 0},  {"left back", 1, 0, 0, 0, -1, 0},
        {"right forward", 0, 0, 0, 1, 0, +1}, {"right back", 0, 0, 1, 0, 0, -1},
        {"both forward", 0, 1, 0, 1, +1, +1}, {"both coasting", 0, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Wired w;
        w.r.release();
        w.command(c.ain1, c.ain2, c.bin1, c.bin2, 3600, 3600);
        w.run_for(ms(40));
        const int expect[2] = {c.left, c.right};
        for (int side = 0; side < 2; ++side) {
            SCOPED_TRACE(side);
            double rel = w.r.wheel_angle(side) - w.r.pitch_deg() * std::numbers::pi / 180;
            if (expect[side] == 0) {
                EXPECT_EQ(w.r.command(side), 0.0);
                EXPECT_EQ(w.r.current(side), 0.0);  // coasting: no current
            } else {
                EXPECT_DOUBLE_EQ(w.r.command(side), expect[side] * 3600.0);
                EXPECT_GT(expect[side] * rel, 0.05);
                EXPECT_GT(expect[side] * w.r.current(side), 0.1);
            }
        }
        // The stator's reaction tips the body against a wheel driven forward alone.
        if (c.left + c.right > 0) {
            EXPECT_LT(w.r.pitch_deg(), -0.5);
        }
    }
}

TEST(RobotPhysics, EncoderTimersCountDownWhenTheirWheelTurnsForward) {
    struct Case {
        const char* what;
        int ain1, ain2, bin1, bin2;
        int sign[2];  // expected sign of each timer's count
    };
    const Case cases[] = {
        {"both forward", 0, 1, 0, 1, {-1, -1}},
        {"both back", 1, 0, 1, 0, {+1, +1}},
        {"left forward, right back", 0, 1, 1, 0, {-1, +1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Wired w;
        w.r.release();
        w.command(c.ain1, c.ain2, c.bin1, c.bin2, 6900, 6900);
        w.run_for(ms(150));
        for (int side = 0; side < 2; ++side) {
            SCOPED_TRACE(side);
            const int16_t cnt = w.encoder_timer(side);
            EXPECT_EQ(cnt, -w.r.encoder_count(side));  // every edge counted, none twice
            EXPECT_GT(c.sign[side] * cnt, 100);
            // The count is the floor of the relative angle; the pins trail the model's
            // state by at most one step of motion.
            const double k = 1560 / (2 * std::numbers::pi);
            const double rel =
                (w.r.wheel_angle(side) - w.r.pitch_deg() * std::numbers::pi / 180) * k;
            EXPECT_NEAR(w.r.encoder_count(side), rel,
                        std::fabs(w.r.wheel_rate(side)) * k * 1e-3 + 1);
        }
    }
}

TEST(RobotPhysics, BatteryVoltageReachesTheAdcThroughTheDivider) {
    for (double volts : {12.0, 12.6, 9.0, 0.0}) {
        SCOPED_TRACE(volts);
        Board b;
        RobotParams p;
        p.battery_v = volts;
        Robot r(b, p);
        b.write(kApb2enr, (1u << 2) | (1u << 9), 4);
        b.write(0x40010800, 0x44404444, 4);  // GPIOA_CRL: PA4 analogue input
        b.write(kAdcCr2, 1, 4);              // ADC on
        b.write(kAdcSqr3, 4, 4);
        b.write(kAdcCr2, 1 | (7u << 17) | (1u << 20), 4);
        b.write(kAdcCr2, 1 | (7u << 17) | (1u << 20) | (1u << 22), 4);  // start
        b.run_until(b.now() + us(100));
        ASSERT_TRUE(b.read(kAdcSr, 4) & 2);
        const double expect = volts * 1.5 / 11.5 / 3.3 * 4096;
        EXPECT_NEAR(static_cast<double>(b.read(kAdcDr, 4)), expect, 1.0);
    }
}

TEST(RobotPhysics, PushAtTheCentreOfMassMovesTheRobotItsWay) {
    for (double ns : {0.3, -0.3}) {
        SCOPED_TRACE(ns);
        Board b;
        Robot r(b);
        r.hold(0);
        r.release();
        r.push(ms(10), ns);
        b.run_until(ms(9));
        EXPECT_EQ(r.speed(), 0.0);
        b.run_until(ms(12));
        EXPECT_GT(ns * r.speed(), 0.01);
        // The wheels, with the geared rotors behind them, lag under the body: it leans into
        // the push.
        EXPECT_GT(ns * r.pitch_rate_dps(), 0.0);
    }
}

TEST(RobotPhysics, HeldRobotIgnoresPushesAndAFallenOneCanBeSetUpright) {
    Board b;
    Robot r(b);
    r.hold(3);
    r.push(ms(5), 1.0);
    b.run_until(ms(50));
    EXPECT_DOUBLE_EQ(r.pitch_deg(), 3);
    EXPECT_EQ(r.speed(), 0.0);
    r.release();
    b.run_until(ms(3000));
    ASSERT_TRUE(r.fallen());
    r.set_upright(-2);
    EXPECT_FALSE(r.fallen());
    b.run_until(ms(3010));
    EXPECT_LT(r.pitch_deg(), -2);  // free again, falling backwards this time
}

}  // namespace
}  // namespace vardo::sim
