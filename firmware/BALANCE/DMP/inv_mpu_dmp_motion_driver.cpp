// Driver of the MPU-6050's motion processor: every setting is a patch of the loaded program
// or of its data at one of the keys in dmpKey.h / dmpmap.h, written through mpu_write_mem.
// All multi-byte values in DMP memory and in the packets are big-endian.
#include "BALANCE/DMP/inv_mpu_dmp_motion_driver.h"

#include "BALANCE/DMP/dmpKey.h"
#include "BALANCE/DMP/dmpmap.h"
#include "BALANCE/DMP/inv_mpu.h"

#define DMP_SAMPLE_RATE (200)                         // sensor sample rate while the DMP runs, Hz
#define GYRO_SF (46850825LL * 200 / DMP_SAMPLE_RATE)  // gyro integration scale factor

static const u16 sStartAddress = 0x0400;  // program start

#define MAX_PACKET_LENGTH (32)

// Gesture word, byte 1.
#define INT_SRC_TAP (0x01)
#define INT_SRC_ANDROID_ORIENT (0x08)

// Squared magnitude of a quaternion from the top 16 bits of its q30 words: 2^28 for unit
// length, accepted within +-2^24.
#define QUAT_ERROR_THRESH (1L << 24)
#define QUAT_MAG_SQ_NORMALIZED (1L << 28)
#define QUAT_MAG_SQ_MIN (QUAT_MAG_SQ_NORMALIZED - QUAT_ERROR_THRESH)
#define QUAT_MAG_SQ_MAX (QUAT_MAG_SQ_NORMALIZED + QUAT_ERROR_THRESH)

struct dmp_s {
    void (*tap_cb)(u8 direction, u8 count);
    void (*android_orient_cb)(u8 orientation);
    u16 orient;
    u16 feature_mask;
    u16 fifo_rate;
    u8 packet_length;
};

static struct dmp_s dmp = {0, 0, 0, 0, 0, 0};

// ---- byte order ----------------------------------------------------------------------------

static void put16(u8* out, u16 v) {
    out[0] = (u8)(v >> 8);
    out[1] = (u8)v;
}

static void put32(u8* out, u32 v) {
    out[0] = (u8)(v >> 24);
    out[1] = (u8)(v >> 16);
    out[2] = (u8)(v >> 8);
    out[3] = (u8)v;
}

static u32 get32(const u8* in) {
    return ((u32)in[0] << 24) | ((u32)in[1] << 16) | ((u32)in[2] << 8) | in[3];
}

static s16 get16(const u8* in) {
    return (s16)(((u16)in[0] << 8) | in[1]);
}

static int write16(u16 key, u16 v) {
    u8 tmp[2];
    put16(tmp, v);
    return mpu_write_mem(key, 2, tmp);
}

static int write32(u16 key, u32 v) {
    u8 tmp[4];
    put32(tmp, v);
    return mpu_write_mem(key, 4, tmp);
}

// ---- image, orientation, biases, output rate -----------------------------------------------

int dmp_load_motion_driver_firmware(void) {
    return mpu_load_firmware(DMP_CODE_SIZE, dmp_memory, sStartAddress, DMP_SAMPLE_RATE);
}

// The orientation scalar holds one 3-bit field per body axis (X in bits 0-2, Y in 3-5, Z in
// 6-8): the chip axis it comes from in the low two bits, negation in the top bit.
static u8 orient_axis(u16 orient, int row) {
    return (u8)((orient >> (3 * row)) & 3);
}

static bool orient_negated(u16 orient, int row) {
    return (orient >> (3 * row + 2)) & 1;
}

