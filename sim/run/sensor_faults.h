// The faults a scenario can give the motion sensor, its bus or its motion processor's
// packets: one table with each fault's name, argument and its range, help text and what it
// does to the chip. The command line, the run, the help text and the tests all read it.
#pragma once

#include <optional>
#include <span>
#include <string>

namespace vardo::sim {

class Mpu6050;

struct SensorFaultInfo {
    const char* name;  // "absent", "id", "nack", ...
    // The argument after '=' as the help shows it ("0xNN"); nullptr for a fault without one.
    const char* arg;
    int base;                // of the argument: 16 (an optional 0x) or 10
    unsigned long min, max;  // the argument's range, inclusive
    const char* wants;       // what a wrong argument is told: "id= wants ..."
    const char* help;        // one line of help
    void (*apply)(Mpu6050& chip, unsigned long arg);  // puts the fault into effect
};

// Every fault, in the order the help lists them.
std::span<const SensorFaultInfo> sensor_fault_table();
// The table as the help shows it, a line per fault with what it does.
std::string sensor_fault_help();

// One fault of the table with its argument: only parse() makes one, so a scenario never
// holds a fault the models do not offer.
class SensorFault {
  public:
    // "absent", "id=0x98", "nack=3", ...: the fault, or nullopt with what is wrong with the
    // text in `why` (when given).
    static std::optional<SensorFault> parse(const std::string& text, std::string* why = nullptr);

    const SensorFaultInfo& info() const { return *info_; }
    unsigned long arg() const { return arg_; }
    const std::string& text() const { return text_; }  // as it was given
    void apply(Mpu6050& chip) const { info_->apply(chip, arg_); }

  private:
    SensorFault(const SensorFaultInfo& i, unsigned long arg, std::string text)
        : info_(&i), arg_(arg), text_(std::move(text)) {}
    const SensorFaultInfo* info_;
    unsigned long arg_;
    std::string text_;
};

// A fault from a moment on.
struct ScheduledFault {
    SensorFault fault;
    double at_s = 0;
};

}  // namespace vardo::sim
