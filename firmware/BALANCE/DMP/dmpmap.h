// Data map of the DMP program: addresses in DMP memory (bank << 8 | offset) of the values the
// host hands to the program or reads back from it. All values are big-endian. The program's
// switches are named in dmpKey.h.
#ifndef VARDO_DMPMAP_H
#define VARDO_DMPMAP_H

#define D_0_22 (534)   // 2 bytes: output rate divider
#define D_0_104 (104)  // 4 bytes: gyro integration scale factor

// Tap detection.
#define DMP_TAP_THX (468)   // 2 bytes: X threshold
#define DMP_TAP_THY (472)   // 2 bytes: Y threshold
#define DMP_TAP_THZ (476)   // 2 bytes: Z threshold
#define D_1_36 (292)        // 2 bytes: X second threshold
#define D_1_40 (296)        // 2 bytes: Y second threshold
#define D_1_44 (300)        // 2 bytes: Z second threshold
#define D_1_72 (328)        // 1 byte: axes taps are looked for on
#define D_1_79 (335)        // 1 byte: taps needed, minus one
#define DMP_TAPW_MIN (478)  // 2 bytes: tap time window, samples
#define D_1_218 (474)       // 2 bytes: multi-tap time window, samples

// Shake rejection.
#define D_1_88 (344)  // 2 bytes: timeout, samples
#define D_1_90 (346)  // 2 bytes: time, samples
#define D_1_92 (348)  // 4 bytes: threshold

// Biases, in the body frame.
#define D_ACCEL_BIAS (660)       // 12 bytes: X, Y, Z
#define D_EXT_GYRO_BIAS_X (976)  // 4 bytes
#define D_EXT_GYRO_BIAS_Y (980)  // 4 bytes
#define D_EXT_GYRO_BIAS_Z (984)  // 4 bytes

// Pedometer counters.
#define D_PEDSTD_STEPCTR (864)  // 4 bytes: steps
#define D_PEDSTD_TIMECTR (964)  // 4 bytes: walk time, 20 ms units

#endif
