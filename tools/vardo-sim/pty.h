// The serial console on a pseudo-terminal, as a USB-serial adapter would present it, and the
// pacing that keeps a run in step with the wall clock so that what appears there comes at
// the robot's own pace.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace vardo::tool {

class ConsolePty {
  public:
    ConsolePty() = default;
    ~ConsolePty();
    ConsolePty(const ConsolePty&) = delete;
    ConsolePty& operator=(const ConsolePty&) = delete;

    // Creates the terminal (raw, so the bytes pass unchanged). Empty string or what failed.
    std::string open();
    const std::string& path() const { return path_; }
    // Sends one byte; dropped when nobody reads and the terminal's buffer is full, as a
    // serial line drops what no one listens to. What is typed on the terminal is discarded.
    void put(uint8_t byte);
    uint64_t dropped() const { return dropped_; }

  private:
    int master_ = -1, slave_ = -1;
    std::string path_;
    uint64_t dropped_ = 0;
};

// Holds a run back so that simulated time does not get ahead of wall time.
class RealtimePacer {
  public:
    void start() { t0_ = std::chrono::steady_clock::now(); }
    // Sleeps until `sim_s` seconds of wall time have passed since start().
    void pace(double sim_s);

  private:
    std::chrono::steady_clock::time_point t0_;
};

}  // namespace vardo::tool
