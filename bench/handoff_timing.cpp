// handoff_timing BYTES RUNS: hands a buffer of BYTES bytes to `swappy -f -` (put the stand-in
// first on PATH) RUNS times the way the tool hands over its PNG, and prints the median and the
// fastest wall time in milliseconds, spawn and wait included.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "front_end/swappy_handoff.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: handoff_timing BYTES RUNS\n");
        return 2;
    }
    const std::size_t bytes = std::strtoull(argv[1], nullptr, 10);
    const int runs = std::atoi(argv[2]);
    if (runs < 1) {
        std::fprintf(stderr, "handoff_timing: RUNS must be at least 1\n");
        return 2;
    }
    std::vector<std::uint8_t> png(bytes);
    for (std::size_t i = 0; i < bytes; ++i)
        png[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
    std::vector<double> ms;
    for (int r = 0; r < runs; ++r) {
        const auto start = std::chrono::steady_clock::now();
        const morvex::Status sent = morvex::send_to_swappy(png, "handoff");
        const auto end = std::chrono::steady_clock::now();
        if (!sent) {
            std::fprintf(stderr, "handoff_timing: %s\n", morvex::one_line(sent.error()).c_str());
            return 1;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    }
    std::sort(ms.begin(), ms.end());
    std::printf("%.3f\t%.3f\n", ms[ms.size() / 2], ms.front());
    return 0;
}
