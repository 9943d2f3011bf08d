#include "tools/vardo-sim/console.h"

namespace vardo::tool {

void ConsolePrinter::put(sim::Ticks at, uint8_t c) {
    if (c == '\r') return;
    std::string piece;
    // A line left open for a while (the start-up's closing text has no line end): the next
    // text goes on a line of its own, so that its time stamp is true.
    if (!line_start_ && c != '\n' && at > last_ + kPause) {
        piece = "\n";
        line_start_ = true;
    }
    last_ = at;
    if (c == '\n') {
        piece += "\n";
        line_start_ = true;
    } else {
        if (line_start_) {
            char stamp[32];
            std::snprintf(stamp, sizeof stamp, "[%7.3f s] ", sim::seconds(at));
            piece += stamp;
            line_start_ = false;
        }
        if (c >= 0x20 && c < 0x7F) {
            piece += static_cast<char>(c);
        } else {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02X", c);
            piece += esc;
        }
    }
    text_ += piece;
    if (out_) {
        std::fputs(piece.c_str(), out_);
        if (piece.find('\n') != std::string::npos) std::fflush(out_);
    }
}

}  // namespace vardo::tool
