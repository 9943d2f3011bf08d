/*
 * Turns fault texts such as "nack=3" into objects that can later act on the chip model, and lists
 * the choices as help. Parsing, help and effect share one constant table, whose rows pair an
 * accepted argument range with a function that changes the chip. Parsing looks up and checks
 * without touching a chip; that happens when the parsed fault's apply() calls its row's function
 * with the stored number. A parsed fault points at its row, which stays valid because the table is
 * static.
 */
#include "sim/run/sensor_faults.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "sim/mpu6050/mpu6050.h"

namespace vardo::sim {

namespace {

void set_dmp_fault(Mpu6050& chip, mpu::DmpFault f) {
    chip.dmp().set_fault(f, true);
}

// Rows with a null argument leave base, range and `wants` unused, since parse() returns before
// reading them. The ranges also keep the casts below lossless: 0xFF fits uint8_t and 1000 fits
// int.
const SensorFaultInfo kFaults[] = {
    {"absent", nullptr, 0, 0, 0, nullptr, "no device answers on the bus",
     [](Mpu6050& c, unsigned long) { c.set_absent(true); }},
    {"sda-low", nullptr, 0, 0, 0, nullptr, "SDA held low by the sensor",
     [](Mpu6050& c, unsigned long) { c.set_sda_stuck_low(true); }},
    {"no-pullups", nullptr, 0, 0, 0, nullptr, "the board's pull-up resistors missing",
     [](Mpu6050& c, unsigned long) { c.set_board_pullups(false); }},
    {"id", "0xNN", 16, 0x00, 0xFF, "a register value in hexadecimal, 0x00 to 0xFF",
     "WHO_AM_I reads NN (hexadecimal) instead of 0x68",
     [](Mpu6050& c, unsigned long n) { c.set_identity(static_cast<uint8_t>(n)); }},
    {"nack", "K", 10, 1, 1000, "a byte number from 1 (the address byte) to 1000",
     "the K-th byte of every transaction refused (1 = address)",
     [](Mpu6050& c, unsigned long n) { c.set_nack_at_byte(static_cast<int>(n)); }},
    {"corrupt", nullptr, 0, 0, 0, nullptr,
     "the next packet of the motion processor fails its check",
     [](Mpu6050& c, unsigned long) { set_dmp_fault(c, mpu::DmpFault::Corrupt); }},
    {"overflow", nullptr, 0, 0, 0, nullptr, "the sensor's FIFO overflows at the next packet",
     [](Mpu6050& c, unsigned long) { set_dmp_fault(c, mpu::DmpFault::Overflow); }},
    {"missed", nullptr, 0, 0, 0, nullptr, "the next packets are lost",
     [](Mpu6050& c, unsigned long) { set_dmp_fault(c, mpu::DmpFault::Missed); }},
    {"stall", nullptr, 0, 0, 0, nullptr, "no more packets",
     [](Mpu6050& c, unsigned long) { set_dmp_fault(c, mpu::DmpFault::Stall); }},
};

// An argument: hexadecimal with or without 0x, or decimal; at most 8 digits.
bool parse_number(const std::string& s, int base, unsigned long* out) {
    std::string digits = s;
    if (base == 16 && (digits.rfind("0x", 0) == 0 || digits.rfind("0X", 0) == 0))
        digits = digits.substr(2);
    // Eight digits reach at most 0xFFFFFFFF, which a 32-bit unsigned long holds, so strtoul cannot
    // overflow. A bare "0x" is empty by now and refused.
    if (digits.empty() || digits.size() > 8) return false;
    // strtoul would accept signs, leading spaces and trailing text; checking each character
    // refuses "-1", "3x" and a doubled "0x0x12".
    for (char c : digits)
        if (!(base == 16 ? std::isxdigit(static_cast<unsigned char>(c))
                         : std::isdigit(static_cast<unsigned char>(c))))
            return false;
    *out = std::strtoul(digits.c_str(), nullptr, base);
    return true;
}

}  // namespace

std::span<const SensorFaultInfo> sensor_fault_table() {
    return kFaults;
}

std::string sensor_fault_help() {
    std::string out;
    for (const SensorFaultInfo& f : kFaults) {
        std::string head = f.arg ? std::string(f.name) + "=" + f.arg : f.name;
        char line[160];
        std::snprintf(line, sizeof line, "  %-13s%s\n", head.c_str(), f.help);
        out += line;
    }
    return out;
}

std::optional<SensorFault> SensorFault::parse(const std::string& text, std::string* why) {
    const size_t eq = text.find('=');
    const std::string name = text.substr(0, eq);
    for (const SensorFaultInfo& f : kFaults) {
        // The '=' must be there exactly when the row takes an argument, so "id" and "absent=1"
        // both end as unknown faults, while "id=" gets the row's own message.
        if (name != f.name || (eq != std::string::npos) != (f.arg != nullptr)) continue;
        if (!f.arg) return SensorFault(f, 0, text);
        unsigned long n = 0;
        if (parse_number(text.substr(eq + 1), f.base, &n) && n >= f.min && n <= f.max)
            return SensorFault(f, n, text);
        if (why) *why = name + "= wants " + f.wants;
        return std::nullopt;
    }
    if (why) *why = "unknown fault '" + text + "'";
    return std::nullopt;
}

}  // namespace vardo::sim
