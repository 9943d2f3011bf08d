// The motion processor model (see dmp.h). What it assumes where the maker publishes nothing:
//   - one sample every 5 ms (200 Hz, the rate its program runs at), the packet written at the
//     sample it is built from: the fusion adds no delay beyond the sensor core's filters;
//   - the fusion: the gyro's error integrated, the tilt pulled towards the accelerometer at
//     FusionModel::accel_gain while it reads between 0.7 and 1.3 g;
//   - per seed a residual rate error and a static tilt offset, and noise on every quaternion
//     (FusionModel);
//   - the gyro calibration: five still seconds in a row (each within ~2 dps) give the offset;
//   - the gesture detectors' rules (tap, orientation, pedometer) as written below.
#include "sim/mpu6050/dmp.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <cstdio>
#include <map>
#include <random>

namespace vardo::sim::mpu {

namespace {

constexpr uint64_t kCoreHz = 72'000'000;
// At the 200 Hz given above this is 360,000 core ticks, or 5 ms. The division is an integer one,
// so a rate that does not divide 72,000,000 would make the tick period and kDt disagree slightly.
constexpr uint64_t kSamplePeriod = kCoreHz / Dmp::kSampleHz;
constexpr double kDt = 1.0 / Dmp::kSampleHz;
constexpr double kPi = std::numbers::pi;
constexpr double kDegToRad = kPi / 180.0;

// The ranges the program works at.
constexpr double kGyroLsbPerDps = 16.4;         // +-2000 dps
constexpr double kAccelLsbPerG = 16384.0;       // +-2 g
// decode() divides the integer read from D_0_104 by this, so a key holding exactly this value
// gives gyro_scale 1.0 and one holding half of it makes the fusion see half the real rate.
constexpr double kGyroSf = 46850825.0;          // gyro integration scale of the program
constexpr double kAccelBiasPerCount = 32768.0;  // D_ACCEL_BIAS units per accel count

constexpr uint16_t kImageSize = 3062;
constexpr uint16_t kProgramStart = 0x0400;

// Memory keys.
constexpr uint16_t D_0_104 = 104;
constexpr uint16_t D_1_36 = 292;
constexpr uint16_t D_1_40 = 296;
constexpr uint16_t D_1_44 = 300;
constexpr uint16_t D_1_72 = 328;
constexpr uint16_t D_1_79 = 335;
constexpr uint16_t DMP_TAP_THX = 468;
constexpr uint16_t DMP_TAP_THY = 472;
constexpr uint16_t D_1_218 = 474;
constexpr uint16_t DMP_TAP_THZ = 476;
constexpr uint16_t DMP_TAPW_MIN = 478;
constexpr uint16_t D_0_22 = 534;
constexpr uint16_t D_ACCEL_BIAS = 660;
constexpr uint16_t D_PEDSTD_STEPCTR = 864;
constexpr uint16_t D_PEDSTD_TIMECTR = 964;
constexpr uint16_t D_EXT_GYRO_BIAS_X = 976;
constexpr uint16_t FCFG_1 = 1062;
constexpr uint16_t FCFG_2 = 1066;
constexpr uint16_t FCFG_7 = 1073;
constexpr uint16_t FCFG_3 = 1088;
constexpr uint16_t CFG_MOTION_BIAS = 1208;
constexpr uint16_t CFG_ANDROID_ORIENT_INT = 1853;
constexpr uint16_t CFG_20 = 2224;
constexpr uint16_t CFG_FIFO_ON_EVENT = 2690;
constexpr uint16_t CFG_LP_QUAT = 2712;
constexpr uint16_t CFG_8 = 2718;
constexpr uint16_t CFG_GYRO_RAW_DATA = 2722;
constexpr uint16_t CFG_15 = 2727;
constexpr uint16_t CFG_27 = 2742;

using Bytes = std::vector<uint8_t>;

// The program's patterns: index 0 = on (or the first mode), 1 = off (or the second).
const Bytes kLpQuatOn{0xC0, 0xC2, 0xC4, 0xC6}, kLpQuatOff{0x8B, 0x8B, 0x8B, 0x8B};
const Bytes k6xQuatOn{0x20, 0x28, 0x30, 0x38}, k6xQuatOff{0xA3, 0xA3, 0xA3, 0xA3};
const Bytes kGyroCalOn{0xB8, 0xAA, 0xB3, 0x8D, 0xB4, 0x98, 0x0D, 0x35, 0x5D};
const Bytes kGyroCalOff{0xB8, 0xAA, 0xAA, 0xAA, 0xB0, 0x88, 0xC3, 0xC5, 0xC7};
const Bytes kCalGyro{0xB2, 0x8B, 0xB6, 0x9B}, kRawGyro{0xB0, 0x80, 0xB4, 0x90};
const Bytes kContinuous{0xD8, 0xB1, 0xB9, 0xF3, 0x8B, 0xA3, 0x91, 0xB6, 0x09, 0xB4, 0xD9};
const Bytes kGesture{0xDA, 0xB1, 0xB9, 0xF3, 0x8B, 0xA3, 0x91, 0xB6, 0xDA, 0xB4, 0xDA};
const Bytes kAccelOut{0xC0, 0xC8, 0xC2}, kGyroOut{0xC4, 0xCC, 0xC6}, kNoOut{0xA3, 0xA3, 0xA3};

// The position in these tables is the chip axis: mapping() looks a byte up here and uses the index
// it finds. The order must therefore stay chip x, y, z.
constexpr uint8_t kGyroAxes[3] = {0x4C, 0xCD, 0x6C};
constexpr uint8_t kAccelAxes[3] = {0x0C, 0xC9, 0x2C};
// Positive forms of the sign bytes, one per body axis. Bit 0 is clear in each of them because
// mapping() masks that bit off before comparing and reads it as the minus sign: 0x56 keeps the
// second axis, 0x57 negates it.
constexpr uint8_t kGyroSign[3] = {0x36, 0x56, 0x76};
constexpr uint8_t kAccelSign[3] = {0x26, 0x46, 0x66};

constexpr uint8_t kIntSrcTap = 0x01;
constexpr uint8_t kIntSrcOrient = 0x08;

using Vec = std::array<double, 3>;
using Quat = std::array<double, 4>;  // w, x, y, z
using Mat = std::array<std::array<double, 3>, 3>;

Vec cross(const Vec& a, const Vec& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
double dot(const Vec& a, const Vec& b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}
double norm(const Vec& a) {
    return std::sqrt(dot(a, a));
}

// Hamilton product. As rotations, b acts first and then a, so emit()'s qmul(truth, qexp(e))
// applies the error in body axes.
Quat qmul(const Quat& a, const Quat& b) {
    return {a[0] * b[0] - a[1] * b[1] - a[2] * b[2] - a[3] * b[3],
            a[0] * b[1] + a[1] * b[0] + a[2] * b[3] - a[3] * b[2],
            a[0] * b[2] - a[1] * b[3] + a[2] * b[0] + a[3] * b[1],
            a[0] * b[3] + a[1] * b[2] - a[2] * b[1] + a[3] * b[0]};
}

// The rotation of angle |v| about v.
Quat qexp(const Vec& v) {
    double a = norm(v);
    // Near zero the quotient below would become 0/0. The limit of sin(a/2)/a is 1/2, which is what
    // this branch uses.
    if (a < 1e-12) return {1, v[0] / 2, v[1] / 2, v[2] / 2};
    double s = std::sin(a / 2) / a;
    return {std::cos(a / 2), v[0] * s, v[1] * s, v[2] * s};
}

// Expects a unit quaternion; both callers pass a normalised one. The columns are the body axes in
// the world, so row 2 is the world's z axis seen from the body, which fuse() relies on.
Mat to_matrix(const Quat& q) {
    double w = q[0], x = q[1], y = q[2], z = q[3];
    return {{{1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)},
             {2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)},
             {2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)}}};
}

