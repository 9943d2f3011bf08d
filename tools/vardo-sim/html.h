// The replay page of a run: one self-contained HTML file with a side view of the robot
// moving along the ground, its pitch, motor commands and wheel speeds plotted below with a
// cursor that follows playback, play/pause, a time slider and the console up to the moment.
// Samples are kept at a bounded number of moments, so a run of any length makes a page of
// about the same size.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "sim/run/run.h"

namespace vardo::tool {

class HtmlReplay {
  public:
    static constexpr int kFrames = 4000;               // moments kept, at most (about)
    static constexpr size_t kConsoleLimit = 1u << 20;  // console bytes kept, at most
    HtmlReplay(double duration_s, const sim::RobotParams& robot);
    void add(const sim::Sample& s);
    void add_console(double at_s, uint8_t byte);
    // Writes the page; false on a write error.
    bool write(std::FILE* f, const sim::RunResult& r) const;

    struct Frame {
        double t, pitch, cmd[2], wheel[2], distance;
    };
    const std::vector<Frame>& frames() const { return frames_; }

  private:
    double step_;
    sim::RobotParams robot_;
    std::vector<Frame> frames_;
    std::vector<bool> held_, fallen_;
    int64_t last_slot_ = 0;
    struct Chunk {
        double t;
        std::string text;
    };
    std::vector<Chunk> console_;
    size_t console_bytes_ = 0;
    bool console_cut_ = false, line_open_ = false;
};

}  // namespace vardo::tool
