// The robot's serial output as a person reads it on a terminal.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sim/mcu/board.h"
#include "sim/run/run.h"

namespace vardo::tool {

// Turns the console's bytes into the text a person reads: carriage returns dropped,
// two-byte GB2312 characters (the start-up's closing text) as UTF-8, other bytes that are not
// printable ASCII or a line end as \xNN. Each piece of text goes to `out` with the time of
// its first byte.
class ConsoleDecoder {
  public:
    using Sink = std::function<void(sim::Ticks at, const std::string& text)>;
    void put(sim::Ticks at, uint8_t byte, const Sink& out);
    // A character still waiting for its second byte, shown as it is.
    void flush(const Sink& out);

  private:
    int lead_ = -1;  // first byte of a two-byte character, -1: none
    sim::Ticks lead_at_ = 0;
};

// The console's text as its view shows it (decoded as above, without time stamps), with the
// time each of its bytes was sent.
struct ConsoleView {
    std::string text;
    std::vector<sim::Ticks> at;
};
ConsoleView console_view(const std::vector<sim::ConsoleByte>& bytes);

// When the console first showed `wanted`: looked for in the view's text and in the raw bytes
// (for a text given as bytes, "\r\n" say); the earlier of the two. Nothing if neither has it.
std::optional<sim::Ticks> console_shows(const std::vector<sim::ConsoleByte>& bytes,
                                        const ConsoleView& view, const std::string& wanted);

// Prints the robot's serial output line by line as it is sent: a time stamp before every
// line that has text, carriage returns dropped, two-byte GB2312 characters (the start-up's
// closing text) as UTF-8, other bytes that are not printable ASCII as \xNN, and a line still
// open after a pause of 100 ms closed before the next text. A line printed twice in a row
// that comes again (a start-up message at every reset) is counted, not printed again.
class ConsolePrinter {
  public:
    // `keep_text`: everything printed is also kept for text() (a long run would keep it all).
    explicit ConsolePrinter(std::FILE* out, bool keep_text = false)
        : out_(out), keep_text_(keep_text) {}
    void put(sim::Ticks at, uint8_t byte);
    // Shows a character still waiting for its second byte (at the end of the run).
    void flush();
    // What was printed; only when kept (std::logic_error otherwise).
    const std::string& text() const;
    // Something has been printed and its last line has no line end yet.
    bool line_open() const { return last_char_ != 0 && last_char_ != '\n'; }
    // Called before anything is printed (to clear a progress line).
    std::function<void()> before_print;

  private:
    void emit(const std::string& piece);
    void put_text(sim::Ticks at, const std::string& shown);
    void end_line();
    void emit_repeats();
    static constexpr sim::Ticks kPause = sim::ms(100);
    std::FILE* out_;
    bool keep_text_;
    char last_char_ = 0;  // the last character printed
    bool line_start_ = true;
    sim::Ticks last_ = 0;
    ConsoleDecoder decoder_;
    std::string text_;
    std::string line_, body_;  // the open line with and without its stamp
    std::string previous_;     // body of the last line printed
    uint64_t repeats_ = 0;     // lines not printed since
    int printed_same_ = 0;     // times the last printed line was printed in a row
    sim::Ticks repeat_at_ = 0, line_at_ = 0;
};

// One GB2312 character (two bytes, each 0xA1..0xFE) as UTF-8; empty if it is not one.
std::string gb2312_to_utf8(uint8_t lead, uint8_t trail);

}  // namespace vardo::tool
