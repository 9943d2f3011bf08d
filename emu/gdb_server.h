// A GDB remote-serial-protocol server for the image on the emulated Cortex-M3, so that
// `gdb-multiarch Vardo.elf -ex 'target remote :PORT'` debugs it as through a probe:
// registers (with the M-profile target description), memory (registers of the board's models
// included), breakpoints, watchpoints on SRAM, single step, continue, Ctrl-C, `monitor reset`,
// detach and kill.
//
// It listens on the loopback address only and serves one client at a time. Board time stands
// still while the target is halted. A fault of the core halts the target with SIGSEGV so that
// the debugger can look at it; continuing after it ends the run with the fault.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "emu/cortex_m3.h"

namespace vardo::emu {

class GdbServer {
  public:
    // Listens on 127.0.0.1:port (0: a free port); throws std::runtime_error when it cannot.
    explicit GdbServer(uint16_t port);
    ~GdbServer();
    GdbServer(const GdbServer&) = delete;
    GdbServer& operator=(const GdbServer&) = delete;

    uint16_t port() const { return port_; }
    // Runs the core to board time `until` under the debugger. The first call waits for a
    // client and starts halted at the reset vector.
    RunResult run(CortexM3& core, sim::Ticks until);

    // Checked while waiting for the client or for its commands: true ends the wait (the run
    // then returns at once, as at the end of a slice).
    std::function<bool()> cancelled;
    // Where the server says what it does (waiting, connected, detached).
    std::function<void(const std::string&)> log;

    // One packet's reply, without framing ("" is the empty reply); none for the packets that
    // resume the target (its stop reply comes when it halts).
    std::optional<std::string> handle(CortexM3& core, const std::string& packet);

  private:
    enum class State { Halted, Running, Stepping, Free, Killed };
    bool accept_client(bool wait);
    void drop_client(const char* why, const char* then = "the target runs on");
    bool serve(CortexM3& core);  // false: cancelled
    void send_packet(const std::string& payload);
    void send_raw(const std::string& bytes);
    bool read_more(int timeout_ms);  // false: the client is gone or the wait was cancelled
    void stopped(const std::string& reply);

    int listen_fd_ = -1, client_fd_ = -1;
    uint16_t port_ = 0;
    bool first_ = true;
    State state_ = State::Free;
    std::string in_;         // bytes received, not yet handled
    std::string last_sent_;  // for a resend on '-'
    std::string stop_reply_ = "S05";
};

}  // namespace vardo::emu
