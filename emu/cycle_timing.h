// The control cycle's timing in a scenario run, the same way for the linked firmware and
// the emulated image: each cycle's duration by kind, and the samples a printing cycle
// makes the loop skip.
#pragma once

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "emu/target.h"
#include "sim/firmware/firmware.h"
#include "sim/mcu/peripherals.h"
#include "sim/run/run.h"

int EXTI9_5_IRQHandler(void);
extern uint8_t Flag_Target;  // the firmware's: 1 in a cycle that reads the attitude twice

namespace vardo::emu {

struct CycleTiming {
    std::vector<double> even_us, odd_us, printing_us;
    std::vector<int> skipped;  // samples skipped after each printing cycle
    void add(sim::Ticks start, sim::Ticks end, bool printed, bool odd) {
        const double us = static_cast<double>(end - start) / sim::kTicksPerUs;
        if (pending_print_) {
            double gap = static_cast<double>(start - print_start_) / sim::ms(5);
            skipped.push_back(static_cast<int>(std::lround(gap)) - 1);
            pending_print_ = false;
        }
        if (printed) {
            printing_us.push_back(us);
            pending_print_ = true;
            print_start_ = start;
        } else {
            (odd ? odd_us : even_us).push_back(us);
        }
    }
    static double median(std::vector<double> v) {
        if (v.empty()) return 0;
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    }

  private:
    bool pending_print_ = false;
    sim::Ticks print_start_ = 0;
};

constexpr unsigned kControlVector = 16 + 23;

// The firmware linked into this program, timed.
class TimedLinked : public sim::FirmwareTarget {
  public:
    explicit TimedLinked(CycleTiming& t) : t_(t) {}
    std::string name() const override { return "linked"; }
    void bind(sim::Board& b, std::function<void()> on_control_cycle) override {
        sim::bind_firmware(b);
        b.usart1().on_byte([this](const sim::Usart::Byte&) { ++sent_; });
        b.set_handler(kControlVector, [&b, this, fn = std::move(on_control_cycle)] {
            if (fn) fn();
            const uint8_t flag = Flag_Target;
            const sim::Ticks start = b.now();
            const uint64_t sent = sent_;
            EXTI9_5_IRQHandler();
            // A control cycle toggles the flag; an entry that finds the line high does not.
            const bool cycle = Flag_Target != flag;
            if (cycle) t_.add(start, b.now(), sent_ != sent, Flag_Target == 1);
        });
    }
    sim::Board::Result run(sim::Board& b, sim::Ticks until) override {
        return b.run(sim::firmware_main, until);
    }

  private:
    CycleTiming& t_;
    uint64_t sent_ = 0;  // bytes the console has sent
};

// The image on the emulated core, timed.
class TimedImage : public sim::FirmwareTarget {
  public:
    TimedImage(EmulatedImage& image, CycleTiming& t) : image_(image), t_(t) {}
    std::string name() const override { return image_.name(); }
    void bind(sim::Board& b, std::function<void()> on_control_cycle) override {
        image_.bind(b, std::move(on_control_cycle));
        flag_ = image_.image().require("Flag_Target");
        b.usart1().on_byte([this](const sim::Usart::Byte&) { ++sent_; });
        image_.core()->on_exception([&b, this](const ExceptionEvent& e) {
            const bool enter = e.kind != ExceptionEvent::Return && e.exception == kControlVector;
            const bool leave =
                (e.kind == ExceptionEvent::Return && e.exception == kControlVector) ||
                (e.kind == ExceptionEvent::TailChain && e.left == kControlVector);
            if (leave && in_cycle_) {
                const uint8_t flag = image_.core()->read32(flag_) & 0xFF;
                // A control cycle toggles the flag; an entry that finds the line high does not.
                if (flag != flag0_) t_.add(start_, e.at, sent_ != sent0_, flag == 1);
            }
            if (leave) in_cycle_ = false;
            if (enter) {
                in_cycle_ = true;
                flag0_ = image_.core()->read32(flag_) & 0xFF;
                start_ = e.at;
                sent0_ = sent_;
            }
        });
    }
    sim::Board::Result run(sim::Board& b, sim::Ticks until) override {
        return image_.run(b, until);
    }

  private:
    EmulatedImage& image_;
    CycleTiming& t_;
    uint32_t flag_ = 0;
    uint8_t flag0_ = 0;
    bool in_cycle_ = false;
    sim::Ticks start_ = 0;
    uint64_t sent_ = 0, sent0_ = 0;  // bytes the console has sent; at the cycle's start
};

}  // namespace vardo::emu
