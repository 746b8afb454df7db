// One codec channel between a source that a test writes into and a sink that keeps what comes out.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "graph_kit/test_graph.h"

namespace jme::test {

class codec_rig {
    // First, so that it goes last: what the rig keeps of the graph is freed while the graph still lives.
    test_graph graph_;

public:
    /// `params` is the codec channel's parameter text. `input` is a type text such as "audio/pcm".
    codec_rig(media_factory_function* plugin, std::string_view class_name, std::string_view input,
              const std::string& params = {});

    /// The format block of the samples written from now on.
    void set_format(byte_span block);

    /// Returns what the codec channel does. Each sample's sequence number counts the writes, from 1.
    int write(byte_span data, uint32_t time_stamp = 0);
    int write(const media_sample& sample);
    media_ref<media_sample> make_sample(byte_span data) const;

    /// The data of all outputs.
    byte_vector joined() const;

    media_ref<media_channel> codec;  ///< null when it refused to be created
    std::vector<media_ref<const media_sample>> outputs;
    std::function<void(const ctx_event&)> after_output;

private:
    test_source source_;
    uint32_t writes_ = 0;
};

/// The bodies of the tags of an FLV file, each without the byte that names its codec.
std::vector<byte_vector> flv_packets(byte_span file);

}  // namespace jme::test
