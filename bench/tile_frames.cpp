// Makes frames of a larger grid from a 64^3 frame file written one point
// per line: point (i, j, k) of the new grid copies point (i % 64, j % 64,
// k % 64), so the entry shapes and the line lengths stay those of the input.
//
//   tile_frames N FRAMES < in.txt > out.txt
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr int SOURCE_N = 64;

bool read_line(std::FILE* in, std::string& line) {
    line.clear();
    int c;
    while ((c = std::getc(in)) != EOF && c != '\n') line.push_back(static_cast<char>(c));
    return c != EOF || !line.empty();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: tile_frames N FRAMES < in.txt > out.txt\n");
        return 2;
    }
    const int n = std::atoi(argv[1]);
    const int frames = std::atoi(argv[2]);
    if (n < 1 || frames < 1) return 2;
    std::vector<std::string> points(static_cast<std::size_t>(SOURCE_N) * SOURCE_N * SOURCE_N);
    std::string time;
    for (int f = 0; f < frames; ++f) {
        if (!read_line(stdin, time)) break;
        for (std::string& p : points)
            if (!read_line(stdin, p)) {
                std::fprintf(stderr, "tile_frames: the input ends inside a frame\n");
                return 1;
            }
        std::fprintf(stdout, "%s\n", time.c_str());
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j)
                for (int k = 0; k < n; ++k) {
                    const std::string& p =
                        points[(static_cast<std::size_t>(i % SOURCE_N) * SOURCE_N + j % SOURCE_N) * SOURCE_N +
                               k % SOURCE_N];
                    std::fwrite(p.data(), 1, p.size(), stdout);
                    std::fputc('\n', stdout);
                }
    }
    if (std::fflush(stdout) != 0) {
        std::perror("tile_frames");
        return 1;
    }
    return 0;
}
