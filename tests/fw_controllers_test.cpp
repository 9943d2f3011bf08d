// The balance loop's controllers and motor command, called directly.
#include <climits>
#include <cstdlib>
#include <limits>
#include <vector>

#include "tests/fixture.h"

namespace vardo::test {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

using ControllerTest = FirmwareTest;

// The derivative is the change since the previous call, so the sequence matters.
TEST_F(ControllerTest, BalanceFollowsTheAngleAndItsChange) {
    const std::vector<std::pair<float, int>> steps = {
        {1.0f, 5220}, {1.0f, 220}, {0.5f, -2390}, {-3.25f, -19465}, {0.0f, 16250}};
    for (const auto& [angle, expected] : steps) {
        EXPECT_EQ(balance(angle, 12345.0f), expected) << "angle " << angle;
    }
}

// One filter for both wheels; each call's derivative is taken against the previous call.
// The filter steps are double precision: (-20, -12) tells them from single precision.
TEST_F(ControllerTest, PositionFiltersTheWheelCounts) {
    const std::vector<std::vector<std::pair<int, int>>> sequences = {
        {{10, 2020}, {10, 1635}, {10, 1328}, {-5, -1946}, {0, -557}},
        {{-20, -4040}, {-12, -1655}},
    };
    for (const auto& steps : sequences) {
        sim::reset_firmware_variables();
        for (const auto& [count, expected] : steps) {
            EXPECT_EQ(Position(count), expected) << "count " << count;
        }
    }
}

// A steady count c drives the filter to c, give or take the float rounding of its two
// steps (it can stop one ulp short of c), so the output settles within one count of 10 c.
TEST_F(ControllerTest, PositionSettlesNearTenTimesASteadyCount) {
    for (int c : {0, 10, -5, 1, 37, 1000, -32768, 32767}) {
        sim::reset_firmware_variables();
        for (int i = 0; i < 300; ++i) Position(c);
        const int settled = Position(c);
        EXPECT_EQ(Position(c), settled) << "count " << c << ": no derivative left";
        EXPECT_LE(std::abs(settled - 10 * c), 1) << "count " << c;
    }
}

// NaN converts to 0 and values beyond the int range saturate, as on the chip.
TEST_F(ControllerTest, ConversionsOfNaNAndOutOfRangeValues) {
    struct Case {
        const char* what;
        int (*call)();
        int expected;
    };
    const std::vector<Case> cases = {
        {"balance(NaN)", [] { return balance(kNaN, 0); }, 0},
        {"balance(1e30)", [] { return balance(1e30f, 0); }, INT_MAX},
        {"balance(-inf)", [] { return balance(-kInf, 0); }, INT_MIN},
        {"Position(INT_MAX)", [] { return Position(INT_MAX); }, INT_MAX},
        {"Position(INT_MIN)", [] { return Position(INT_MIN); }, INT_MIN},
    };
    for (const auto& c : cases) {
        sim::reset_firmware_variables();
        EXPECT_EQ(c.call(), c.expected) << c.what;
    }
}

// A NaN angle leaves a NaN memory behind for one call only.
TEST_F(ControllerTest, BalanceRecoversOneCallAfterANaNAngle) {
    EXPECT_EQ(balance(kNaN, 0), 0);
    EXPECT_EQ(balance(1.0f, 0), 0);  // 1.0 - NaN is NaN again
    EXPECT_EQ(balance(1.0f, 0), 220);
}

TEST_F(ControllerTest, LimitClampsEachCommandOnItsOwn) {
    struct Case {
        int moto1, moto2, limited1, limited2;
    };
    const std::vector<Case> cases = {
        {6900, -6900, 6900, -6900},
        {6901, 0, 6900, 0},
        {0, -7000, 0, -6900},
        {-7000, 7000, -6900, 6900},
        {INT_MIN, INT_MAX, -6900, 6900},
        {-6899, 6899, -6899, 6899},
    };
    for (const auto& c : cases) {
        Moto1 = c.moto1;
        Moto2 = c.moto2;
        limit_Pwm();
        EXPECT_EQ(Moto1, c.limited1) << c.moto1 << ", " << c.moto2;
        EXPECT_EQ(Moto2, c.limited2) << c.moto1 << ", " << c.moto2;
    }
}

// Motor outputs configured as at start-up; direction lines and compare values per command.
class MotorCommandTest : public FirmwareTest {
  protected:
    void SetUp() override { Kestrel_PWM_Init(7199, 0); }
    std::vector<uint32_t> lines() { return motor_lines(); }
};

TEST_F(MotorCommandTest, SetPwmGivesDirectionAndMagnitude) {
    struct Case {
        int moto1, moto2;
        std::vector<uint32_t> lines;  // AIN1, AIN2, BIN1, BIN2
        uint32_t pwma, pwmb;
    };
    const std::vector<Case> cases = {
        {0, 0, {1, 0, 1, 0}, 0, 0},
        {-3000, 3000, {1, 0, 0, 1}, 3000, 3000},
        {3000, -3000, {0, 1, 1, 0}, 3000, 3000},
        {6900, 1, {0, 1, 0, 1}, 6900, 1},
        {-1, -6900, {1, 0, 1, 0}, 1, 6900},
    };
    for (const auto& c : cases) {
        Set_Pwm(c.moto1, c.moto2);
        EXPECT_EQ(lines(), c.lines) << c.moto1 << ", " << c.moto2;
        EXPECT_EQ(reg(kTim3Ccr4), c.pwma) << c.moto1 << ", " << c.moto2;
        EXPECT_EQ(reg(kTim3Ccr3), c.pwmb) << c.moto1 << ", " << c.moto2;
    }
}

// Beyond +-40 degrees (strictly) all four lines go low and nothing else changes.
TEST_F(MotorCommandTest, CloseCutsTheMotorsOnlyBeyondFortyDegrees) {
    struct Case {
        float angle;
        u8 fallen;
    };
    const std::vector<Case> cases = {
        {40.0f, 0},  {-40.0f, 0},  {0.0f, 0}, {kNaN, 0},
        {40.01f, 1}, {-40.01f, 1}, {kInf, 1}, {-kInf, 1},
    };
    for (const auto& c : cases) {
        set_reg(kGpioB + 0x0C, 0xF000);
        set_reg(kTim3Ccr4, 1234);
        set_reg(kTim3Ccr3, 4321);
        Moto1 = 11;
        Moto2 = 22;
        EXPECT_EQ(close(c.angle), c.fallen) << c.angle;
        const std::vector<uint32_t> expected =
            c.fallen ? std::vector<uint32_t>{0, 0, 0, 0} : std::vector<uint32_t>{1, 1, 1, 1};
        EXPECT_EQ(lines(), expected) << c.angle;
        EXPECT_EQ(reg(kTim3Ccr4), 1234u) << c.angle;
        EXPECT_EQ(reg(kTim3Ccr3), 4321u) << c.angle;
        EXPECT_EQ(Moto1, 11);
        EXPECT_EQ(Moto2, 22);
    }
}

}  // namespace
}  // namespace vardo::test
