// The reader on one thread, frame by frame, for each number form that
// simulations write: the demo generator's frames as they are, and the same
// entries printed again with %.6e (one- and two-digit ids), %f and %g (the
// generator's ids, and one- or two-digit ones), with CR LF line ends and
// nine-digit ids, and tab-separated with %.3E. Each frame sits in an in-memory
// file, so reading it costs no disk.
#include "core/frame_store.h"
#include "core/worker_pool.h"
#include "reading/frame_reader.h"
#include "tools/frame_generator.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace {

enum form { generator, exponent6, fixed6, general6, crlf_wide, fixed6_narrow, general6_narrow, tabs_e3, FORMS };
const char* const FORM_NAMES[FORMS] = {"generator",    "e6_narrow_ids", "f",      "g", "crlf_wide_ids_e6",
                                       "f_narrow_ids", "g_narrow_ids",  "tabs_e3"};

frame_store& store() {
    static frame_store the_store;
    return the_store;
}

int memory_file(const std::string& text) {
    const int fd = memfd_create("frame", MFD_CLOEXEC);
    if (fd < 0) return -1;
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t put = ::write(fd, text.data() + done, text.size() - done);
        if (put <= 0) return -1;
        done += static_cast<std::size_t>(put);
    }
    return fd;
}

bool read_once(int fd, std::string& error) {
    frame_stream stream;
    lseek(fd, 0, SEEK_SET);
    stream.attach(dup(fd), "frame");
    if (read_frame(stream, store()) != read_status::frame) {
        error = stream.error_message();
        return false;
    }
    return true;
}

// The generator's frame read into the store, then printed in the form.
std::string frame_in_form(form f) {
    const std::string generated = generated_frame_text(generator_options{}, 0.0);
    if (f == generator) return generated;
    const int fd = memory_file(generated);
    std::string error;
    const bool ok = read_once(fd, error);
    ::close(fd);
    if (!ok) return {};
    const frame_store& s = store();
    std::string text = "0.000000e+00";
    const char* const line_end = f == crlf_wide ? "\r\n" : "\n";
    text += line_end;
    char buf[64];
    for (std::size_t p = 0; p < s.points(); ++p) {
        text += std::to_string(s.count(p));
        for (int l = 1; l <= s.count(p); ++l) {
            const std::int32_t id = s.id(p, l);
            const double v = s.value(p, l);
            switch (f) {
                case exponent6: std::snprintf(buf, sizeof buf, " %d %.6e", id % 97, v); break;
                case fixed6: std::snprintf(buf, sizeof buf, " %d %f", id, v); break;
                case general6: std::snprintf(buf, sizeof buf, " %d %g", id, v); break;
                case fixed6_narrow: std::snprintf(buf, sizeof buf, " %d %f", id % 97, v); break;
                case general6_narrow: std::snprintf(buf, sizeof buf, " %d %g", id % 97, v); break;
                case tabs_e3: std::snprintf(buf, sizeof buf, "\t%d\t%.3E", id % 4096, v); break;
                default: std::snprintf(buf, sizeof buf, " %d %.6e", 100000000 + id, v); break;
            }
            text += buf;
        }
        text += line_end;
    }
    return text;
}

struct frame_file {
    int fd = -1;
    std::size_t size = 0;
};

const frame_file& file_of(form f) {
    static frame_file files[FORMS];
    if (files[f].fd < 0) {
        const std::string text = frame_in_form(f);
        files[f] = {text.empty() ? -1 : memory_file(text), text.size()};
    }
    return files[f];
}

// Argument: the form.
void BM_read_form(benchmark::State& state) {
    const form f = static_cast<form>(state.range(0));
    state.SetLabel(FORM_NAMES[f]);
    shared_pool().set_threads(1);
    const frame_file& file = file_of(f);
    if (file.fd < 0) {
        state.SkipWithError("cannot make the frame file");
        return;
    }
    std::string error;
    for (auto _ : state) {
        if (!read_once(file.fd, error)) {
            state.SkipWithError(error.c_str());
            break;
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.size));
    state.counters["frame_MB"] = static_cast<double>(file.size) / 1e6;
}

BENCHMARK(BM_read_form)->DenseRange(0, FORMS - 1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
