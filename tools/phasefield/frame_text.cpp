// Frame text: the time on its own line, then one line per point in i, j, k
// order (k fastest): "count id value id value ...". The lines of each task
// of the field are formatted on the pool into that task's own piece, and
// the pieces are written in order.
#include "tools/phasefield/phasefield.h"

#include "core/worker_pool.h"

#include <charconv>
#include <cstring>

namespace phasefield {

namespace {

// Digits 1-9 before the exponent, if any: the text reads as non-zero.
bool reads_as_zero(const char* text, int length) {
    for (int c = 0; c < length; ++c) {
        const char ch = text[c];
        if (ch == 'e' || ch == 'E') break;
        if (ch >= '1' && ch <= '9') return false;
    }
    return true;
}

// Longest line: a two-digit count and MAX_ENTRIES pairs of an id of up to
// 11 characters and a value of up to 64, each after a blank.
constexpr int MAX_LINE = 2 + MAX_ENTRIES * (1 + 11 + 1 + 64) + 1;

}  // namespace

int format_value(double value, number_form form, char* out) {
    const char* pattern = form == number_form::fixed ? "%f" : form == number_form::general ? "%g" : "%.6e";
    const int length = std::snprintf(out, 64, pattern, value);
    if (length <= 0 || length >= 64) return 0;
    return reads_as_zero(out, length) ? 0 : length;
}

void frame_writer::format(const simulation& sim, double time, number_form form) {
    sim_ = &sim;
    form_ = form;
    pieces_.resize(sim.tasks() + 1);
    char line[64];
    char* end = std::to_chars(line, line + sizeof line - 1, time).ptr;
    *end++ = '\n';
    pieces_[0].assign(line, end);
    pool_.run(
        sim.tasks(), [](void* context, int task) { static_cast<frame_writer*>(context)->format_task(task); }, this);
}

void frame_writer::format_task(int task) {
    const simulation& sim = *sim_;
    std::string& piece = pieces_[task + 1];
    piece.clear();
    char line[MAX_LINE];
    char entries[MAX_LINE];
    for (int p = sim.task_begin(task); p < sim.task_end(task); ++p) {
        const int count = sim.count(p);
        const std::int32_t* ids = sim.ids(p);
        const double* values = sim.values(p);
        char* e = entries;
        int written = 0;
        for (int s = 0; s < count; ++s) {
            char value_text[64];
            const int length = format_value(values[s], form_, value_text);
            if (length == 0) continue;
            *e++ = ' ';
            e = std::to_chars(e, entries + MAX_LINE, ids[s]).ptr;
            *e++ = ' ';
            std::memcpy(e, value_text, length);
            e += length;
            ++written;
        }
        char* l = std::to_chars(line, line + 3, written).ptr;
        const std::size_t entry_bytes = static_cast<std::size_t>(e - entries);
        std::memcpy(l, entries, entry_bytes);
        l += entry_bytes;
        *l++ = '\n';
        piece.append(line, static_cast<std::size_t>(l - line));
    }
}

bool frame_writer::write(std::FILE* file) const {
    for (const std::string& piece : pieces_)
        if (std::fwrite(piece.data(), 1, piece.size(), file) != piece.size()) return false;
    return true;
}

}  // namespace phasefield