// Expects a proper rotation matrix. Each branch divides by the largest component available, so the
// square root stays well away from zero. The identity has trace 3, hence s = 4 and w = 1; a half
// turn about x has trace -1, takes the second branch with s = 4 and gives x = 1.
Quat to_quat(const Mat& m) {
    double tr = m[0][0] + m[1][1] + m[2][2];
    Quat q;
    if (tr > 0) {
        double s = std::sqrt(tr + 1.0) * 2;
        q = {s / 4, (m[2][1] - m[1][2]) / s, (m[0][2] - m[2][0]) / s, (m[1][0] - m[0][1]) / s};
    } else if (m[0][0] > m[1][1] && m[0][0] > m[2][2]) {
        double s = std::sqrt(1.0 + m[0][0] - m[1][1] - m[2][2]) * 2;
        q = {(m[2][1] - m[1][2]) / s, s / 4, (m[0][1] + m[1][0]) / s, (m[0][2] + m[2][0]) / s};
    } else if (m[1][1] > m[2][2]) {
        double s = std::sqrt(1.0 + m[1][1] - m[0][0] - m[2][2]) * 2;
        q = {(m[0][2] - m[2][0]) / s, (m[0][1] + m[1][0]) / s, s / 4, (m[1][2] + m[2][1]) / s};
    } else {
        double s = std::sqrt(1.0 + m[2][2] - m[0][0] - m[1][1]) * 2;
        q = {(m[1][0] - m[0][1]) / s, (m[0][2] + m[2][0]) / s, (m[1][2] + m[2][1]) / s, s / 4};
    }
    double n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    for (auto& c : q) c /= n;
    return q;
}

// Body axis r = sign[r] * chip axis axis[r].
struct Mapping {
    int axis[3] = {0, 1, 2};
    int sign[3] = {1, 1, 1};

    template <typename T>
    Vec apply(const T* chip) const {
        // With axis {1, 0, 2} and sign {1, -1, 1}, chip values (10, 20, 30) become (20, -10, 30)
        // in the body frame.
        return {sign[0] * double(chip[axis[0]]), sign[1] * double(chip[axis[1]]),
                sign[2] * double(chip[axis[2]])};
    }
    // A proper rotation (each chip axis once, determinant +1).
    bool rotation() const {
        // A repeated axis leaves the matrix singular. Once the axes differ, the determinant is
        // exactly +1 or -1, so the final comparison needs no tolerance; -1 is a mirrored frame,
        // which no quaternion can express.
        if (axis[0] == axis[1] || axis[0] == axis[2] || axis[1] == axis[2]) return false;
        Mat m{};
        for (int r = 0; r < 3; ++r) m[r][axis[r]] = sign[r];
        double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                     m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                     m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
        return det > 0;
    }
    bool operator==(const Mapping& o) const {
        for (int r = 0; r < 3; ++r)
            if (axis[r] != o.axis[r] || sign[r] != o.sign[r]) return false;
        return true;
    }
};

enum class Output { Continuous, Gesture, Off };

// Everything the memory says, read afresh at every sample.
struct Config {
    bool quat3 = false, quat6 = false;
    bool accel_out = false, gyro_out = false, calibrated_gyro = false;
    bool gesture_out = false, tap = false, orient = false, gyro_cal = false;
    Output output = Output::Off;
    // Samples skipped between two outputs: 0 puts out at 200 Hz, 1 at 100 Hz, 3 at 50 Hz.
    int divider = 0;
    double gyro_scale = 1.0;  // integration scale against the program's own
    Mapping gyro_map, accel_map;
    bool quat_frame_ok = true;
    Vec gyro_bias{};   // counts, body frame
    Vec accel_bias{};  // counts, body frame
    bool tap_axis[3] = {false, false, false};
    // Thresholds are changes in accel counts from one sample to the next, not absolute readings.
    // The gap and the window below are counted in samples of 5 ms.
    int tap_thresh[3] = {0, 0, 0}, tap_rearm[3] = {0, 0, 0};
    int tap_min = 1, tap_gap = 0, tap_window = 0;
};

