/*
 * Turns a text stream of frames into the contents of frame_store, one frame per read_frame call.
 * Bytes pass through a sliding buffer that fill tops up and compact shifts down, while running
 * offsets and line counts keep error positions exact after bytes have left it. read_int and
 * read_real try a quick parse inside the buffer and hand whatever they cannot settle to the exact
 * readers, which go byte by byte through peek. A stream has to be opened or attached before the
 * first read, and each read_frame call starts where the last one stopped.
 */
#include "frame_reader.h"

#include "frame_store.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

frame_store_t frame_store;

namespace {

constexpr std::size_t READ_CHUNK = std::size_t{1} << 20;  // bytes per read()
// Two chunks, so that a full chunk still fits behind the tail compact keeps, which is shorter than
// half a chunk.
constexpr std::size_t BUFFER_CAPACITY = 2 * READ_CHUNK;
// Bytes the fast path wants in view before a token: more than any plain
// number needs, so a token it accepts never runs into the buffer's end.
constexpr std::size_t FAST_WINDOW = 128;
constexpr int MAX_PLAIN_INT_DIGITS = 9;  // always fits in 32 bits
constexpr unsigned char DATA_END_BYTE = 0x1A;
constexpr char SENTINEL = '\0';  // neither whitespace nor part of a number

constexpr bool is_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }
constexpr bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

struct space_table {
    bool space[256];
    constexpr space_table() : space() {
        for (int c = 0; c < 256; ++c) space[c] = is_space(static_cast<unsigned char>(c));
    }
};
constexpr space_table SPACES;

// The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed.
inline bool space_at(const char* p) { return SPACES.space[static_cast<unsigned char>(*p)]; }

std::string describe_byte(int c) {
    char text[32];
    if (c >= 0x21 && c <= 0x7E)
        std::snprintf(text, sizeof text, "'%c'", c);
    else
        std::snprintf(text, sizeof text, "byte 0x%02X", c);
    return text;
}

locale_t c_locale() {
    static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return loc;
}

// Converts the text of a real already checked against the token syntax
// (no leading '+'). Out-of-range values go through strtod for its
// overflow to infinity and gradual underflow.
double convert_real(const std::string& text) {
    double value = 0.0;
    const char* first = text.data();
    const char* last = first + text.size();
    auto [ptr, ec] = std::from_chars(first, last, value);
    if (ec == std::errc() && ptr == last) return value;
    // The fixed C locale keeps '.' the decimal point whatever locale the process has set.
    return strtod_l(text.c_str(), nullptr, c_locale());
}

}  // namespace

frame_stream::frame_stream() = default;
frame_stream::~frame_stream() { close(); }

bool frame_stream::open(const std::string& path, std::string& error) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open '" + path + "': " + std::strerror(errno);
        return false;
    }
    struct stat st;
    // Opening a directory read-only succeeds and only a later read would fail, so it is turned
    // down here.
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        error = "cannot open '" + path + "': " + std::strerror(EISDIR);
        return false;
    }
    attach(fd, path);
    return true;
}

// Takes ownership of fd, closing the descriptor held before, and resets the buffer positions, line
// counts and error state. The buffer is allocated once and reused by later streams.
void frame_stream::attach(int fd, const std::string& display_name) {
    close();
    fd_ = fd;
    name_ = display_name;
    // The extra byte holds the sentinel when the buffer is filled to capacity.
    if (!storage_) storage_ = std::make_unique<char[]>(BUFFER_CAPACITY + 1);
    buf_ = pos_ = end_ = storage_.get();
    *end_ = SENTINEL;
    source_done_ = eof_indicator_ = false;
    buf_offset_ = lines_before_buf_ = line_start_before_buf_ = 0;
    frame_number_ = 0;
    read_errno_ = 0;
    token_start_ = nullptr;
    error_.clear();
    struct stat st;
    file_size_ = (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) ? st.st_size : -1;
#ifdef POSIX_FADV_SEQUENTIAL
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
}

void frame_stream::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::uint64_t frame_stream::bytes_consumed() const {
    return buf_offset_ + static_cast<std::uint64_t>(pos_ - buf_);
}

