// Configuration keys of the DMP program: addresses in DMP memory (bank << 8 | offset) where
// the host patches the loaded program to switch what it computes and what it puts into the
// FIFO, and how it maps the chip's axes. The data the program works on (rate divider, biases,
// tap and shake parameters, counters) is named in dmpmap.h.
#ifndef VARDO_DMPKEY_H
#define VARDO_DMPKEY_H

// Axis mapping and signs (3 bytes each).
#define FCFG_1 (1062)  // gyro axes
#define FCFG_2 (1066)  // accel axes
#define FCFG_7 (1073)  // accel signs
#define FCFG_3 (1088)  // gyro signs

// Feature switches.
#define CFG_MOTION_BIAS (1208)         // 9 bytes: gyro bias calibration
#define CFG_ANDROID_ORIENT_INT (1853)  // 1 byte: orientation events
#define CFG_20 (2224)                  // 1 byte: tap detection
#define CFG_FIFO_ON_EVENT (2690)       // 11 bytes: interrupt on every packet or on gestures
#define CFG_LP_QUAT (2712)             // 4 bytes: gyro-only quaternion
#define CFG_8 (2718)                   // 4 bytes: six-axis quaternion
#define CFG_GYRO_RAW_DATA (2722)       // 4 bytes: raw or calibrated gyro samples
#define CFG_15 (2727)                  // 10 bytes: accel and gyro samples to the FIFO
#define CFG_27 (2742)                  // 1 byte: gesture word to the FIFO
#define CFG_6 (2753)                   // 12 bytes: end of the output-rate sequence

#endif