int dmp_set_orientation(u16 orient) {
    static const u8 gyro_axes[3] = {0x4C, 0xCD, 0x6C};
    static const u8 accel_axes[3] = {0x0C, 0xC9, 0x2C};
    static const u8 gyro_sign[3] = {0x36, 0x56, 0x76};
    static const u8 accel_sign[3] = {0x26, 0x46, 0x66};
    u8 gyro_regs[3], accel_regs[3];

    // Axis code 3 names no chip axis (a matrix row without a non-zero entry).
    for (int r = 0; r < 3; r++)
        if (orient_axis(orient, r) == 3) return -1;

    for (int r = 0; r < 3; r++) {
        gyro_regs[r] = gyro_axes[orient_axis(orient, r)];
        accel_regs[r] = accel_axes[orient_axis(orient, r)];
    }
    if (mpu_write_mem(FCFG_1, 3, gyro_regs)) return -1;
    if (mpu_write_mem(FCFG_2, 3, accel_regs)) return -1;

    for (int r = 0; r < 3; r++) {
        gyro_regs[r] = gyro_sign[r];
        accel_regs[r] = accel_sign[r];
        if (orient_negated(orient, r)) {
            gyro_regs[r] |= 1;
            accel_regs[r] |= 1;
        }
    }
    if (mpu_write_mem(FCFG_3, 3, gyro_regs)) return -1;
    if (mpu_write_mem(FCFG_7, 3, accel_regs)) return -1;

    dmp.orient = orient;
    return 0;
}

// Chip-frame values into the body frame of the last orientation, scaled by sf / 2^30.
static void bias_to_body(const s32* bias, long long sf, s32* body) {
    for (int r = 0; r < 3; r++) {
        long long v = bias[orient_axis(dmp.orient, r)];
        if (orient_negated(dmp.orient, r)) v = -v;
        body[r] = (s32)((v * sf) >> 30);
    }
}

int dmp_set_gyro_bias(const s32* bias) {
    s32 body[3];
    bias_to_body(bias, GYRO_SF, body);
    if (write32(D_EXT_GYRO_BIAS_X, (u32)body[0])) return -1;
    if (write32(D_EXT_GYRO_BIAS_Y, (u32)body[1])) return -1;
    return write32(D_EXT_GYRO_BIAS_Z, (u32)body[2]);
}

int dmp_set_accel_bias(const s32* bias) {
    u16 accel_sens = 0;
    s32 body[3];
    u8 regs[12];
    mpu_get_accel_sens(&accel_sens);
    bias_to_body(bias, (long long)accel_sens << 15, body);
    for (int r = 0; r < 3; r++) put32(regs + 4 * r, (u32)body[r]);
    return mpu_write_mem(D_ACCEL_BIAS, 12, regs);
}

int dmp_set_fifo_rate(u16 rate) {
    static const u8 regs_end[12] = {0xFE, 0xF2, 0xAB, 0xC4, 0xAA, 0xF1,
                                    0xDF, 0xDF, 0xBB, 0xAF, 0xDF, 0xDF};
    // 0 would divide by zero; above the sample rate there is no divider.
    if (rate == 0 || rate > DMP_SAMPLE_RATE) return -1;
    if (write16(D_0_22, (u16)(DMP_SAMPLE_RATE / rate - 1))) return -1;
    if (mpu_write_mem(CFG_6, 12, regs_end)) return -1;
    dmp.fifo_rate = rate;
    return 0;
}

int dmp_get_fifo_rate(u16* rate) {
    *rate = dmp.fifo_rate;
    return 0;
}

// ---- features ------------------------------------------------------------------------------