// Moves the unread bytes to the front of the buffer. Only pos_, end_ and token_start_ are shifted
// along, so a caller's own pointers into the buffer go stale across fill, ensure or peek.
void frame_stream::compact() {
    char* keep = pos_;
    // The token's start is kept for error messages unless that would hold on to half a chunk or
    // more; then token_start_ becomes null below.
    if (token_start_ && token_start_ < keep && static_cast<std::size_t>(end_ - token_start_) < READ_CHUNK / 2)
        keep = token_start_;
    const std::size_t dropped = static_cast<std::size_t>(keep - buf_);
    if (dropped == 0) return;
    // Line accounting for the bytes that leave the buffer.
    const char* last_lf = nullptr;
    std::uint64_t lfs = 0;
    for (const char* p = buf_; (p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(keep - p)))); ++p) {
        ++lfs;
        last_lf = p;
    }
    lines_before_buf_ += lfs;
    // With buf_offset_ 1000 and the last dropped newline at index 49, the current line starts at
    // stream offset 1050.
    if (last_lf) line_start_before_buf_ = buf_offset_ + static_cast<std::uint64_t>(last_lf - buf_) + 1;
    const std::size_t kept = static_cast<std::size_t>(end_ - keep);
    std::memmove(buf_, keep, kept);
    buf_offset_ += dropped;
    pos_ -= dropped;
    if (token_start_) token_start_ = token_start_ >= keep ? token_start_ - dropped : nullptr;
    end_ = buf_ + kept;
    *end_ = SENTINEL;
}

// Appends at most one chunk and returns whether new bytes became readable. False is final: each
// way to it leaves source_done_ set.
bool frame_stream::fill() {
    if (source_done_) return false;
    if (static_cast<std::size_t>(buf_ + BUFFER_CAPACITY - end_) < READ_CHUNK) compact();
    const std::size_t room = std::min(READ_CHUNK, static_cast<std::size_t>(buf_ + BUFFER_CAPACITY - end_));
    ssize_t got;
    do {
        got = ::read(fd_, end_, room);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
        if (got < 0) read_errno_ = errno;
        source_done_ = true;
        return false;
    }
    char* fresh = end_;
    end_ += got;
    // The data stop at this byte: it and whatever follows are cut off. If it is the first new
    // byte, nothing was gained and the result is false.
    if (char* stop = static_cast<char*>(std::memchr(fresh, DATA_END_BYTE, static_cast<std::size_t>(got)))) {
        end_ = stop;
        source_done_ = true;
    }
    *end_ = SENTINEL;
    return end_ > fresh;
}

bool frame_stream::ensure(std::size_t n) {
    while (static_cast<std::size_t>(end_ - pos_) < n) {
        if (!fill()) return false;
    }
    return true;
}

// Returns the next byte without consuming it, refilling as needed, or -1 at the end of the data or
// after a read error; read_errno_ tells those two apart.
int frame_stream::peek() {
    if (pos_ < end_) return static_cast<unsigned char>(*pos_);
    while (fill()) {
        if (pos_ < end_) return static_cast<unsigned char>(*pos_);
    }
    eof_indicator_ = true;
    return -1;
}

void frame_stream::skip_whitespace() {
    for (;;) {
        while (space_at(pos_)) ++pos_;
        // The sentinel stops the scan at end_, but a zero byte in the data stops it too; the
        // position tells them apart.
        if (pos_ < end_) return;
        if (peek() < 0) return;
    }
}

std::string frame_stream::position_of(const char* where) const {
    std::uint64_t line = lines_before_buf_ + 1;
    std::uint64_t line_start = line_start_before_buf_;
    for (const char* p = buf_; (p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(where - p)))); ++p) {
        ++line;
        line_start = buf_offset_ + static_cast<std::uint64_t>(p - buf_) + 1;
    }
    const std::uint64_t offset = buf_offset_ + static_cast<std::uint64_t>(where - buf_);
    return name_ + ":" + std::to_string(line) + ":" + std::to_string(offset - line_start + 1);
}

std::string frame_stream::context() const {
    std::string text = "frame " + std::to_string(frame_number_);
    if (point_ >= 0) {
        // Undoes the flat point number: 4163 gives i = 1, j = 65 % 64 = 1 and k = 3.
        const int i = point_ / (GRID_N * GRID_N), j = point_ / GRID_N % GRID_N, k = point_ % GRID_N;
        text += ", point (" + std::to_string(i) + ", " + std::to_string(j) + ", " + std::to_string(k) + ")";
    }
    return text;
}

void frame_stream::fail_at(const char* where, const std::string& message) {
    error_ = position_of(where) + ": " + context() + ": " + message;
}

