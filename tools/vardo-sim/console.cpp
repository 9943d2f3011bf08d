#include "tools/vardo-sim/console.h"

#include <iconv.h>

#include <algorithm>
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

void ConsolePrinter::flush() {
    decoder_.flush([this](sim::Ticks at, const std::string& shown) { put_text(at, shown); });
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
    decoder_.put(at, c, [this](sim::Ticks piece_at, const std::string& shown) {
        if (shown == "\n")
            end_line();
        else
            put_text(piece_at, shown);
    });
    if (c != '\r') last_ = at;
}

void ConsoleDecoder::put(sim::Ticks at, uint8_t c, const Sink& out) {
    if (lead_ >= 0) {
        const auto lead = static_cast<uint8_t>(lead_);
        lead_ = -1;
        if (std::string ch = gb2312_to_utf8(lead, c); !ch.empty()) {
            out(lead_at_, ch);
            return;
        }
        out(lead_at_, escaped(lead));
    }
    if (c == '\r') return;
    if (c == '\n') {
        out(at, "\n");
    } else if (gb_byte(c)) {
        lead_ = c;
        lead_at_ = at;
    } else if (c >= 0x20 && c < 0x7F) {
        out(at, std::string(1, static_cast<char>(c)));
    } else {
        out(at, escaped(c));
    }
}

void ConsoleDecoder::flush(const Sink& out) {
    if (lead_ < 0) return;
    const auto lead = static_cast<uint8_t>(lead_);
    lead_ = -1;
    out(lead_at_, escaped(lead));
}

ConsoleView console_view(const std::vector<sim::ConsoleByte>& bytes) {
    ConsoleView v;
    ConsoleDecoder d;
    auto sink = [&v](sim::Ticks at, const std::string& text) {
        v.text += text;
        v.at.insert(v.at.end(), text.size(), at);
    };
    for (const auto& b : bytes) d.put(b.at, b.value, sink);
    d.flush(sink);
    return v;
}

std::optional<sim::Ticks> console_shows(const std::vector<sim::ConsoleByte>& bytes,
                                        const ConsoleView& view, const std::string& wanted) {
    std::optional<sim::Ticks> first;
    if (size_t i = view.text.find(wanted); i != std::string::npos) first = view.at[i];
    const auto raw = std::search(
        bytes.begin(), bytes.end(), wanted.begin(), wanted.end(),
        [](const sim::ConsoleByte& b, char c) { return b.value == static_cast<uint8_t>(c); });
    if (raw != bytes.end() && (!first || raw->at < *first)) first = raw->at;
    return first;
}

}  // namespace vardo::tool