struct Tap {
    bool armed = true;
    // Starts as "long ago" and stops counting at that value, so the gap test passes at once and
    // the counter cannot overflow.
    int since = 1 << 30;  // samples since the last tap
    int dir = 0, count = 0;
    bool have_prev = false;
    Vec prev{};
};

}  // namespace

// All state behind Dmp. A self-renewing timer calls tick(), which reads the settings from memory,
// takes the sensor sample, updates the fusion error and the detectors, and lets emit() build a
// packet when the divider allows. The attitude itself is not integrated: the host supplies the
// truth, and only the error against it is carried from sample to sample. Detectors hand events to
// emit() through pending_flags and pending_tap.
struct Dmp::Impl {
    explicit Impl(DmpHost& h) : host(h) { reseed(0x5eed'd3f0'0dd5ull); }

    DmpHost& host;
    bool enabled = false;
    bool image = false;
    bool tick_pending = false;
    // Meaningful only while tick_pending is true; stop_clock() uses it to cancel the scheduled
    // call.
    uint64_t tick_id = 0;
    bool warned_no_program = false;

    // Faults.
    bool corrupt = false, overflow = false, stall = false;
    // Packets still to be swallowed by the Missed fault; emit() counts it down.
    int missed = 0;

    // Output.
    int since_out = 0;
    uint64_t packets = 0;
    uint8_t pending_flags = 0, pending_tap = 0;
    Quat last_q{1, 0, 0, 0};

    // Fusion: error of the estimate against the truth, as a rotation in the body frame.
    FusionModel model;
    std::mt19937_64 rng;
    // err and tilt_bias are in radians, rate_bias is in degrees per second. err evolves with the
    // samples, while the two biases change only through scale_draws().
    Vec err{}, rate_bias{}, tilt_bias{};
    // The seed's draws behind rate_bias (uniform in -1..1) and tilt_bias (standard normal).
    Vec rate_draw{}, tilt_draw{};
    // Gyro calibration: one-second blocks of samples, the last five of them still.
    Vec cal{};
    int block_n = 0, still_blocks = 0;
    Vec block_sum{}, block_min{}, block_max{};
    std::array<Vec, 5> block_means{};

    Tap tap;
    int orientation = -1;
    // Pedometer.
    bool ped_low = true;
    int ped_since = 1 << 30, ped_sub = 0;

    std::vector<std::string> log;
    // Holds the bytes last reported for a key. An entry goes away when the key reads well again,
    // so a relapse is logged anew. Key 0xFFFF is no pattern address here but marks the axes
    // warning of body_attitude().
    std::map<uint16_t, Bytes> bad_keys;  // keys whose unknown bytes were logged

    void note(const std::string& s) {
        // The cap bounds memory in long runs; notes after the first thousand are dropped.
        if (log.size() < 1000) log.push_back(s);
    }

    double gauss() {
        // Box-Muller on the engine's raw output: the same on every library.
        double u1 = (double(rng() >> 11) + 0.5) / 9007199254740992.0;
        // The shift leaves 53 random bits and the divisor is 2^53, so u2 lies in [0, 1). The half
        // added to u1 above keeps it off zero, where the logarithm would be infinite. Two separate
        // statements also fix which draw comes first, which repeatable runs depend on.
        double u2 = double(rng() >> 11) / 9007199254740992.0;
        return std::sqrt(-2.0 * std::log(u1)) * std::cos(2 * kPi * u2);
    }

    // The order of the draws is part of what a seed means: rate first, then tilt, then the packet
    // noise from the same engine. Inserting a draw changes the results of every seed. The
    // accumulated err is left alone.
    void reseed(uint64_t seed) {
        rng.seed(seed);
        // A fusion's residual rate error and its small static tilt offset.
        for (auto& d : rate_draw) d = 2.0 * (double(rng() >> 11) / 9007199254740992.0) - 1;
        for (auto& d : tilt_draw) d = gauss();
        scale_draws();
    }

    // Kept apart from the drawing so that a new model rescales the same random numbers. A rate
    // draw of -0.5 gives -0.1 dps at a rate error of 0.2 dps, and -0.2 dps at 0.4.
    void scale_draws() {
        for (int i = 0; i < 3; ++i) {
            rate_bias[i] = model.rate_error_dps * rate_draw[i];
            tilt_bias[i] = model.tilt_spread_deg * kDegToRad * tilt_draw[i] +
                           model.tilt_offset_deg[i] * kDegToRad;
        }
    }