void frame_stream::fail_bad_token(const char* what) {
    const int c = peek();
    if (c < 0) {
        if (read_errno_ != 0) {
            error_ = name_ + ": read error: " + std::strerror(read_errno_);
            return;
        }
        // point_ is the index of the point being read, so it equals the number of points completed
        // before it.
        const int done = point_ < 0 ? 0 : point_;
        error_ = position_of(pos_) + ": frame " + std::to_string(frame_number_) +
                 " is incomplete: the data end after point " + std::to_string(done) + " of " +
                 std::to_string(GRID_POINTS);
        return;
    }
    fail_at(pos_, std::string("expected ") + what + ", found " + describe_byte(c));
}

// %d: optional sign, one or more digits; ends before the first non-digit.
bool frame_stream::read_int_exact(std::int32_t& out, const char* what) {
    skip_whitespace();
    // Stays set after a successful read, so that read_frame can point at a count it rejects.
    token_start_ = pos_;
    bool negative = false;
    int c = peek();
    if (c == '+' || c == '-') {
        negative = c == '-';
        ++pos_;
        c = peek();
    }
    if (c < 0 || !is_digit(static_cast<unsigned char>(c))) {
        token_start_ = nullptr;
        fail_bad_token(what);
        return false;
    }
    std::uint64_t magnitude = 0;
    bool too_large = false;
    while (c >= 0 && is_digit(static_cast<unsigned char>(c))) {
        magnitude = magnitude * 10 + static_cast<unsigned>(c - '0');
        // Once too large, the value is pinned at 2^32, so the next step reaches only about 4.3e10
        // and a digit string of any length cannot wrap the 64 bits.
        if (magnitude > (std::uint64_t{1} << 31)) {
            too_large = true;
            magnitude = std::uint64_t{1} << 32;
        }
        ++pos_;
        c = peek();
    }
    // The negative side reaches one further: -2147483648 is accepted, 2147483648 is not.
    const std::uint64_t limit = negative ? (std::uint64_t{1} << 31) : (std::uint64_t{1} << 31) - 1;
    if (too_large || magnitude > limit) {
        // A very long number may have lost its start to compact; the error then points at its end
        // and quotes no digits.
        const char* start = token_start_ ? token_start_ : pos_;
        token_start_ = nullptr;
        fail_at(start, "the number " + std::string(start, static_cast<const char*>(pos_)) + " does not fit in 32 bits");
        return false;
    }
    // Negating in 64 bits keeps a magnitude of 2^31 from overflowing.
    out = negative ? static_cast<std::int32_t>(-static_cast<std::int64_t>(magnitude))
                   : static_cast<std::int32_t>(magnitude);
    return true;
}

// %lf: optional sign, digits, optional '.' and digits (at least one digit in
// all), then an optional exponent. An exponent letter, and its sign, with no
// digit after them are consumed and leave the number as it was before them.
bool frame_stream::read_real_exact(double& out, const char* what) {
    skip_whitespace();
    // The text is copied because a refill may move the buffer in mid-number. A '+' is left out,
    // since from_chars does not accept one.
    token_.clear();
    int c = peek();
    if (c == '+' || c == '-') {
        if (c == '-') token_.push_back('-');
        ++pos_;
        c = peek();
    }
    int digits = 0;
    while (c >= 0 && is_digit(static_cast<unsigned char>(c))) {
        token_.push_back(static_cast<char>(c));
        ++digits;
        ++pos_;
        c = peek();
    }
    if (c == '.') {
        token_.push_back('.');
        ++pos_;
        c = peek();
        while (c >= 0 && is_digit(static_cast<unsigned char>(c))) {
            token_.push_back(static_cast<char>(c));
            ++digits;
            ++pos_;
            c = peek();
        }
    }
    if (digits == 0) {
        fail_bad_token(what);
        return false;
    }
    if (c == 'e' || c == 'E') {
        const std::size_t mantissa_length = token_.size();
        token_.push_back('e');
        ++pos_;
        c = peek();
        if (c == '+' || c == '-') {
            token_.push_back(static_cast<char>(c));
            ++pos_;
            c = peek();
        }
        bool exponent_digits = false;
        while (c >= 0 && is_digit(static_cast<unsigned char>(c))) {
            token_.push_back(static_cast<char>(c));
            exponent_digits = true;
            ++pos_;
            c = peek();
        }
        if (!exponent_digits) token_.resize(mantissa_length);
    }
    out = convert_real(token_);
    return true;
}

