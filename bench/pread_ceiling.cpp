// The machine's ceiling for getting a file's bytes into memory: N threads
// each pread their share of the file in 256 KiB reads into a buffer of
// their own, touching nothing else. Prints the seconds it took.
//
//   pread_ceiling FILE THREADS
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: pread_ceiling FILE THREADS\n");
        return 2;
    }
    const int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    const int threads = std::max(1, std::atoi(argv[2]));
    constexpr std::size_t READ = std::size_t{256} << 10;
    const std::size_t size = static_cast<std::size_t>(st.st_size);
    const std::size_t share = (size + static_cast<std::size_t>(threads) - 1) / static_cast<std::size_t>(threads);
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([=] {
            std::vector<char> buffer(READ);
            const std::size_t from = share * static_cast<std::size_t>(t);
            const std::size_t to = std::min(size, from + share);
            for (std::size_t at = from; at < to;) {
                const ssize_t got = pread(fd, buffer.data(), std::min(READ, to - at), static_cast<off_t>(at));
                if (got <= 0) break;
                at += static_cast<std::size_t>(got);
            }
        });
    }
    for (std::thread& w : workers) w.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%.6f\n", seconds);
    return 0;
}
