// Writes one frame of an N^3 grid to standard output, made to be piped
// into the program rather than stored: grains are cubes of 16 points a
// side, a point inside one has the entry "1 ID 1", a point on a face
// between two cubes two entries. Its text is about 10 bytes a point, so a
// 1024^3 frame (11 GB) goes through a pipe in seconds.
//
//   cube_frame N [TIME] | grainview --grid N ... -
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

constexpr int SIDE = 16;

char* put(char* at, long value) { return std::to_chars(at, at + 24, value).ptr; }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: cube_frame N [TIME]\n");
        return 2;
    }
    const long n = std::atol(argv[1]);
    if (n < 1) return 2;
    const long cubes = (n + SIDE - 1) / SIDE;
    std::string out = std::string(argc == 3 ? argv[2] : "0") + "\n";
    std::string row;
    for (long i = 0; i < n; ++i)
        for (long j = 0; j < n; ++j) {
            // A row's text depends on its cube column and whether it lies on
            // a face across i or j.
            row.resize(static_cast<std::size_t>(n) * 48);
            char* at = row.data();
            const bool face = i % SIDE == 0 || j % SIDE == 0;
            for (long k = 0; k < n; ++k) {
                const long id = ((i / SIDE) * cubes + j / SIDE) * cubes + k / SIDE;
                if (face || k % SIDE == 0) {
                    const long other = id ^ 1;  // a grain beside it
                    at = put(at, 2);
                    *at++ = ' ';
                    at = put(at, id);
                    for (const char c : std::string_view(" 0.7 ")) *at++ = c;
                    at = put(at, other);
                    for (const char c : std::string_view(" 0.3\n")) *at++ = c;
                } else {
                    for (const char c : std::string_view("1 ")) *at++ = c;
                    at = put(at, id);
                    for (const char c : std::string_view(" 1\n")) *at++ = c;
                }
            }
            out.append(row.data(), static_cast<std::size_t>(at - row.data()));
            if (out.size() >= (std::size_t{8} << 20)) {
                if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size()) return 1;
                out.clear();
            }
        }
    if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0) return 1;
    return 0;
}
