// Driver of the MPU-6050's motion processor (DMP): loads its program, tells it how the chip is
// mounted, hands it the measured biases, sets its output rate and features, and decodes the
// packets it writes into the FIFO. Everything goes through the motion-sensor driver's memory
// and FIFO access (inv_mpu.h).
//
// Every operation returns 0 on success and -1 on a refusal or a failed transfer, unless its
// comment says otherwise.
#ifndef VARDO_INV_MPU_DMP_MOTION_DRIVER_H
#define VARDO_INV_MPU_DMP_MOTION_DRIVER_H

#include "SYSTEM/sys/sys.h"

// Tap axes.
#define TAP_X (0x01)
#define TAP_Y (0x02)
#define TAP_Z (0x04)
#define TAP_XYZ (0x07)

// Tap directions reported to the tap callback.
#define TAP_X_UP (0x01)
#define TAP_X_DOWN (0x02)
#define TAP_Y_UP (0x03)
#define TAP_Y_DOWN (0x04)
#define TAP_Z_UP (0x05)
#define TAP_Z_DOWN (0x06)

// Orientations reported to the orientation callback.
#define ANDROID_ORIENT_PORTRAIT (0x00)
#define ANDROID_ORIENT_LANDSCAPE (0x01)
#define ANDROID_ORIENT_REVERSE_PORTRAIT (0x02)
#define ANDROID_ORIENT_REVERSE_LANDSCAPE (0x03)

// Interrupt modes: on every packet, or only on gestures.
#define DMP_INT_GESTURE (0x01)
#define DMP_INT_CONTINUOUS (0x02)

// Features.
#define DMP_FEATURE_TAP (0x001)
#define DMP_FEATURE_ANDROID_ORIENT (0x002)
#define DMP_FEATURE_LP_QUAT (0x004)
#define DMP_FEATURE_PEDOMETER (0x008)
#define DMP_FEATURE_6X_LP_QUAT (0x010)
#define DMP_FEATURE_GYRO_CAL (0x020)
#define DMP_FEATURE_SEND_RAW_ACCEL (0x040)
#define DMP_FEATURE_SEND_RAW_GYRO (0x080)
#define DMP_FEATURE_SEND_CAL_GYRO (0x100)
#define DMP_FEATURE_SEND_ANY_GYRO (DMP_FEATURE_SEND_RAW_GYRO | DMP_FEATURE_SEND_CAL_GYRO)

// Sensor-mask bit of a valid quaternion (the gyro and accel bits are in inv_mpu.h).
#define INV_WXYZ_QUAT (0x100)

// The program image: its size, and the image itself (dmp_image.cpp, or the user's image file
// when the build is given one).
#define DMP_CODE_SIZE (3062)
extern const u8 dmp_memory[DMP_CODE_SIZE];

// Image, orientation, biases, output rate.
int dmp_load_motion_driver_firmware(void);
int dmp_set_orientation(u16 orient);
int dmp_set_gyro_bias(const s32* bias);   // counts << 16, chip X, Y, Z
int dmp_set_accel_bias(const s32* bias);  // counts << 16, chip X, Y, Z
int dmp_set_fifo_rate(u16 rate);          // packets per second, 1..200
int dmp_get_fifo_rate(u16* rate);

// Features and their parameters.
int dmp_enable_feature(u16 mask);  // always 0
int dmp_get_enabled_features(u16* mask);
int dmp_enable_gyro_cal(u8 enable);
int dmp_enable_lp_quat(u8 enable);
int dmp_enable_6x_lp_quat(u8 enable);
int dmp_set_tap_thresh(u8 axis, u16 thresh);  // mg/ms, at most 1600
int dmp_set_tap_axes(u8 axis);
int dmp_set_tap_count(u8 min_taps);
int dmp_set_tap_time(u16 time);        // ms
int dmp_set_tap_time_multi(u16 time);  // ms
int dmp_set_shake_reject_thresh(s32 sf, u16 thresh);
int dmp_set_shake_reject_time(u16 time);     // ms
int dmp_set_shake_reject_timeout(u16 time);  // ms
int dmp_get_pedometer_step_count(u32* count);
int dmp_set_pedometer_step_count(u32 count);
int dmp_get_pedometer_walk_time(u32* time);  // ms
int dmp_set_pedometer_walk_time(u32 time);   // ms
int dmp_set_interrupt_mode(u8 mode);

// Packets. quat is w, x, y, z with 2^30 = 1.0; sensors receives the INV_* bits of what was
// decoded (0 when nothing was); more the number of whole packets still queued.
int dmp_read_fifo(s16* gyro, s16* accel, s32* quat, u32* timestamp, s16* sensors, u8* more);
int dmp_register_tap_cb(void (*func)(u8 direction, u8 count));
int dmp_register_android_orient_cb(void (*func)(u8 orientation));

#endif
