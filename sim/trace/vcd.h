// Records chosen pins to a Value Change Dump file that PulseView, GTKWave and sigrok-cli
// read. Time in the file starts at the moment recording starts.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "sim/mcu/board.h"

namespace vardo::sim {

class VcdTrace {
  public:
    // unit_ns: the file's time unit (1 ns keeps every pin change apart; 1000 ns = 1 us is
    // the coarsest that still resolves the bus's microsecond waits).
    VcdTrace(Board& b, std::string path, unsigned unit_ns = 1);
    ~VcdTrace();
    VcdTrace(const VcdTrace&) = delete;
    VcdTrace& operator=(const VcdTrace&) = delete;

    // Adds a pin under a signal name; only before start().
    void add(PinId pin, std::string name);
    // Writes the header and the current levels; later changes follow as they happen.
    void start();
    // Writes the final time stamp and closes the file. Also done by the destructor.
    void stop();

    const std::string& path() const { return path_; }
    uint64_t changes() const { return changes_; }

  private:
    struct Signal {
        PinId pin;
        std::string name;
        std::string id;
        bool level;
    };
    void on_change(size_t index, bool level);
    uint64_t file_time() const;

    Board& b_;
    std::string path_;
    unsigned unit_ns_;
    std::vector<Signal> signals_;
    std::shared_ptr<VcdTrace*> self_;
    std::FILE* f_ = nullptr;
    Ticks t0_ = 0;
    uint64_t last_time_ = ~uint64_t{0};
    uint64_t changes_ = 0;
    bool started_ = false;
};

}  // namespace vardo::sim
