#include "bench/support/measure.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <limits>
#include <vector>

#include "support/peer.h"

namespace jme::bench {
namespace {

double children_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    const auto seconds = [](timeval time) { return double(time.tv_sec) + double(time.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double median_of(int rounds, const std::function<double()>& measure) {
    std::vector<double> values;
    for (int round = 0; round < rounds; ++round) values.push_back(measure());
    return median(std::move(values));
}

}  // namespace

double median(std::vector<double> values) {
    std::ranges::sort(values);
    const size_t middle = values.size() / 2;
    return values.size() % 2 != 0 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

double cpu_seconds() {
    return double(std::clock()) / CLOCKS_PER_SEC;
}

double cpu_seconds(const std::function<void()>& work) {
    const double start = cpu_seconds();
    work();
    return cpu_seconds() - start;
}

double best_cpu_seconds(const std::function<void()>& work, int rounds) {
    double best = std::numeric_limits<double>::infinity();
    for (int round = 0; round < rounds; ++round) best = std::min(best, cpu_seconds(work));
    return best;
}

double command_cpu_seconds(const std::string& command) {
    const double start = children_cpu_seconds();
    test::run(command);
    return children_cpu_seconds() - start;
}

double median_cpu_seconds(const std::function<void()>& work, int rounds) {
    return median_of(rounds, [&] { return cpu_seconds(work); });
}

double median_command_cpu_seconds(const std::string& command, int rounds) {
    return median_of(rounds, [&] { return command_cpu_seconds(command); });
}

void report(const figure& result) {
    std::printf("| %s | %.4g %s | %s | %.4g %s | %.2f | %s |\n", result.what.c_str(), result.ours, result.unit.c_str(),
                result.peer.c_str(), result.theirs, result.unit.c_str(),
                result.theirs != 0 ? result.ours / result.theirs : 0.0,
                result.goal.empty() ? "none" : result.goal.c_str());
    std::fflush(stdout);
}

}  // namespace jme::bench