int dmp_enable_feature(u16 mask) {
    u8 tmp[10];

    write32(D_0_104, (u32)GYRO_SF);

    tmp[0] = 0xA3;
    if (mask & DMP_FEATURE_SEND_RAW_ACCEL) {
        tmp[1] = 0xC0;
        tmp[2] = 0xC8;
        tmp[3] = 0xC2;
    } else {
        tmp[1] = tmp[2] = tmp[3] = 0xA3;
    }
    if (mask & DMP_FEATURE_SEND_ANY_GYRO) {
        tmp[4] = 0xC4;
        tmp[5] = 0xCC;
        tmp[6] = 0xC6;
    } else {
        tmp[4] = tmp[5] = tmp[6] = 0xA3;
    }
    tmp[7] = tmp[8] = tmp[9] = 0xA3;
    mpu_write_mem(CFG_15, 10, tmp);

    tmp[0] = (mask & (DMP_FEATURE_TAP | DMP_FEATURE_ANDROID_ORIENT)) ? 0x20 : 0xD8;
    mpu_write_mem(CFG_27, 1, tmp);

    dmp_enable_gyro_cal((mask & DMP_FEATURE_GYRO_CAL) ? 1 : 0);

    if (mask & DMP_FEATURE_SEND_ANY_GYRO) {
        static const u8 cal_gyro[4] = {0xB2, 0x8B, 0xB6, 0x9B};
        static const u8 raw_gyro[4] = {0xB0, 0x80, 0xB4, 0x90};
        mpu_write_mem(CFG_GYRO_RAW_DATA, 4,
                      (mask & DMP_FEATURE_SEND_CAL_GYRO) ? cal_gyro : raw_gyro);
    }

    if (mask & DMP_FEATURE_TAP) {
        tmp[0] = 0xF8;
        mpu_write_mem(CFG_20, 1, tmp);
        dmp_set_tap_thresh(TAP_XYZ, 250);
        dmp_set_tap_axes(TAP_XYZ);
        dmp_set_tap_count(1);
        dmp_set_tap_time(100);
        dmp_set_tap_time_multi(500);
        dmp_set_shake_reject_thresh((s32)GYRO_SF, 200);
        dmp_set_shake_reject_time(40);
        dmp_set_shake_reject_timeout(10);
    } else {
        tmp[0] = 0xD8;
        mpu_write_mem(CFG_20, 1, tmp);
    }

    tmp[0] = (mask & DMP_FEATURE_ANDROID_ORIENT) ? 0xD9 : 0xD8;
    mpu_write_mem(CFG_ANDROID_ORIENT_INT, 1, tmp);

    dmp_enable_lp_quat((mask & DMP_FEATURE_LP_QUAT) ? 1 : 0);
    dmp_enable_6x_lp_quat((mask & DMP_FEATURE_6X_LP_QUAT) ? 1 : 0);

    dmp.feature_mask = mask | DMP_FEATURE_PEDOMETER;
    mpu_reset_fifo();

    dmp.packet_length = 0;
    if (mask & DMP_FEATURE_SEND_RAW_ACCEL) dmp.packet_length += 6;
    if (mask & DMP_FEATURE_SEND_ANY_GYRO) dmp.packet_length += 6;
    if (mask & (DMP_FEATURE_LP_QUAT | DMP_FEATURE_6X_LP_QUAT)) dmp.packet_length += 16;
    if (mask & (DMP_FEATURE_TAP | DMP_FEATURE_ANDROID_ORIENT)) dmp.packet_length += 4;
    return 0;
}

int dmp_get_enabled_features(u16* mask) {
    *mask = dmp.feature_mask;
    return 0;
}

int dmp_enable_gyro_cal(u8 enable) {
    static const u8 on[9] = {0xB8, 0xAA, 0xB3, 0x8D, 0xB4, 0x98, 0x0D, 0x35, 0x5D};
    static const u8 off[9] = {0xB8, 0xAA, 0xAA, 0xAA, 0xB0, 0x88, 0xC3, 0xC5, 0xC7};
    return mpu_write_mem(CFG_MOTION_BIAS, 9, enable ? on : off);
}

int dmp_enable_lp_quat(u8 enable) {
    static const u8 on[4] = {0xC0, 0xC2, 0xC4, 0xC6};
    static const u8 off[4] = {0x8B, 0x8B, 0x8B, 0x8B};
    mpu_write_mem(CFG_LP_QUAT, 4, enable ? on : off);
    return mpu_reset_fifo();
}

int dmp_enable_6x_lp_quat(u8 enable) {
    static const u8 on[4] = {0x20, 0x28, 0x30, 0x38};
    static const u8 off[4] = {0xA3, 0xA3, 0xA3, 0xA3};
    mpu_write_mem(CFG_8, 4, enable ? on : off);
    return mpu_reset_fifo();
}