// Accepts only an optional '-', up to nine digits and a whitespace byte after them. Anything else,
// including the last tokens of the stream where ensure fails, is read again from its first byte by
// read_int_exact.
bool frame_stream::read_int(std::int32_t& out, const char* what) {
    if (fast_path_ && ensure(FAST_WINDOW)) {
        char* p = pos_;
        while (space_at(p)) ++p;
        pos_ = p;
        // Needs at least 11 bytes in view: a sign, nine digits and the byte that ends them.
        if (static_cast<std::size_t>(end_ - p) > MAX_PLAIN_INT_DIGITS + 1) {
            const bool negative = *p == '-';
            const char* q = p + negative;
            std::int32_t magnitude = 0;
            int n = 0;
            while (n < MAX_PLAIN_INT_DIGITS && is_digit(static_cast<unsigned char>(q[n]))) {
                magnitude = magnitude * 10 + (q[n] - '0');
                ++n;
            }
            // A tenth digit fails this test, and so does "12.5", where the exact reader takes 12
            // and leaves ".5" unread.
            if (n > 0 && space_at(q + n)) {
                token_start_ = p;
                pos_ = const_cast<char*>(q + n);
                out = negative ? -magnitude : magnitude;
                return true;
            }
        }
    }
    return read_int_exact(out, what);
}

bool frame_stream::read_real(double& out, const char* what) {
    if (fast_path_ && ensure(FAST_WINDOW)) {
        char* p = pos_;
        while (space_at(p)) ++p;
        pos_ = p;
        const char* q = p + (*p == '-');
        // Requiring a digit here keeps out "inf" and "nan", which from_chars would otherwise
        // accept.
        if (is_digit(static_cast<unsigned char>(*q)) || (*q == '.' && is_digit(static_cast<unsigned char>(q[1])))) {
            double value;
            auto [ptr, ec] = std::from_chars(p, static_cast<const char*>(end_), value);
            // A number that touches end_ meets the sentinel, not whitespace, so one cut off by the
            // buffer's end is never taken as complete. Out-of-range values also go on to the exact
            // reader.
            if (ec == std::errc() && space_at(ptr)) {
                pos_ = const_cast<char*>(ptr);
                out = value;
                return true;
            }
        }
    }
    return read_real_exact(out, what);
}

// Overwrites frame_store in place, so after an error it may hold a mix of the new frame and the
// one before. If only whitespace is left, the result is no_frame and the store is untouched.
read_status read_frame(frame_stream& s) {
    ++s.frame_number_;
    s.point_ = -1;
    s.skip_whitespace();
    if (s.at_end()) {
        if (s.read_errno_ != 0) {
            s.error_ = s.name_ + ": read error: " + std::strerror(s.read_errno_);
            return read_status::error;
        }
        return read_status::no_frame;
    }
    double time;
    if (!s.read_real(time, "a frame time")) return read_status::error;
    frame_store.frame_time = time;

    // The grid arrays are contiguous with k innermost, so one running index p addresses the same
    // point in each of them.
    std::int32_t* counts = &frame_store.entry_count[0][0][0];
    for (int p = 0; p < GRID_POINTS; ++p) {
        s.point_ = p;
        std::int32_t count;
        if (!s.read_int(count, "an entry count")) return read_status::error;
        // Checked before any entry is stored, because a larger count would run past the last slot
        // of the entry arrays.
        if (count > MAX_ENTRIES) {
            s.fail_at(s.token_start_ ? s.token_start_ : s.pos_,
                      "entry count " + std::to_string(count) + " is above the limit of " + std::to_string(MAX_ENTRIES));
            return read_status::error;
        }
        counts[p] = count;
        for (int l = 1; l <= count; ++l) {
            std::int32_t id;
            double value;
            if (!s.read_int(id, "an entry id") || !s.read_real(value, "an entry value")) return read_status::error;
            (&frame_store.entry_id[l][0][0][0])[p] = id;
            (&frame_store.entry_value[l][0][0][0])[p] = value;
        }
    }
    // Lets go of the last entry id, so that a refill during the skip below need not keep its text.
    s.token_start_ = nullptr;
    s.point_ = -1;
    // The last pattern of a frame ends with a whitespace skip: this is where
    // a file that ends in whitespace meets the end of its data.
    s.skip_whitespace();
    // A read failure here turns the result into an error even though the frame's points have all
    // been stored.
    if (s.at_end() && s.read_errno_ != 0) {
        s.error_ = s.name_ + ": read error: " + std::strerror(s.read_errno_);
        return read_status::error;
    }
    return read_status::frame;
}
