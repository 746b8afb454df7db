// Packs whose format and data are anything at all, through the capture and play paths of a real engine.
#include "fuzz.h"
#include "jmec/mec.h"

namespace jme {
namespace {

constexpr std::string_view subs[] = {"yuv/420p", "yuv/420sp", "yuv/yuyv", "bgr/24",
                                     "h264",     "pcm",       "aac/adts", "aac/raw"};
// The index of "pcm". `read_format` calls index 4, "h264", video and index 5 audio, so a video
// entry added to `subs` has to go before "pcm" and raise this number.
constexpr size_t first_audio_sub = 5;

constexpr const char* requests[] = {
    "{src: [{url: 'data://', cam: {width: 16, height: 16}}], dst: [{url: 'data://'}]}",
    "{src: [{url: 'data://', cam: {width: 32, height: 18, position: 'fit'}}], dst: [{url: 'data://'}]}",
    "{src: [{url: 'data://', cam: {width: 18, height: 32, position: 'fill'}}], dst: [{url: 'data://'}]}",
    "{src: [{url: 'data://', type: 'video/h264,audio/aac'}], dst: [{url: 'data://', type: 'video/h264,audio/aac'}]}",
};

// Takes its fields in a fixed order, without regard to whether they fit each other. A rotation
// byte of 0xFE is -2 as a signed byte and gives -90 degrees.
mec_format read_format(byte_reader& in) {
    const size_t sub = in.u8() % std::size(subs);
    mec_format format{.major = sub < first_audio_sub ? "video" : "audio", .sub = subs[sub]};
    format.sample_rate = in.u8() * 1000;
    format.rotation = static_cast<int8_t>(in.u8()) * 45;
    // The signed cast makes sizes run from -128 to 127, so zero and negative ones reach the engine
    // too.
    format.width = static_cast<int8_t>(in.u8());
    format.height = static_cast<int8_t>(in.u8());
    // Any count from 0 to 255 is passed on, though three planes are filled below.
    format.plane_count = in.u8();
    for (size_t i = 0; i < 3; ++i) {
        format.planes[i] = {static_cast<int8_t>(in.u8()), static_cast<int16_t>(in.be16()),
                            static_cast<int8_t>(in.u8())};
    }
    format.sps = format.config = in.take(in.u8());
    format.pps = in.take(in.u8());
    return format;
}

}  // namespace

void fuzz(byte_span input) {
    // Built on the first input and kept for all later ones, so an input must leave no channel
    // behind. The copy in `on_pack` reads the whole pack, which brings out a span that reaches
    // past its buffer.
    static const mec_handle engine = mec_create({
        .on_pack = [](mec&, const mec_pack& pack) { FUZZ_CHECK(!to_vector(pack.data).empty()); },
        .json = "{canvas: {width: 32, height: 32}, speaker: {thread: 0}}",
    });
    byte_reader in(input);
    const int32_t id = mec_chl_create(*engine, requests[in.u8() % std::size(requests)]);
    FUZZ_CHECK(id > 0);
    for (int i = 0; i < 3 && !in.empty(); ++i) {
        const mec_format format = read_format(in);
        // The copy gives the data a buffer of just its own size, so that a read past its end does
        // not land unnoticed in the rest of the input.
        const byte_vector data = to_vector(in.take(in.be16()));
        // A pack may be taken or refused with a negative result; a positive one is a failure.
        FUZZ_CHECK(mec_write(*engine, {.chl_id = id, .format = format, .data = data}) <= 0);
    }
    FUZZ_CHECK(mec_chl_destroy(*engine, id) == 0);
}

}  // namespace jme
