// The players of one stream are sent the same messages: each sample's is cut into chunks once for all of them.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>

#include "jmedia/sample.h"
#include "jrtmp/rtmp_chunk.h"

namespace jme {

/// A message whose body lies in a sample, which it keeps.
struct shared_message {
    shared_message(const media_sample& of, rtmp_payload body) : sample(&of), payload(body) {}

    media_ref<const media_sample> sample;
    rtmp_shared_payload payload;
};

/// The messages of the last few samples that the send channels of one plug-in sent. Thread-safe. Samples that reach the
/// players of a stream one after the other, as the graph writes them, are found here by all but the first.
class shared_messages {
public:
    /// The message with `body`, whose `rest` lies in the data of `sample`; made now if it is not one of the last few.
    std::shared_ptr<const shared_message> find(const media_sample& sample, rtmp_payload body);

    /// Lets the samples go.
    void clear();

private:
    static constexpr size_t kept = 8;

    std::mutex mutex_;
    std::array<std::shared_ptr<const shared_message>, kept> recent_;
    size_t next_ = 0;  ///< the slot that the next new message takes
};

}  // namespace jme