    Bytes read(uint16_t addr, size_t n) const {
        Bytes b(n);
        for (size_t i = 0; i < n; ++i) b[i] = host.mem(static_cast<uint16_t>(addr + i));
        return b;
    }
    // Big-endian and unsigned, for at most four bytes: 0x01 0x02 reads as 258. Callers that need a
    // signed value cast the four-byte result to int32_t.
    uint32_t be(uint16_t addr, int n) const {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i) v = v << 8 | host.mem(static_cast<uint16_t>(addr + i));
        return v;
    }

    // Which of the known patterns the key holds; -1 (feature off, logged once) for none.
    int match(uint16_t addr, const char* name, std::initializer_list<const Bytes*> known,
              size_t n = 0) {
        // The length comes from the first pattern, so the patterns offered for one key must be
        // equally long; a shorter or longer one could never compare equal.
        if (n == 0) n = (*known.begin())->size();
        Bytes b = read(addr, n);
        int i = 0;
        for (const Bytes* k : known) {
            if (b == *k) {
                bad_keys.erase(addr);
                return i;
            }
            ++i;
        }
        unknown(addr, name, b);
        return -1;
    }
    void unknown(uint16_t addr, const char* name, const Bytes& b) {
        auto it = bad_keys.find(addr);
        // decode() runs 200 times a second, so without this test a single bad key would fill the
        // log within seconds. Changed bytes under the same key are reported again.
        if (it != bad_keys.end() && it->second == b) return;
        bad_keys[addr] = b;
        std::string s = std::string(name) + ": unknown pattern";
        char hex[4];
        for (uint8_t v : b) {
            std::snprintf(hex, sizeof hex, " %02X", v);
            s += hex;
        }
        note(s + ", feature off");
    }

    // Axis map from an axis key and a sign key; identity (and logged) if either is unknown.
    Mapping mapping(uint16_t axes_key, const char* axes_name, const uint8_t* axes,
                    uint16_t sign_key, const char* sign_name, const uint8_t* signs) {
        Mapping m;
        Bytes a = read(axes_key, 3), s = read(sign_key, 3);
        bool ok = true;
        for (int r = 0; r < 3 && ok; ++r) {
            const uint8_t* hit = std::find(axes, axes + 3, a[r]);
            if (hit == axes + 3)
                ok = false;
            else
                m.axis[r] = int(hit - axes);
        }
        if (!ok) {
            unknown(axes_key, axes_name, a);
            return Mapping{};
        }
        bad_keys.erase(axes_key);
        for (int r = 0; r < 3; ++r) {
            // A sign byte is valid only in its own position: the second one must be 0x56 or 0x57
            // for the gyro. One bad byte discards the axes already decoded too, since half a
            // mapping would be neither the program's frame nor the chip's.
            if ((s[r] & 0xFE) != signs[r]) {
                unknown(sign_key, sign_name, s);
                return Mapping{};
            }
            m.sign[r] = (s[r] & 1) ? -1 : 1;
        }
        bad_keys.erase(sign_key);
        return m;
    }

    // Unknown patterns return -1 from match(), so comparing with 0 turns a feature on only for its
    // first pattern and treats garbage as off. Nothing is cached between samples: a key that is
    // rewritten while the processor runs takes effect at the next tick.
    Config decode() {
        Config c;
        c.quat3 = match(CFG_LP_QUAT, "CFG_LP_QUAT", {&kLpQuatOn, &kLpQuatOff}) == 0;
        c.quat6 = match(CFG_8, "CFG_8", {&k6xQuatOn, &k6xQuatOff}) == 0;

        // The ten bytes are one head byte, three for the accelerometer, three for the gyro and
        // three of tail. Each sensor's triple is either its output pattern or the filler,
        // independently of the other.
        Bytes f = read(CFG_15, 10);
        Bytes head{f[0]}, acc(f.begin() + 1, f.begin() + 4), gyr(f.begin() + 4, f.begin() + 7),
            tail(f.begin() + 7, f.end());
        bool cfg15_ok = head == Bytes{0xA3} && tail == kNoOut &&
                        (acc == kAccelOut || acc == kNoOut) && (gyr == kGyroOut || gyr == kNoOut);
        if (cfg15_ok) {
            bad_keys.erase(CFG_15);
            c.accel_out = acc == kAccelOut;
            c.gyro_out = gyr == kGyroOut;
        } else {
            unknown(CFG_15, "CFG_15", f);
            // Only the sub-blocks that are whole patterns still count.
            c.accel_out = head == Bytes{0xA3} && acc == kAccelOut;
            c.gyro_out = head == Bytes{0xA3} && gyr == kGyroOut;
        }
        c.calibrated_gyro =
            match(CFG_GYRO_RAW_DATA, "CFG_GYRO_RAW_DATA", {&kCalGyro, &kRawGyro}) == 0;

        static const Bytes k20{0x20}, kD8{0xD8}, kF8{0xF8}, kD9{0xD9};
        c.gesture_out = match(CFG_27, "CFG_27", {&k20, &kD8}) == 0;
        c.tap = match(CFG_20, "CFG_20", {&kF8, &kD8}) == 0;
        c.orient = match(CFG_ANDROID_ORIENT_INT, "CFG_ANDROID_ORIENT_INT", {&kD9, &kD8}) == 0;
        c.gyro_cal = match(CFG_MOTION_BIAS, "CFG_MOTION_BIAS", {&kGyroCalOn, &kGyroCalOff}) == 0;
        switch (match(CFG_FIFO_ON_EVENT, "CFG_FIFO_ON_EVENT", {&kContinuous, &kGesture})) {
            case 0:
                c.output = Output::Continuous;
                break;
            case 1:
                c.output = Output::Gesture;
                break;
            default:
                c.output = Output::Off;
                break;
        }
        c.divider = int(be(D_0_22, 2));
        c.gyro_scale = double(int32_t(be(D_0_104, 4))) / kGyroSf;

        c.gyro_map = mapping(FCFG_1, "FCFG_1", kGyroAxes, FCFG_3, "FCFG_3", kGyroSign);
        c.accel_map = mapping(FCFG_2, "FCFG_2", kAccelAxes, FCFG_7, "FCFG_7", kAccelSign);
        c.quat_frame_ok = c.gyro_map.rotation();

        for (int r = 0; r < 3; ++r) {
            double g = double(int32_t(be(static_cast<uint16_t>(D_EXT_GYRO_BIAS_X + 4 * r), 4)));
            // Undoes the integration scale: about 2859.5 units make one count, so a stored 28595
            // is a bias of 10 counts. No axis mapping follows, because the value is taken as
            // already in body axes.
            c.gyro_bias[r] = g * 16384.0 / kGyroSf;  // back to counts
            double a = double(int32_t(be(static_cast<uint16_t>(D_ACCEL_BIAS + 4 * r), 4)));
            c.accel_bias[r] = a / kAccelBiasPerCount;
        }

        if (c.tap) {
            uint8_t axes = host.mem(D_1_72);
            const uint8_t bits[3] = {0x30, 0x0C, 0x03};
            bool ok = (axes & 0xC0) == 0;
            for (int i = 0; i < 3; ++i) {
                uint8_t v = axes & bits[i];
                // Each axis owns two bits which must be both set or both clear. 0x33 enables x and
                // z and leaves y off; 0x10 is half a pair, so the byte is logged and no axis is
                // enabled.
                if (v != 0 && v != bits[i]) ok = false;
                c.tap_axis[i] = v == bits[i];
            }
            if (!ok) {
                unknown(D_1_72, "D_1_72", {axes});
                for (bool& a : c.tap_axis) a = false;
            } else {
                bad_keys.erase(D_1_72);
            }
            const uint16_t th[3] = {DMP_TAP_THX, DMP_TAP_THY, DMP_TAP_THZ};
            const uint16_t th2[3] = {D_1_36, D_1_40, D_1_44};
            for (int i = 0; i < 3; ++i) {
                c.tap_thresh[i] = int(be(th[i], 2));
                c.tap_rearm[i] = int(be(th2[i], 2));
            }
            uint8_t count = host.mem(D_1_79);
            // Values 0 to 3 ask for groups of at least 1 to 4 taps. Anything larger turns
            // detection off, which also makes detect_tap() forget a group in progress.
            if (count > 3) {
                unknown(D_1_79, "D_1_79", {count});
                c.tap = false;
            } else {
                bad_keys.erase(D_1_79);
                c.tap_min = count + 1;
            }
            c.tap_gap = int(be(DMP_TAPW_MIN, 2));
            c.tap_window = int(be(D_1_218, 2));
        }
        return c;
    }

    void start_clock() {
        // Keeps a single timer alive. Without the guard, a second call would overwrite tick_id and
        // leave the first callback impossible to cancel.
        if (tick_pending) return;
        tick_pending = true;
        tick_id = host.schedule(host.now() + kSamplePeriod, [this] { tick(); });
    }
    void stop_clock() {
        if (!tick_pending) return;
        tick_pending = false;
        host.cancel(tick_id);
    }

    void check_image() {
        // Any non-zero byte in the program area counts as an image; the content is not compared.
        // The result is a snapshot taken on enabling and on reset, so memory filled while already
        // enabled is noticed only at the next of these.
        image = false;
        for (uint16_t a = 0; a < kImageSize && !image; ++a) image = host.mem(a) != 0;
    }

    bool loaded() const { return image && host.program_start() == kProgramStart; }

    // Clears what the run has accumulated: fusion error, calibration, detectors and pending
    // events. The seed's draws, fault settings, packet count and log survive. Only Dmp::reset()
    // calls it, so switching the processor off and on again keeps the error and the calibration.
    void restart() {
        err = {};
        cal = {};
        block_n = 0;
        still_blocks = 0;
        tap = Tap{};
        orientation = -1;
        ped_low = true;
        ped_since = 1 << 30;
        ped_sub = 0;
        pending_flags = 0;
        pending_tap = 0;
        since_out = 0;
        last_q = {1, 0, 0, 0};
    }

    void tick() {
        tick_pending = false;
        // Re-armed before anything can return, so the clock keeps running without a program and
        // output can begin once the program start is set.
        start_clock();
        if (!loaded()) {
            if (!warned_no_program) {
                warned_no_program = true;
                note(image ? "enabled with program start 0x" + hex16(host.program_start()) +
                                 ", not 0x0400: no output"
                           : "enabled without a program: no output");
            }
            return;
        }
        warned_no_program = false;
        Config c = decode();
        Motion m = host.motion();
        int16_t a[3], g[3];
        host.latest_sample(a, g);
        Vec chip_accel{double(a[0]), double(a[1]), double(a[2])};  // counts
        // Must come before the axis mapping, so that ideal samples pass through the same
        // configuration as measured ones. It overwrites both the gyro and the accelerometer
        // values.
        if (model.ideal) ideal_samples(m, g, chip_accel);
        Vec gyro = c.gyro_map.apply(g);                    // counts, body frame
        Vec accel = c.accel_map.apply(chip_accel.data());  // counts, body frame

        Quat truth = body_attitude(c, m);
        if (!model.ideal) {
            calibrate(c, gyro);
            fuse(c, m, truth, gyro, accel);
        }
        detect_tap(c, accel);
        detect_orientation(c, accel);
        // Takes chip axes because only the magnitude matters, which makes step counting
        // independent of the axis keys.
        pedometer(chip_accel);

        // The fusion and the detectors above have already seen this sample; the divider thins out
        // packets only. Events found on a skipped sample stay pending until emit() runs.
        if (++since_out <= c.divider) return;
        since_out = 0;
        emit(c, truth, gyro, accel);
    }

    // The ideal sensor's samples: the true rates and specific force in counts at the
    // program's ranges (chip axes).
    static void ideal_samples(const Motion& m, int16_t gyro[3], Vec& accel) {
        auto counts = [](double v) { return std::nearbyint(std::clamp(v, -32768.0, 32767.0)); };
        for (int i = 0; i < 3; ++i) {
            // The clamp acts before the cast, since converting an out-of-range double to int16_t
            // is undefined. A rate of 2100 dps would be 34440 counts and saturates at 32767.
            gyro[i] = static_cast<int16_t>(counts(m.gyro_dps[i] * kGyroLsbPerDps));
            accel[i] = counts(m.accel_g[i] * kAccelLsbPerG);
        }
    }

    static std::string hex16(uint16_t v) {
        char b[8];
        std::snprintf(b, sizeof b, "%04X", v);
        return b;
    }

    // The true attitude of the configured (body) frame: body vectors into the world.
    Quat body_attitude(const Config& c, const Motion& m) {
        Quat qc{m.quat[0], m.quat[1], m.quat[2], m.quat[3]};
        double n = std::sqrt(qc[0] * qc[0] + qc[1] * qc[1] + qc[2] * qc[2] + qc[3] * qc[3]);
        if (n < 1e-9) return {1, 0, 0, 0};
        for (auto& x : qc) x /= n;
        // A mirrored or degenerate axis map has no quaternion, so the chip's own attitude is
        // returned instead. fuse() then compares against the true rates in chip axes as well.
        if (!c.quat_frame_ok) {
            if (bad_keys.find(0xFFFF) == bad_keys.end()) {
                bad_keys[0xFFFF] = {};
                note("FCFG_1/FCFG_3: the gyro axes are not a rotation; quaternion in chip axes");
            }
            return qc;
        }
        bad_keys.erase(0xFFFF);
        Mat rc = to_matrix(qc), rb{};
        // R_body = R_chip * M^T, with M[r][axis[r]] = sign[r].
        for (int i = 0; i < 3; ++i)
            for (int r = 0; r < 3; ++r) rb[i][r] = rc[i][c.gyro_map.axis[r]] * c.gyro_map.sign[r];
        return to_quat(rb);
    }

    void calibrate(const Config& c, const Vec& gyro) {
        if (!c.gyro_cal) {
            block_n = 0;
            still_blocks = 0;
            return;
        }
        // Still = the gyro moves less than ~2 dps within a second; five such seconds in a row
        // give the offset as their mean.
        constexpr double kStillRange = 32;
        // The extremes start from the first sample; starting from zero would add a constant offset
        // to the measured range and make a still but biased gyro look as if it moved.
        if (block_n == 0) {
            block_sum = {};
            block_min = gyro;
            block_max = gyro;
        }
        for (int i = 0; i < 3; ++i) {
            block_sum[i] += gyro[i];
            block_min[i] = std::min(block_min[i], gyro[i]);
            block_max[i] = std::max(block_max[i], gyro[i]);
        }
        if (++block_n < kSampleHz) return;
        block_n = 0;
        bool still = true;
        // The range is peak to peak on each axis: 32 counts / 16.4 is 1.95 dps. A steady rotation
        // also counts as still, because its level is not examined.
        for (int i = 0; i < 3; ++i) still = still && block_max[i] - block_min[i] <= kStillRange;
        if (!still) {
            still_blocks = 0;
            return;
        }
        Vec mean;
        for (int i = 0; i < 3; ++i) mean[i] = block_sum[i] / kSampleHz;
        // Used as a ring. The fifth still second gives the first result, and each further one
        // replaces the oldest mean, so the offset follows the last five seconds. A restless second
        // resets the count but keeps the offset already found.
        block_means[still_blocks % 5] = mean;
        if (++still_blocks < 5) return;
        for (int i = 0; i < 3; ++i) {
            double s = 0;
            for (const Vec& b : block_means) s += b[i];
            // Stored relative to the bias set in memory, because users subtract both. With a mean
            // of 25 counts and a set bias of 10, cal is 15, and a later sample of 27 leaves 2.
            cal[i] = s / 5 - c.gyro_bias[i];
        }
    }

    void fuse(const Config& c, const Motion& m, const Quat& truth, const Vec& gyro,
              const Vec& accel) {
        Vec true_rate = c.quat_frame_ok ? c.gyro_map.apply(m.gyro_dps)
                                        : Vec{m.gyro_dps[0], m.gyro_dps[1], m.gyro_dps[2]};
        for (int i = 0; i < 3; ++i) {
            // The calibration is applied only while its feature is on, although cal keeps its
            // value when it is turned off.
            double used = gyro[i] - c.gyro_bias[i] - (c.gyro_cal ? cal[i] : 0);
            double rate = used / kGyroLsbPerDps * c.gyro_scale + rate_bias[i];
            // Only the excess over the true rate is integrated: 1 dps too much adds 0.005 degrees
            // a sample, or one degree each second, until the accelerometer or the limit below
            // holds it.
            err[i] += (rate - true_rate[i]) * kDegToRad * kDt;
        }
        if (c.quat6) {
            // The accelerometer pulls the estimate's up direction towards what it measures.
            Mat r = to_matrix(truth);
            // At rest an accelerometer reads +1 g upwards, so this is directly comparable with the
            // normalised measurement.
            Vec up{r[2][0], r[2][1], r[2][2]};  // world z in body axes
            Vec meas;
            for (int i = 0; i < 3; ++i)
                meas[i] = accel[i] / kAccelLsbPerG - c.accel_bias[i] / kAccelLsbPerG;
            double g = norm(meas);
            // Outside this band, as in free fall or a hard push, the reading says little about
            // gravity, and the error then grows on the gyro alone.
            if (g > 0.7 && g < 1.3) {
                for (auto& v : meas) v /= g;
                // The tilt error at which the estimate's up would equal the measured one, for
                // small angles. With a perfect reading it is zero; a biased accelerometer makes it
                // non-zero, so the estimate settles on a wrong tilt.
                Vec target = cross(meas, up);
                double along = dot(err, up);
                for (int i = 0; i < 3; ++i) {
                    double perp = err[i] - along * up[i];
                    // Only the part of the error perpendicular to up is pulled in; rotation about
                    // the vertical is invisible to an accelerometer, so heading error stays. The
                    // tilt closes in with a time constant of 1/accel_gain seconds: a gain of 0.5
                    // removes 0.25 % of the gap per sample.
                    err[i] = along * up[i] + perp + model.accel_gain * kDt * (target[i] - perp);
                }
            }
        }
        // Keep a broken set-up from growing the error without bound.
        double e = norm(err);
        // Scales the whole vector back to half a turn, which keeps its direction.
        if (e > kPi)
            for (auto& v : err) v *= kPi / e;
    }

    void detect_tap(const Config& c, const Vec& accel) {
        if (!c.tap) {
            tap = Tap{};
            return;
        }
        // The first sample has nothing to be compared with. Without this step its full 1 g would
        // look like a jump from zero and register as a tap.
        if (!tap.have_prev) {
            tap.have_prev = true;
            tap.prev = accel;
            return;
        }
        Vec d;
        for (int i = 0; i < 3; ++i) d[i] = accel[i] - tap.prev[i];
        tap.prev = accel;
        if (tap.since < (1 << 30)) ++tap.since;

        // A group of taps ends when the window after its last tap passes.
        if (tap.count > 0 && tap.since > c.tap_window) close_tap_group(c);

        if (!tap.armed) {
            bool quiet = true;
            for (int i = 0; i < 3; ++i)
                if (c.tap_axis[i] && std::fabs(d[i]) > c.tap_rearm[i]) quiet = false;
            // Both conditions are needed: the enabled axes must have calmed down, so that the
            // ringing of one knock is not counted twice, and the minimum gap must be over. The
            // function returns either way, so a new tap is possible from the next sample on.
            if (quiet && tap.since >= c.tap_gap) tap.armed = true;
            return;
        }
        int best = -1;
        double best_ratio = 0;
        for (int i = 0; i < 3; ++i) {
            if (!c.tap_axis[i] || std::fabs(d[i]) < c.tap_thresh[i]) continue;
            // The winner is the axis furthest above its own threshold, not the one with the
            // largest change: 1500 against 1000 gives 1.5 and loses to 1200 against 500, which
            // gives 2.4. The floor of 1 prevents division by a zero threshold.
            double ratio = std::fabs(d[i]) / std::max(1, c.tap_thresh[i]);
            if (best < 0 || ratio > best_ratio) {
                best = i;
                best_ratio = ratio;
            }
        }
        if (best < 0) return;
        // Yields 1 and 2 for x rising and falling, 3 and 4 for y, 5 and 6 for z.
        int dir = 2 * best + (d[best] > 0 ? 1 : 2);
        // Taps in another direction belong to another group, so the old one is closed before dir
        // is overwritten.
        if (tap.count > 0 && dir != tap.dir) close_tap_group(c);
        tap.dir = dir;
        // The cap makes count - 1 fit the three bits below the direction in the gesture byte.
        tap.count = std::min(tap.count + 1, 8);
        tap.since = 0;
        tap.armed = false;
    }

    // Packs two taps in direction 3 as 3 << 3 | 1 = 0x19. The largest value, 0x37, leaves bits 6
    // and 7 free for the orientation. Groups with fewer than tap_min taps vanish silently, and a
    // group closed before the previous one was sent replaces it.
    void close_tap_group(const Config& c) {
        if (tap.count >= c.tap_min) {
            pending_flags |= kIntSrcTap;
            pending_tap = static_cast<uint8_t>(tap.dir << 3 | (tap.count - 1));
        }
        tap.count = 0;
    }

    void detect_orientation(const Config& c, const Vec& accel) {
        if (!c.orient) {
            orientation = -1;
            return;
        }
        double x = accel[0] / kAccelLsbPerG, y = accel[1] / kAccelLsbPerG;
        // Returns without touching orientation, so laying the device flat and picking it up the
        // same way raises no event.
        if (std::hypot(x, y) < 0.5) return;  // lying too flat to tell
        constexpr double kMargin = 1.43;     // about 55 degrees from the other axis
        int o;
        if (std::fabs(y) > kMargin * std::fabs(x))
            o = y > 0 ? 0 : 2;  // portrait / reverse
        else if (std::fabs(x) > kMargin * std::fabs(y))
            o = x > 0 ? 1 : 3;  // landscape / reverse
        else
            return;
        // Between about 35 and 55 degrees none of the branches above applies, which stops the
        // result from flickering at the diagonal. The first clear reading after enabling always
        // differs from -1 and so reports an event.
        if (o == orientation) return;
        orientation = o;
        pending_flags |= kIntSrcOrient;
    }

    void pedometer(const Vec& a) {
        // A step: the acceleration's magnitude rises above 1.15 g after dipping below 1 g, at
        // most about four steps a second; walking time runs while steps keep coming.
        double g = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]) / kAccelLsbPerG;
        if (ped_since < (1 << 30)) ++ped_since;
        if (g < 1.0) ped_low = true;
        // Needs a quarter of a second, 50 samples, since the last step. ped_low is cleared only
        // when a step is counted, so the level must then fall below 1 g before the next one.
        if (ped_low && g > 1.15 && ped_since >= kSampleHz / 4) {
            ped_low = false;
            ped_since = 0;
            add(D_PEDSTD_STEPCTR, 1);
        }
        // Walking time advances every fourth sample for two seconds after a step. ped_since starts
        // at a huge value, so nothing accumulates before the first step.
        if (ped_since <= 2 * kSampleHz && ++ped_sub >= kSampleHz / 50) {
            ped_sub = 0;
            add(D_PEDSTD_TIMECTR, 1);  // 20 ms units
        }
    }

    void add(uint16_t key, uint32_t n) {
        // The counters live in the processor's memory, not in this class, so whatever value stands
        // there is continued, including one written from outside. The sum wraps to zero after 2^32
        // - 1.
        uint32_t v = be(key, 4) + n;
        for (int i = 0; i < 4; ++i)
            host.set_mem(static_cast<uint16_t>(key + i), static_cast<uint8_t>(v >> (24 - 8 * i)));
    }

    static void put32(uint8_t* p, int32_t v) {
        uint32_t u = static_cast<uint32_t>(v);
        p[0] = uint8_t(u >> 24);
        p[1] = uint8_t(u >> 16);
        p[2] = uint8_t(u >> 8);
        p[3] = uint8_t(u);
    }
    static void put16(uint8_t* p, double v) {
        // Subtracting a bias can push a value beyond 16 bits; it saturates instead of wrapping to
        // the opposite sign.
        long r = std::lround(std::clamp(v, -32768.0, 32767.0));
        uint16_t u = static_cast<uint16_t>(static_cast<int16_t>(r));
        p[0] = uint8_t(u >> 8);
        p[1] = uint8_t(u);
    }

    void emit(const Config& c, const Quat& truth, const Vec& gyro, const Vec& accel) {
        // Clearing here, ahead of the returns below, keeps old events from surfacing when the
        // gesture output is enabled later.
        if (!c.gesture_out) pending_flags = 0;  // events with nowhere to go are dropped
        if (c.output == Output::Off) return;
        bool event = pending_flags != 0;
        if (c.output == Output::Gesture && !(event && c.gesture_out)) return;
        // Leaves events pending, unlike a missed packet below, which takes its event with it.
        if (stall) return;
        if (missed > 0) {
            --missed;
            pending_flags = 0;
            return;
        }

        // Exactly the largest packet: 16 quaternion bytes, 6 accel, 6 gyro and 4 gesture. A
        // further field needs a larger buffer.
        uint8_t pkt[32];
        size_t n = 0;
        if (c.quat3 || c.quat6) {
            Quat q = truth;
            if (!model.ideal) {
                Vec e;
                for (int i = 0; i < 3; ++i)
                    e[i] = err[i] + tilt_bias[i] + model.quat_noise_deg * kDegToRad * gauss();
                q = qmul(truth, qexp(e));
            }
            // q and -q are the same rotation. Choosing the sign nearer to the previous packet
            // avoids jumps, for example where to_quat() changes branch.
            double d = q[0] * last_q[0] + q[1] * last_q[1] + q[2] * last_q[2] + q[3] * last_q[3];
            if (d < 0)
                for (auto& v : q) v = -v;
            last_q = q;
            // Hits a single packet and halves the length of its quaternion to 0.5, which a norm
            // check can detect. last_q was stored beforehand and so stays a proper unit
            // quaternion.
            if (corrupt) {
                corrupt = false;
                for (auto& v : q) v *= 0.5;
            }
            // Fixed point with 30 fraction bits, big-endian: 1.0 is sent as 0x40000000.
            for (int i = 0; i < 4; ++i)
                put32(pkt + n + 4 * i, static_cast<int32_t>(std::lround(q[i] * 1073741824.0)));
            n += 16;
        }
        if (c.accel_out) {
            for (int i = 0; i < 3; ++i)
                put16(pkt + n + 2 * i, model.ideal ? accel[i] : accel[i] - c.accel_bias[i]);
            n += 6;
        }
        if (c.gyro_out) {
            for (int i = 0; i < 3; ++i) {
                double v = gyro[i];
                if (c.calibrated_gyro && !model.ideal)
                    v -= c.gyro_bias[i] + (c.gyro_cal ? cal[i] : 0);
                put16(pkt + n + 2 * i, v);
            }
            n += 6;
        }
        if (c.gesture_out) {
            // The orientation sits in the top two bits of every gesture packet, whether or not it
            // just changed; before the first detection it reads as 0. Orientation 3 with tap byte
            // 0x19 gives 0xD9.
            uint8_t data = static_cast<uint8_t>((orientation < 0 ? 0 : orientation) << 6);
            if (pending_flags & kIntSrcTap) data |= pending_tap;
            pkt[n] = 0;
            pkt[n + 1] = pending_flags;
            pkt[n + 2] = 0;
            pkt[n + 3] = data;
            n += 4;
            pending_flags = 0;
            pending_tap = 0;
        }
        // With no field enabled there is neither a FIFO write nor an interrupt.
        if (n == 0) return;
        int copies = 1;
        if (overflow) {
            overflow = false;
            // Always more than 1024 bytes in total: 32-byte packets are written 33 times, 1056
            // bytes, and 28-byte ones 37 times, 1036 bytes. The copies are identical, each is
            // counted in packets, and one interrupt covers them together.
            copies = int(1024 / n) + 1;
        }
        for (int i = 0; i < copies; ++i) {
            host.fifo_write(pkt, n);
            ++packets;
        }
        host.raise_dmp_interrupt();
    }
};

