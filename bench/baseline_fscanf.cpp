// The straightforward port a user would otherwise write: the C library's
// formatted input with the frame file's three patterns, pow for the squares
// and formatted output for the snapshots. It is the yardstick of the
// end-to-end benchmark, not a reference for results.
#include <cmath>
#include <cstdio>
#include <string>

namespace {

constexpr int N = 64;
constexpr int SLOTS = 15;
constexpr int CHECKPOINTS[] = {0, 60, 100, 200, 300};

double frame_time;
int entry_count[N][N][N];
int entry_id[SLOTS][N][N][N];
double entry_value[SLOTS][N][N][N];
double sum_sq[N][N][N];

void read_frame(std::FILE* in) {
    std::fscanf(in, "%lf", &frame_time);
    for (int i = 0; i < N; ++i)
        for (int j = 0; j < N; ++j)
            for (int k = 0; k < N; ++k) {
                std::fscanf(in, "%d   ", &entry_count[i][j][k]);
                for (int l = 1; l <= entry_count[i][j][k] && l < SLOTS; ++l)
                    std::fscanf(in, "%d  %lf  ", &entry_id[l][i][j][k], &entry_value[l][i][j][k]);
            }
}

void sum_squares() {
    for (int i = 0; i < N; ++i)
        for (int j = 0; j < N; ++j)
            for (int k = 0; k < N; ++k) {
                double s = 0.0;
                for (int l = 1; l <= entry_count[i][j][k] && l < SLOTS; ++l)
                    s += std::pow(entry_value[l][i][j][k], 2.0);
                sum_sq[i][j][k] = s;
            }
}

void write_snapshot(int t) {
    const std::string name = "grain_" + std::to_string(t) + ".dat";
    std::FILE* out = std::fopen(name.c_str(), "a");
    if (!out) return;
    std::fprintf(out, "%e \n", frame_time);
    for (int i = 0; i < N; ++i)
        for (int j = 0; j < N; ++j)
            for (int k = 0; k < N; ++k) std::fprintf(out, "%e  ", sum_sq[i][j][k]);
    std::fprintf(out, "\n");
    std::fclose(out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: baseline_fscanf FRAME_FILE\n");
        return 2;
    }
    std::FILE* in = std::fopen(argv[1], "r");
    if (!in) {
        std::perror(argv[1]);
        return 1;
    }
    int next = 0;
    do {
        read_frame(in);
        sum_squares();
        if (next < 5 && std::fabs(frame_time - CHECKPOINTS[next]) <= 1.0) write_snapshot(CHECKPOINTS[next++]);
    } while (!std::feof(in) && !std::ferror(in));
    std::fclose(in);
    return 0;
}
