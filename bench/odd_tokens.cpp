// Copies a frame file written one point per line, rewriting the entry
// count of every N-th point with leading zeros and a sign ("+00000000002"),
// a valid form that the fast number shapes leave aside; with a negative N,
// only the count of point -N of the first frame.
//
//   odd_tokens N < in.txt > out.txt
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: odd_tokens N < in.txt > out.txt\n");
        return 2;
    }
    const long every = std::atol(argv[1]);
    long point = 0;  // points seen, over all frames
    std::string line;
    for (int c; (c = std::getchar()) != EOF;) {
        if (c != '\n') {
            line.push_back(static_cast<char>(c));
            continue;
        }
        // A point's line holds a count and its entries; a frame's time line
        // one token alone, with a point or an exponent in it.
        const std::size_t space = line.find(' ');
        const bool is_point = space != std::string::npos || (line.size() <= 2 && !line.empty() &&
                                                             std::isdigit(static_cast<unsigned char>(line[0])));
        if (is_point) {
            ++point;
            const bool odd = every > 0 ? point % every == 0 : point == -every;
            if (odd) {
                const std::size_t digits = space == std::string::npos ? line.size() : space;
                std::string rewritten(1, '+');
                rewritten.append(11 - std::min<std::size_t>(11, digits), '0');
                rewritten.append(line);
                line.swap(rewritten);
            }
        }
        line.push_back('\n');
        std::fwrite(line.data(), 1, line.size(), stdout);
        line.clear();
    }
    if (!line.empty()) std::fwrite(line.data(), 1, line.size(), stdout);
    return 0;
}