Dmp::Dmp(DmpHost& host) : impl_(new Impl(host)) {}

Dmp::~Dmp() {
    // The scheduled callback holds a pointer to Impl, so it has to be cancelled before the object
    // is deleted.
    impl_->stop_clock();
    delete impl_;
}

void Dmp::set_enabled(bool on) {
    if (on == impl_->enabled) return;
    impl_->enabled = on;
    if (on) {
        // The image is examined before the clock starts, so the first tick, one full period later,
        // already knows whether a program is present.
        impl_->check_image();
        impl_->warned_no_program = false;
        impl_->start_clock();
    } else {
        impl_->stop_clock();
    }
}

void Dmp::reset() {
    // Stopping first restarts the sample phase: the next tick comes a full period after the reset,
    // not at the remainder of the old one. The enabled state is kept.
    impl_->stop_clock();
    impl_->restart();
    impl_->check_image();
    if (impl_->enabled) impl_->start_clock();
}

bool Dmp::running() const {
    return impl_->enabled && impl_->loaded();
}

// Corrupt and Overflow are one-shot and cleared by the packet they affect, Missed expires after
// kMissedPackets packets, and Stall lasts until it is switched off. Passing false withdraws a
// fault that has not yet acted.
void Dmp::set_fault(DmpFault f, bool on) {
    switch (f) {
        case DmpFault::Corrupt:
            impl_->corrupt = on;
            break;
        case DmpFault::Overflow:
            impl_->overflow = on;
            break;
        case DmpFault::Missed:
            impl_->missed = on ? kMissedPackets : 0;
            break;
        case DmpFault::Stall:
            impl_->stall = on;
            break;
    }
}

void Dmp::set_seed(uint64_t seed) {
    impl_->reseed(seed);
}

void Dmp::set_fusion(const FusionModel& f) {
    impl_->model = f;
    // Without this the new error sizes would have no effect until the next reseed. The error
    // already accumulated is kept.
    impl_->scale_draws();
}

const FusionModel& Dmp::fusion() const {
    return impl_->model;
}

const std::vector<std::string>& Dmp::log() const {
    return impl_->log;
}

uint64_t Dmp::packets() const {
    return impl_->packets;
}

}  // namespace vardo::sim::mpu