// thresh in mg/ms. The DMP wants it per sample in accelerometer counts: a first word at the
// full counts per g and a second at three quarters of it.
int dmp_set_tap_thresh(u8 axis, u16 thresh) {
    u8 accel_fsr;
    float scaled_thresh;
    u32 dmp_thresh, dmp_thresh_2;

    if (!(axis & TAP_XYZ) || thresh > 1600) return -1;
    scaled_thresh = (float)thresh / DMP_SAMPLE_RATE;

    if (mpu_get_accel_fsr(&accel_fsr)) return -1;
    float sf, sf_2;
    switch (accel_fsr) {
        case 2:
            sf = 16384.f, sf_2 = 12288.f;
            break;
        case 4:
            sf = 8192.f, sf_2 = 6144.f;
            break;
        case 8:
            sf = 4096.f, sf_2 = 3072.f;
            break;
        case 16:
            sf = 2048.f, sf_2 = 1536.f;
            break;
        default:
            return -1;
    }
    dmp_thresh = (u32)(scaled_thresh * sf);
    dmp_thresh_2 = (u32)(scaled_thresh * sf_2);
    // A word that does not fit takes the highest threshold, never a wrapped (tiny) one.
    if (dmp_thresh > 0xFFFF) dmp_thresh = 0xFFFF;
    if (dmp_thresh_2 > 0xFFFF) dmp_thresh_2 = 0xFFFF;

    static const u16 first[3] = {DMP_TAP_THX, DMP_TAP_THY, DMP_TAP_THZ};
    static const u16 second[3] = {D_1_36, D_1_40, D_1_44};
    for (int i = 0; i < 3; i++) {
        if (!(axis & (1 << i))) continue;
        if (write16(first[i], (u16)dmp_thresh)) return -1;
        if (write16(second[i], (u16)dmp_thresh_2)) return -1;
    }
    return 0;
}

int dmp_set_tap_axes(u8 axis) {
    u8 tmp = 0;
    if (axis & TAP_X) tmp |= 0x30;
    if (axis & TAP_Y) tmp |= 0x0C;
    if (axis & TAP_Z) tmp |= 0x03;
    return mpu_write_mem(D_1_72, 1, &tmp);
}

int dmp_set_tap_count(u8 min_taps) {
    u8 tmp;
    if (min_taps < 1)
        min_taps = 1;
    else if (min_taps > 4)
        min_taps = 4;
    tmp = (u8)(min_taps - 1);
    return mpu_write_mem(D_1_79, 1, &tmp);
}

// Times in ms become DMP samples (5 ms each at 200 Hz).
int dmp_set_tap_time(u16 time) {
    return write16(DMP_TAPW_MIN, (u16)(time / (1000 / DMP_SAMPLE_RATE)));
}

int dmp_set_tap_time_multi(u16 time) {
    return write16(D_1_218, (u16)(time / (1000 / DMP_SAMPLE_RATE)));
}

int dmp_set_shake_reject_thresh(s32 sf, u16 thresh) {
    long long thresh_scaled = (long long)(sf / 1000) * thresh;
    return write32(D_1_92, (u32)thresh_scaled);
}

int dmp_set_shake_reject_time(u16 time) {
    return write16(D_1_90, (u16)(time / (1000 / DMP_SAMPLE_RATE)));
}

int dmp_set_shake_reject_timeout(u16 time) {
    return write16(D_1_88, (u16)(time / (1000 / DMP_SAMPLE_RATE)));
}

int dmp_get_pedometer_step_count(u32* count) {
    u8 tmp[4];
    if (!count) return -1;
    if (mpu_read_mem(D_PEDSTD_STEPCTR, 4, tmp)) return -1;
    *count = get32(tmp);
    return 0;
}

int dmp_set_pedometer_step_count(u32 count) {
    return write32(D_PEDSTD_STEPCTR, count);
}

// The DMP counts walk time in 20 ms units.
int dmp_get_pedometer_walk_time(u32* time) {
    u8 tmp[4];
    if (!time) return -1;
    if (mpu_read_mem(D_PEDSTD_TIMECTR, 4, tmp)) return -1;
    *time = get32(tmp) * 20;
    return 0;
}

int dmp_set_pedometer_walk_time(u32 time) {
    return write32(D_PEDSTD_TIMECTR, time / 20);
}

