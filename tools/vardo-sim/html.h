// The replay page of a run: one self-contained HTML file with a side view of the robot
// moving along the ground, its pitch, motor commands and wheel speeds plotted below with a
// cursor that follows playback, play/pause, a time slider and the console up to the moment.
// Samples are kept at a bounded number of moments, so a run of any length makes a page of
// about the same size.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "sim/run/run.h"

namespace vardo::tool {

class HtmlReplay {
  public:
    static constexpr int kFrames = 4000;  // moments kept, at most (about)
    // The console: its first kConsoleHead lines whole; after them, of each of kConsoleSpans
    // equal spans of the run, the last kConsoleTail lines (what the console pane shows at the
    // span's end), the others counted. A line is kept to kConsoleLineMax bytes a piece.
    static constexpr size_t kConsoleHead = 100, kConsoleTail = 20, kConsoleLineMax = 256;
    static constexpr int kConsoleSpans = 200;
    HtmlReplay(double duration_s, const sim::RobotParams& robot);
    void add(const sim::Sample& s);
    void add_console(double at_s, uint8_t byte);
    // The console's lines as the page keeps them: time and text (for tests).
    std::vector<std::pair<double, std::string>> console() const;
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
    struct Span {
        std::deque<Chunk> tail;  // the last lines
        uint64_t dropped = 0;    // lines before them not kept
    };
    double console_span_;
    std::vector<Chunk> head_;
    std::map<int64_t, Span> spans_;
    Chunk* open_ = nullptr;  // the line still being sent
};

}  // namespace vardo::tool
