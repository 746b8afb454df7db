// The serial form's cost for each byte, beside memcpy, and a web form's for each parameter. Equal figures at all sizes
// mean that the cost grows linearly.
#include <cstring>

#include "bench/support/measure.h"
#include "pack_kit.h"

namespace jme::bench {
namespace {

constexpr size_t bytes_per_round = 32 << 20;

template <class Work>
double ns_per_byte(size_t size, Work work) {
    const size_t repeats = bytes_per_round / size + 1;
    const double seconds = best_cpu_seconds([&] {
        for (size_t i = 0; i < repeats; ++i) {
            benchmark::DoNotOptimize(work());
            benchmark::ClobberMemory();
        }
    });
    return seconds * 1e9 / static_cast<double>(repeats * size);
}

struct cost {
    double encoding;
    double decoding;
};

cost measure(const char* what, const std::string& members, const std::string& entry, int entries) {
    const test::definition def = test::struct_of("<rows counts='-1000000'>" + members + "</rows>");
    std::string json = "{rows:[" + entry;
    for (int i = 1; i < entries; ++i) json += "," + entry;
    const auto record = test::record_from(def, json + "]}");

    // With its base, a form can be decoded in place again and again.
    byte_vector form = test::serial_of(def, record.get(), pack_with_base);
    byte_vector copy(form.size());
    const size_t size = form.size();
    const double copying = ns_per_byte(size, [&] { return std::memcpy(copy.data(), form.data(), size); });
    const double encoding =
        ns_per_byte(size, [&] { return pack_serial_encode(def, record.get(), form, pack_with_base); });
    const double decoding = ns_per_byte(size, [&] { return pack_serial_decode(def.get(), form); });
    report({format("pack: encoding %d %s", entries, what), "ns/byte", encoding, "memcpy", copying});
    report({format("pack: decoding %d %s", entries, what), "ns/byte", decoding, "memcpy", copying});
    return {encoding, decoding};
}

/// A web form for a definition of 1,000 members: the values of half of them, last first, among parameters that name
/// none of them.
double ns_per_parameter(int parameters) {
    std::string members;
    for (int i = 0; i < 1000; ++i) members += format("<m%d/>", i);
    const test::definition def = test::struct_of(members);
    std::vector<http_param> form;
    for (int i = 0; i < parameters; ++i) {
        const int member = 999 - i / 10 % 1000;
        form.push_back(i % 20 == 0 ? http_param{format("m%d", member), "7"} : http_param{format("p%d", i), "1"});
    }
    byte_vector record(def->data_size + 1);
    const double seconds =
        best_cpu_seconds([&] { benchmark::DoNotOptimize(pack_import_from_http(def, form, record)); }, 3);
    return seconds * 1e9 / parameters;
}

}  // namespace
}  // namespace jme::bench

int main() {
    using namespace jme::bench;
    std::vector<cost> costs;
    for (const int entries : {100, 10'000, 100'000}) {
        costs.push_back(measure("rows with a text", "<id/><name type='lenstr'/>",
                                "{id:1,name:'twenty-three characters'}", entries));
    }
    measure("rows of numbers", "<x/><y/>", "{x:1,y:2}", 100'000);
    report({"pack: encoding a byte of 100000 rows with a text", "ns", costs.back().encoding, "of 100 rows",
            costs.front().encoding, "near 1"});
    report({"pack: decoding a byte of 100000 rows with a text", "ns", costs.back().decoding, "of 100 rows",
            costs.front().decoding, "near 1"});
    const double few = ns_per_parameter(10'000);
    report({"pack: importing a parameter of a web form of 1000000", "ns", ns_per_parameter(1'000'000), "of 10000", few,
            "near 1"});
}
