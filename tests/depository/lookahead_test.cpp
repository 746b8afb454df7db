#include <gmock/gmock.h>

#include <string>
#include <vector>

#include "jcore/depository/lookahead.h"
#include "jcore/depository/record_log.h"
#include "support/support.h"

namespace jme::dps {
namespace {

/// Writes down the keys that it is told of.
struct listening_pool {
    void prefetch_bucket(byte_span key) const { buckets.emplace_back(text_of(key)); }
    void prefetch_chain(byte_span key) const { chains.emplace_back(text_of(key)); }

    mutable std::vector<std::string> buckets, chains;
};

void append(record_log& log, std::string_view key, bool to_output) {
    const index_record record{bytes_of(key), {{0, 0}, 1}};
    const std::span<uint8_t> out = to_output ? log.append_output(record.size(), 0) : log.append(record.size());
    record.write(out);
}

// A compaction that rewrites file 0 puts its output beside it, under the same number, and a walk that has read the
// output goes on in the source: the same positions there hold other records.
TEST(lookahead, starts_again_where_its_reader_turns_to_the_other_view_of_the_log) {
    const test::temp_dir folder;
    const directory dir(folder.path());
    const dps_limits limits;
    record_log log(dir, index_extension, limits);
    for (const char* key : {"a1", "a2", "a3", "a4", "a5"}) append(log, key, false);
    log.start_output(0);
    for (const char* key : {"b1", "b2", "b3"}) append(log, key, true);
    ASSERT_TRUE(log.flush());

    log_reader reader(log, record_kind::index);
    lookahead ahead;
    listening_pool pool;
    reader.seek({0, 0}, log_view::output);
    ASSERT_EQ(reader.next(), read_status::record);
    ahead.advance(reader, pool);
    EXPECT_THAT(pool.buckets, testing::ElementsAre("b2", "b3"));

    pool = {};
    reader.seek({0, 0}, log_view::source);
    ASSERT_EQ(reader.next(), read_status::record);
    ahead.advance(reader, pool);
    EXPECT_THAT(pool.buckets, testing::ElementsAre("a2", "a3", "a4", "a5"));
    EXPECT_THAT(pool.chains, testing::ElementsAre("a2", "a3", "a4", "a5"));
}

}  // namespace
}  // namespace jme::dps
