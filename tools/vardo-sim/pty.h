// The serial console on a pseudo-terminal, as a USB-serial adapter would present it, and the
// pacing that keeps a run in step with the wall clock so that what appears there comes at
// the robot's own pace.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace vardo::tool {

// The bytes wait here (about 4 KB; beyond that they are dropped, as on a line nobody listens
// to) until a reader has the terminal open and has settled: a terminal program flushes what
// is queued when it opens and sets the line up, so nothing goes to it until it has kept
// quiet for a moment. What is typed on the terminal is discarded.
class ConsolePty {
  public:
    static constexpr size_t kQueue = 4096;
    // After a reader opened the terminal or flushed its queue, this long without another
    // flush before bytes go to it.
    static constexpr std::chrono::milliseconds kSettle{400};
    // After the end, the terminal stays open for its reader this long at most.
    static constexpr std::chrono::seconds kLinger{5};

    ConsolePty() = default;
    ~ConsolePty();
    ConsolePty(const ConsolePty&) = delete;
    ConsolePty& operator=(const ConsolePty&) = delete;

    // Creates the terminal (raw, so the bytes pass unchanged). Empty string or what failed.
    std::string open();
    const std::string& path() const { return path_; }
    // Queues one byte and passes on what a settled reader can take.
    void put(uint8_t byte);
    // Passes on what a settled reader can take; notes readers coming, going and flushing.
    void pump();
    // Until a reader has the terminal open and has settled; false when `cancelled` said so.
    bool wait_for_reader(const std::function<bool()>& cancelled);
    // At the end: passes on what is left and keeps the terminal open until its reader closes
    // it, at most kLinger after the last byte (no wait when nobody has it open).
    void finish();
    uint64_t dropped() const { return dropped_; }

  private:
    bool settled() const;
    int master_ = -1;
    std::string path_;
    std::string queue_;
    bool reader_ = false;
    std::chrono::steady_clock::time_point quiet_since_;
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
