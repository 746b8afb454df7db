// Both estimators on shapes of path in simulated time: what a call over them keeps of its pictures, its latency and
// the path.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "jp2pex/p2pex_bw.h"
#include "jutp/utp_bw.h"
#include "path_model.h"

namespace jme::test {
namespace {

enum class method { jutp, jp2pex };

std::unique_ptr<p2p::estimator> make(method kind, p2p::estimator_host& host) {
    static log_module module{"test"};
    static const p2p::log_target log{module, "model"};
    if (kind == method::jutp) return std::make_unique<utp_bw>(host, log, p2p::bandwidth_trace{});
    return std::make_unique<p2pex_bw>(host);
}

/// What a call kept over the seconds judged.
struct kept {
    uint32_t median_ms = 0;
    uint32_t worst_ms = 0;
    double pictures = 0;           ///< a second
    double share_kbps = 0;         ///< the video's, on average
    uint32_t worst_second_ms = 0;  ///< the worst of the seconds' last pictures, as a receiver prints them

    friend std::ostream& operator<<(std::ostream& out, const kept& k) {
        return out << "median " << k.median_ms << " ms, worst " << k.worst_ms << " ms, " << k.pictures
                   << " pictures a second, share " << k.share_kbps << " kbit/s";
    }
};

kept judge(std::span<const call_second> seconds) {
    kept result;
    std::vector<uint32_t> latencies;
    for (const call_second& second : seconds) {
        latencies.insert(latencies.end(), second.latencies.begin(), second.latencies.end());
        result.pictures += second.pictures;
        result.share_kbps += second.share_kbps;
        if (!second.latencies.empty())
            result.worst_second_ms = std::max(result.worst_second_ms, second.latencies.back());
    }
    result.pictures /= static_cast<double>(seconds.size());
    result.share_kbps /= static_cast<double>(seconds.size());
    if (latencies.empty()) return result;
    std::ranges::sort(latencies);
    result.median_ms = latencies[latencies.size() / 2];
    result.worst_ms = latencies.back();
    return result;
}

struct path_case {
    const char* name;
    method kind;
    path_shape shape;
    uint32_t seconds;
    uint32_t judged;  ///< the last seconds
    uint32_t median_ms;
    uint32_t worst_ms;
    double least_share;  ///< of the path's last rate

    friend void PrintTo(const path_case& c, std::ostream* out) { *out << c.name; }
};

// The call beside a download keeps its latency and pictures, and holds what the queue still gives it; alone it uses
// most of the path; after a fall it stays below what the narrower path carries.
const path_case cases[] = {
    // jutp's hop speed here is a rung above the path's, and it leaves more room below it than on a real path.
    {"jutp alone on 400", method::jutp, {.kbps = 400}, 60, 30, 400, 1500, 0.5},
    {"jutp alone on 1000", method::jutp, {.kbps = 1000}, 60, 30, 400, 1500, 0.4},
    {"jutp beside a download on 400", method::jutp, {.kbps = 400, .bulk_from_s = 20}, 80, 30, 400, 1500, 0.15},
    {"jutp beside a download on 1000", method::jutp, {.kbps = 1000, .bulk_from_s = 20}, 80, 30, 400, 1500, 0.075},
    {"jutp beside a download on 200", method::jutp, {.kbps = 200, .bulk_from_s = 20}, 80, 30, 400, 1500, 0.3},
    {"rtdp beside a download on 200", method::jp2pex, {.kbps = 200, .bulk_from_s = 20}, 80, 30, 400, 1500, 0.3},
    {"rtdp alone on 400", method::jp2pex, {.kbps = 400}, 60, 30, 400, 1500, 0.6},
    {"rtdp alone on 1000", method::jp2pex, {.kbps = 1000}, 60, 30, 400, 1500, 0.6},
    {"rtdp beside a download on 400", method::jp2pex, {.kbps = 400, .bulk_from_s = 20}, 80, 30, 400, 1500, 0.15},
    {"rtdp beside a download on 1000", method::jp2pex, {.kbps = 1000, .bulk_from_s = 20}, 80, 30, 400, 1500, 0.1},
    {"rtdp after a fall from 1200 to 400",
     method::jp2pex,
     {.kbps = 1200, .changes = {{30, 400}}},
     120,
     70,
     400,
     1000,
     0.6},
    // A mark learnt on a narrow spell: past it, probes a tenth at a time, not the doubling pace past the wider path.
    {"rtdp back on a wider path after a narrow spell",
     method::jp2pex,
     {.kbps = 1200, .changes = {{30, 150}, {60, 400}}},
     120,
     50,
     400,
     500,
     0.6},
    {"jutp after a fall from 1200 to 400",
     method::jutp,
     {.kbps = 1200, .changes = {{30, 400}}},
     120,
     70,
     400,
     1000,
     0.5},
};

class estimator_path : public testing::TestWithParam<path_case> {};

TEST_P(estimator_path, keeps_pictures_and_latency) {
    const path_case& c = GetParam();
    path_model model(c.shape, [&](p2p::estimator_host& host) { return make(c.kind, host); });
    const std::vector<call_second> seconds = model.run(c.seconds);
    const kept k = judge(std::span(seconds).last(c.judged));
    std::string trace;
    for (size_t s = 0; s < seconds.size(); ++s) {
        const call_second& second = seconds[s];
        trace += std::to_string(s + 1) + ": " + std::to_string(second.pictures) + " pictures, last " +
                 std::to_string(second.latencies.empty() ? 0 : second.latencies.back()) + " ms, share " +
                 std::to_string(second.share_kbps) + ", hop " + std::to_string(second.hop_kbps) + ", own " +
                 std::to_string(second.own_kbps) + "\n";
    }
    const uint32_t path_kbps = c.shape.changes.empty() ? c.shape.kbps : c.shape.changes.back().kbps;
    EXPECT_LE(k.median_ms, c.median_ms) << k;
    EXPECT_LE(k.worst_ms, c.worst_ms) << k;
    EXPECT_GE(k.pictures, 20) << k;
    EXPECT_GE(k.share_kbps, c.least_share * path_kbps) << k;
    if (HasFailure()) std::cout << trace << model.estimator().status() << '\n';
}

INSTANTIATE_TEST_SUITE_P(, estimator_path, testing::ValuesIn(cases), [](const auto& param_info) {
    std::string name = param_info.param.name;
    std::ranges::replace_if(
        name, [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
    return name;
});

}  // namespace
}  // namespace jme::test
