// The read-out with every axis in play: pitch and roll of rotations about several axes at
// once (where the cross terms of the angle formulas count), and the moving average with a
// different signal in every channel.
#include <array>
#include <cmath>
#include <numbers>
#include <string>

#include "tests/fixture.h"

#include "BALANCE/MPU6050/mpu6050.h"

namespace vardo::test {
namespace {

// ---- rotations, worked out without the read-out's formulas --------------------------------

using Vec = std::array<double, 3>;
using Mat = std::array<Vec, 3>;  // row-major
struct Quat {
    double w, x, y, z;
};

Quat mul(const Quat& a, const Quat& b) {
    return {a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z,
            a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y,
            a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x,
            a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w};
}

// The rotation's matrix: column j is where q carries the j-th unit vector (q v q*).
Mat matrix_of(const Quat& q) {
    Mat m{};
    const Quat conj{q.w, -q.x, -q.y, -q.z};
    for (int j = 0; j < 3; ++j) {
        Quat v{0, j == 0 ? 1.0 : 0.0, j == 1 ? 1.0 : 0.0, j == 2 ? 1.0 : 0.0};
        const Quat r = mul(mul(q, v), conj);
        m[0][j] = r.x;
        m[1][j] = r.y;
        m[2][j] = r.z;
    }
    return m;
}

Mat matmul(const Mat& a, const Mat& b) {
    Mat m{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k) m[i][j] += a[i][k] * b[k][j];
    return m;
}

Mat rot_x(double a) {
    return {{{1, 0, 0}, {0, std::cos(a), -std::sin(a)}, {0, std::sin(a), std::cos(a)}}};
}
Mat rot_y(double a) {
    return {{{std::cos(a), 0, std::sin(a)}, {0, 1, 0}, {-std::sin(a), 0, std::cos(a)}}};
}
Mat rot_z(double a) {
    return {{{std::cos(a), -std::sin(a), 0}, {std::sin(a), std::cos(a), 0}, {0, 0, 1}}};
}

// Pitch and roll of a z-y-x (yaw, pitch, roll) rotation matrix R = Rz Ry Rx, read off its
// bottom row: R20 = -sin(pitch), R21 = cos(pitch) sin(roll), R22 = cos(pitch) cos(roll).
// In the read-out's degrees (57.3 per radian).
double pitch_of(const Mat& r) {
    return std::asin(-r[2][0]) * 57.3;
}
double roll_of(const Mat& r) {
    return std::atan2(r[2][1], r[2][2]) * 57.3;
}

constexpr double kRad = std::numbers::pi / 180;

class AttitudeAxesTest : public FirmwareTest {
  protected:
    void SetUp() override { boot(); }
    void put(const Quat& q) {
        DmpPacket p;
        const double k = 1073741824.0;
        p.quat[0] = static_cast<int32_t>(std::llround(q.w * k));
        p.quat[1] = static_cast<int32_t>(std::llround(q.x * k));
        p.quat[2] = static_cast<int32_t>(std::llround(q.y * k));
        p.quat[3] = static_cast<int32_t>(std::llround(q.z * k));
        for (uint8_t byte : p.bytes()) sensor.regs().fifo_push(byte);
    }
};

// Yaw, then pitch, then roll: the quaternion is the product of the three single-axis ones,
// its matrix must be Rz Ry Rx, and the read-out must give back the pitch and roll put in.
TEST_F(AttitudeAxesTest, PitchAndRollOfCombinedRotations) {
    struct Case {
        const char* name;
        double yaw, pitch, roll;  // degrees
    };
    const Case cases[] = {
        {"yaw then pitch", 40, 25, 0},
        {"yaw then roll", -35, 0, 50},
        {"pitch then roll", 0, 20, -30},
        {"yaw, pitch and roll", 70, -40, 15},
        {"rolled past 90 degrees", -110, 35, 120},
        {"rolled past -90 degrees, pitched down", 15, -60, -150},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const double h = 0.5 * kRad;
        const Quat qz{std::cos(c.yaw * h), 0, 0, std::sin(c.yaw * h)};
        const Quat qy{std::cos(c.pitch * h), 0, std::sin(c.pitch * h), 0};
        const Quat qx{std::cos(c.roll * h), std::sin(c.roll * h), 0, 0};
        const Quat q = mul(mul(qz, qy), qx);
        const Mat want =
            matmul(matmul(rot_z(c.yaw * kRad), rot_y(c.pitch * kRad)), rot_x(c.roll * kRad));
        const Mat got = matrix_of(q);
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) ASSERT_NEAR(got[i][j], want[i][j], 1e-12) << i << j;
        ASSERT_NEAR(pitch_of(want), c.pitch * kRad * 57.3, 1e-9);
        ASSERT_NEAR(roll_of(want), c.roll * kRad * 57.3, 1e-9);

        put(q);
        Read_DMP();
        ASSERT_EQ(sensors, 0x178);
        EXPECT_NEAR(Pitch, c.pitch * kRad * 57.3, 2e-4);
        EXPECT_NEAR(Roll, c.roll * kRad * 57.3, 2e-4);
    }
}

// Quaternions with all four parts non-zero and no particular Euler angles in mind: the
// expected pitch and roll come from where the quaternion carries the unit vectors.
TEST_F(AttitudeAxesTest, PitchAndRollOfArbitraryQuaternions) {
    const Quat raw[] = {
        {0.8, 0.3, -0.4, 0.2},
        {0.5, -0.5, 0.5, 0.5},
        {-0.3, 0.6, 0.2, -0.7},
        {0.9, -0.1, 0.25, -0.3},
    };
    for (const Quat& r : raw) {
        const double n = std::sqrt(r.w * r.w + r.x * r.x + r.y * r.y + r.z * r.z);
        const Quat q{r.w / n, r.x / n, r.y / n, r.z / n};
        SCOPED_TRACE(std::to_string(q.w) + " " + std::to_string(q.x) + " " + std::to_string(q.y) +
                     " " + std::to_string(q.z));
        const Mat m = matrix_of(q);
        put(q);
        Read_DMP();
        ASSERT_EQ(sensors, 0x178);
        EXPECT_NEAR(Pitch, pitch_of(m), 2e-4);
        EXPECT_NEAR(Roll, roll_of(m), 2e-4);
    }
}

// ---- the moving average --------------------------------------------------------------------

// Each channel its own signal (one of them large enough that ten of them overflow 16 bits),
// checked window and average after every call against the last ten samples, oldest first,
// the empty slots counting as zeros.
TEST_F(FirmwareTest, MovingAverageKeepsEveryChannelApart) {
    auto signal = [](int ch, int k) -> int16_t {
        switch (ch) {
            case 0:
                return static_cast<int16_t>(100 + 3 * k);  // ax
            case 1:
                return static_cast<int16_t>(-250 - 7 * k);  // ay
            case 2:
                return static_cast<int16_t>(30000 + k);  // az: sums beyond 16 bits
            case 3:
                return static_cast<int16_t>(k % 2 ? 41 : -59);  // gx
            case 4:
                return static_cast<int16_t>(-32768 + 11 * k);  // gy: sums below 16 bits
            default:
                return static_cast<int16_t>(k * k - 5);  // gz
        }
    };
    for (int k = 0; k < 14; ++k) {
        SCOPED_TRACE(k);
        MPU6050_newValues(signal(0, k), signal(1, k), signal(2, k), signal(3, k), signal(4, k),
                          signal(5, k));
        for (int ch = 0; ch < 6; ++ch) {
            long sum = 0;
            for (int col = 0; col < 10; ++col) {
                const int sample = k - 9 + col;
                const int16_t want = sample >= 0 ? signal(ch, sample) : 0;
                sum += want;
                EXPECT_EQ(MPU6050_FIFO[ch][col], want) << "channel " << ch << " slot " << col;
            }
            const long avg = sum / 10;  // toward zero
            EXPECT_EQ(MPU6050_FIFO[ch][10], static_cast<int16_t>(avg)) << "channel " << ch;
        }
    }
}

}  // namespace
}  // namespace vardo::test
