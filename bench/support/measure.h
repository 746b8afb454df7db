// Measuring, and reporting a figure beside that of a peer from the same run. scripts/bench makes one table of them.
#pragma once

#include <benchmark/benchmark.h>

#include <functional>
#include <string>
#include <vector>

namespace jme::bench {

/// The processor time of this process so far, all threads.
double cpu_seconds();

/// The processor time that one round of `work` takes.
double cpu_seconds(const std::function<void()>& work);

/// The middle value, or the mean of the two middle ones.
double median(std::vector<double> values);

/// The processor time that `work` takes: the least of several rounds, which is the one least disturbed.
double best_cpu_seconds(const std::function<void()>& work, int rounds = 5);

/// The processor time that a shell command takes, with its children.
double command_cpu_seconds(const std::string& command);

/// The median processor time of several rounds of `work`: for a figure set beside a peer's measured the same way, so
/// that one disturbed round moves neither.
double median_cpu_seconds(const std::function<void()>& work, int rounds = 5);
double median_command_cpu_seconds(const std::string& command, int rounds = 5);

struct figure {
    std::string what;  ///< "rtmp: serving 200 players"
    std::string unit;
    double ours = 0;
    std::string peer;  ///< what it is held against
    double theirs = 0;
    std::string goal;  ///< for the ratio of ours to theirs, such as "<= 1.5"
};

void report(const figure& result);

}  // namespace jme::bench
