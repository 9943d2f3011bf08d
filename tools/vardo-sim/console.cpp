#include "tools/vardo-sim/console.h"

#include <iconv.h>

namespace vardo::tool {

namespace {

std::string escaped(uint8_t c) {
    char esc[8];
    std::snprintf(esc, sizeof esc, "\\x%02X", c);
    return esc;
}

bool gb_byte(int c) {
    return c >= 0xA1 && c <= 0xFE;
}

}  // namespace

std::string gb2312_to_utf8(uint8_t lead, uint8_t trail) {
    if (!gb_byte(lead) || !gb_byte(trail)) return "";
    static iconv_t cd = iconv_open("UTF-8", "GB2312");
    if (cd == reinterpret_cast<iconv_t>(-1)) return "";
    char in[2] = {static_cast<char>(lead), static_cast<char>(trail)};
    char out[8];
    char* ip = in;
    char* op = out;
    size_t il = 2, ol = sizeof out;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    if (iconv(cd, &ip, &il, &op, &ol) == static_cast<size_t>(-1) || il != 0) return "";
    return std::string(out, op);
}

void ConsolePrinter::emit(const std::string& piece) {
    if (piece.empty()) return;
    text_ += piece;
    if (!out_) return;
    if (before_print) before_print();
    std::fputs(piece.c_str(), out_);
    if (piece.find('\n') != std::string::npos) std::fflush(out_);
}

// Text of one character (or an escape) sent at `at`.
void ConsolePrinter::put_text(sim::Ticks at, const std::string& shown) {
    std::string piece;
    // A line left open for a while (the start-up's closing text has no line end): the next
    // text goes on a line of its own, so that its time stamp is true.
    if (!line_start_ && at > last_ + kPause) {
        piece = "\n";
        line_start_ = true;
    }
    if (line_start_) {
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, "[%7.3f s] ", sim::seconds(at));
        piece += stamp;
        line_start_ = false;
    }
    piece += shown;
    emit(piece);
}

void ConsolePrinter::flush() {
    if (lead_ < 0) return;
    const uint8_t lead = static_cast<uint8_t>(lead_);
    lead_ = -1;
    put_text(lead_at_, escaped(lead));
}

void ConsolePrinter::put(sim::Ticks at, uint8_t c) {
    if (lead_ >= 0) {
        std::string ch = gb2312_to_utf8(static_cast<uint8_t>(lead_), c);
        if (!ch.empty()) {
            lead_ = -1;
            put_text(lead_at_, ch);
            last_ = at;
            return;
        }
        flush();
    }
    if (c == '\r') return;
    if (c == '\n') {
        emit("\n");
        line_start_ = true;
    } else if (gb_byte(c)) {
        lead_ = c;
        lead_at_ = at;
    } else if (c >= 0x20 && c < 0x7F) {
        put_text(at, std::string(1, static_cast<char>(c)));
    } else {
        put_text(at, escaped(c));
    }
    last_ = at;
}

}  // namespace vardo::tool
