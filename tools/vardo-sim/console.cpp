#include "tools/vardo-sim/console.h"

#include <iconv.h>

#include <stdexcept>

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

const std::string& ConsolePrinter::text() const {
    if (!keep_text_) throw std::logic_error("console printer: the text was not kept");
    return text_;
}

void ConsolePrinter::emit(const std::string& piece) {
    if (piece.empty()) return;
    if (keep_text_) text_ += piece;
    last_char_ = piece.back();
    if (!out_) return;
    if (before_print) before_print();
    std::fputs(piece.c_str(), out_);
    if (piece.find('\n') != std::string::npos) std::fflush(out_);
}

void ConsolePrinter::emit_repeats() {
    if (repeats_ == 0) return;
    char buf[128];
    std::snprintf(buf, sizeof buf,
                  "            ... the same line %llu more time%s, the last at %.3f s\n",
                  static_cast<unsigned long long>(repeats_), repeats_ == 1 ? "" : "s",
                  sim::seconds(repeat_at_));
    emit(buf);
    repeats_ = 0;
}

// The open line is complete: printed, or counted if it repeats the one before.
void ConsolePrinter::end_line() {
    // Twice in a row is a message (the start-up prints its first line twice when all goes
    // well); from the third time on it is counted.
    if (!body_.empty() && body_ == previous_ && printed_same_ >= 2) {
        ++repeats_;
        repeat_at_ = line_at_;
    } else {
        emit_repeats();
        emit(line_ + "\n");
        printed_same_ = body_ == previous_ ? printed_same_ + 1 : 1;
        previous_ = body_;
    }
    line_.clear();
    body_.clear();
    line_start_ = true;
}

// Text of one character (or an escape) sent at `at`.
void ConsolePrinter::put_text(sim::Ticks at, const std::string& shown) {
    // A line left open for a while (the start-up's closing text has no line end): the next
    // text goes on a line of its own, so that its time stamp is true.
    if (!line_start_ && at > last_ + kPause) end_line();
    if (line_start_) {
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, "[%7.3f s] ", sim::seconds(at));
        line_ = stamp;
        line_at_ = at;
        line_start_ = false;
    }
    line_ += shown;
    body_ += shown;
}

void ConsolePrinter::flush_lead() {
    if (lead_ < 0) return;
    const uint8_t lead = static_cast<uint8_t>(lead_);
    lead_ = -1;
    put_text(lead_at_, escaped(lead));
}

void ConsolePrinter::flush() {
    flush_lead();
    if (!line_start_ && body_ == previous_ && !body_.empty() && printed_same_ >= 2) end_line();
    emit_repeats();
    if (!line_start_) {
        // Still open at the end: shown as it is, without a line end.
        emit(line_);
        previous_ = body_;
        line_.clear();
        body_.clear();
        line_start_ = true;
    }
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
        flush_lead();
    }
    if (c == '\r') return;
    if (c == '\n') {
        end_line();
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