int dmp_set_interrupt_mode(u8 mode) {
    static const u8 regs_continuous[11] = {0xD8, 0xB1, 0xB9, 0xF3, 0x8B, 0xA3,
                                           0x91, 0xB6, 0x09, 0xB4, 0xD9};
    static const u8 regs_gesture[11] = {0xDA, 0xB1, 0xB9, 0xF3, 0x8B, 0xA3,
                                        0x91, 0xB6, 0xDA, 0xB4, 0xDA};
    switch (mode) {
        case DMP_INT_CONTINUOUS:
            return mpu_write_mem(CFG_FIFO_ON_EVENT, 11, regs_continuous);
        case DMP_INT_GESTURE:
            return mpu_write_mem(CFG_FIFO_ON_EVENT, 11, regs_gesture);
        default:
            return -1;
    }
}

// ---- packets -------------------------------------------------------------------------------

// gesture: the 4-byte gesture word; byte 1 holds the event flags, byte 3 the event data.
static int decode_gesture(const u8* gesture) {
    u8 android_orient = gesture[3] & 0xC0;
    u8 tap = gesture[3] & 0x3F;

    if (gesture[1] & INT_SRC_TAP) {
        u8 direction = tap >> 3;
        u8 count = (u8)((tap % 8) + 1);
        if (dmp.tap_cb) dmp.tap_cb(direction, count);
    }
    if ((gesture[1] & INT_SRC_ANDROID_ORIENT) && dmp.android_orient_cb)
        dmp.android_orient_cb((u8)(android_orient >> 6));
    return 0;
}

int dmp_read_fifo(s16* gyro, s16* accel, s32* quat, u32* timestamp, s16* sensors, u8* more) {
    u8 fifo_data[MAX_PACKET_LENGTH];
    u8 ii = 0;

    sensors[0] = 0;
    // No block enabled: no packet to read (the FIFO read needs a length).
    if (dmp.packet_length == 0) return -1;
    if (mpu_read_fifo_stream(dmp.packet_length, fifo_data, more)) return -1;

    if (dmp.feature_mask & (DMP_FEATURE_LP_QUAT | DMP_FEATURE_6X_LP_QUAT)) {
        for (int i = 0; i < 4; i++) quat[i] = (s32)get32(fifo_data + 4 * i);
        ii += 16;
        // Up to 4 x 2^30: summed in 64 bits so that no sum wraps into the accepted band.
        long long quat_mag_sq = 0;
        for (int i = 0; i < 4; i++) {
            long long q14 = quat[i] >> 16;
            quat_mag_sq += q14 * q14;
        }
        if (quat_mag_sq < QUAT_MAG_SQ_MIN || quat_mag_sq > QUAT_MAG_SQ_MAX) {
            // Not a unit quaternion: the FIFO is out of step or corrupted.
            mpu_reset_fifo();
            sensors[0] = 0;
            return -1;
        }
        sensors[0] |= INV_WXYZ_QUAT;
    }

    if (dmp.feature_mask & DMP_FEATURE_SEND_RAW_ACCEL) {
        for (int i = 0; i < 3; i++) accel[i] = get16(fifo_data + ii + 2 * i);
        ii += 6;
        sensors[0] |= INV_XYZ_ACCEL;
    }

    if (dmp.feature_mask & DMP_FEATURE_SEND_ANY_GYRO) {
        for (int i = 0; i < 3; i++) gyro[i] = get16(fifo_data + ii + 2 * i);
        ii += 6;
        sensors[0] |= INV_XYZ_GYRO;
    }

    if (dmp.feature_mask & (DMP_FEATURE_TAP | DMP_FEATURE_ANDROID_ORIENT))
        decode_gesture(fifo_data + ii);

    myget_ms(timestamp);
    return 0;
}

int dmp_register_tap_cb(void (*func)(u8 direction, u8 count)) {
    dmp.tap_cb = func;
    return 0;
}

int dmp_register_android_orient_cb(void (*func)(u8 orientation)) {
    dmp.android_orient_cb = func;
    return 0;
}
