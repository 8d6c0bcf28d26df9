// The driver: a frame's time and points, the points taken in pieces on the
// pool (parse.cpp); what a piece leaves is read by the fast path from the
// buffer, else token by token by the exact scanner, which alone decides
// what is wrong and where.
#include "reading/reader_internal.h"

#include "core/messages.h"

#include "reading/fast_tokens.h"

using namespace reading_detail;

bool reader_state::read_int(std::int32_t& out, const char* what) {
    if (fast_path_ && ensure(FAST_WINDOW)) {
        pos_ = const_cast<char*>(skip_spaces(pos_));
        if (const char* end = parse_plain_int(pos_, out)) {
            token_start_ = pos_;
            pos_ = const_cast<char*>(end);
            return true;
        }
    }
    return read_int_exact(out, what);
}

bool reader_state::read_real(double& out, const char* what) {
    if (fast_path_ && ensure(FAST_WINDOW)) {
        if (const char* end = parse_plain_real(pos_, end_, out)) {
            pos_ = const_cast<char*>(end);
            return true;
        }
    }
    return read_real_exact(out, what);
}

bool reader_state::read_point(int p) {
    point_ = p;
    std::int32_t count;
    if (!read_int(count, "an entry count")) return false;
    if (count > store_->max_entries()) {
        fail_at(token_start_ ? token_start_ : pos_, entry_count_limit_message(count, store_->max_entries(), MOST_ENTRIES));
        return false;
    }
    frame_store::writer& w = *writer_;
    w.begin_point(static_cast<std::size_t>(p));
    for (int l = 1; l <= count; ++l) {
        std::int32_t id;
        double value;
        if (!read_int(id, "an entry id") || !read_real(value, "an entry value")) return false;
        w.add_entry(l, id, value);
    }
    w.end_point(static_cast<std::size_t>(p), count);
    return true;
}

// Reads whole points straight from the buffer while they are plain and well
// inside it; stops before the first point that is not (its start is left
// for read_point). Returns the next point to read.
int reader_state::read_points_fast(int p) {
    if (!ensure(POINT_WINDOW)) return p;
    const char* q = pos_;
    const char* const end = end_;
    const char* const limit = end - POINT_WINDOW;
    frame_store::writer& store = *writer_;
    entry_hint hint = hint_;  // in registers, not behind the store's writes
    const int points = slab_end_;
    // Pieces waiting to be taken begin where this has to stop.
    const char* const pieces_from = pending_piece_ >= 0 ? pieces_->pieces[pending_piece_].begin : nullptr;
    while (p < points && q <= limit) {
        if (pieces_from && skip_spaces(q) >= pieces_from) break;
        const char* const after = parse_plain_point(q, end, store, p, hint);
        if (!after) break;
        q = after;
        ++p;
    }
    hint_ = hint;
    pos_ = const_cast<char*>(q);
    return p;
}

read_status reader_state::read_slab(frame_store& store) {
    store_ = &store;
    points_ = static_cast<int>(store.points());
    const int first = static_cast<int>(store.first_held());
    slab_end_ = first + static_cast<int>(store.held());
    point_ = -1;
    pending_piece_ = -1;
    skip_pending_ = false;
    if (first == 0) {
        // A frame begins: its time.
        ++frame_number_;
        skip_whitespace();
        if (eof_indicator_) {
            if (read_errno_ != 0) {
                error_ = read_error_text();
                return read_status::error;
            }
            return read_status::no_frame;
        }
        if (frame_number_ == 1) {
            frame_start_line_ = line_of(pos_);
            frame_start_offset_ = offset_of(pos_);
        }
        if (!read_real(frame_time_, "a frame time")) return read_status::error;
    }
    store.frame_time = frame_time_;
    store.begin_frame();
    frame_store::writer w(store);
    writer_ = &w;
    struct forget_writer {
        frame_store::writer*& w;
        ~forget_writer() { w = nullptr; }
    } forget{writer_};

    for (int p = first; p < slab_end_;) {
        if (fast_path_) {
            // Pieces while they make headway; then plain points one after
            // another; then the token-by-token reading of one point.
            const int before = p;
            if (pending_piece_ >= 0) p = take_pending(p);
            if (pending_piece_ < 0) p = read_points_parallel(p);
            if (p == before) p = read_points_fast(p);
            if (p > before) continue;
        }
        if (!read_point(p)) return read_status::error;
        ++p;
    }
    // Pieces of the next slab that were left waiting are read again with it.
    if (pending_piece_ >= 0) drop_pieces(pending_piece_);
    pending_piece_ = -1;
    token_start_ = nullptr;
    point_ = -1;
    if (slab_end_ < points_) return read_status::frame;
    if (frame_number_ == 1 && !first_frame_ends_with_grid()) return read_status::error;
    // The last pattern of a frame ends with a whitespace skip: this is where
    // a file that ends in whitespace meets the end of its data. From a pipe,
    // only the whitespace that has arrived is skipped here; the rest waits
    // for at_end(), so that the frame is used as soon as its last value has
    // arrived, not when the writer next writes or closes. So from a file
    // that is followed.
    if (file_size_ < 0 || follow_timeout_ms_ >= 0) {
        while (space_at(pos_)) ++pos_;
        if (pos_ == end_ && !source_done_) {
            skip_pending_ = true;
            return read_status::frame;
        }
    }
    skip_whitespace();
    if (eof_indicator_ && read_errno_ != 0) {
        error_ = read_error_text();
        return read_status::error;
    }
    return read_status::frame;
}

read_status reader_state::read_frame(frame_store& store) {
    store.hold(0, store.points());
    return read_slab(store);
}

bool reader_state::at_end() {
    if (skip_pending_) {
        skip_pending_ = false;
        skip_whitespace();
        // A read error behind the last frame is reported by the next
        // read_frame, as it would have been by this one.
        if (eof_indicator_ && read_errno_ != 0) return false;
    }
    return eof_indicator_;
}

read_status read_frame(frame_stream& stream, frame_store& store) { return stream.state_->read_frame(store); }
read_status read_slab(frame_stream& stream, frame_store& store) { return stream.state_->read_slab(store); }
