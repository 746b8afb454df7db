#include "av_base/av_decoder.h"

#include <cctype>
#include <cstdio>
#include <mutex>
#include <string>

#include "jcore/log/printf_ex.h"

JME_LOG_TAG("media.channels.av_base.av_decoder");

namespace jme {
namespace {

/// Where the library's complaints go while a decoder of this thread takes a packet.
thread_local std::string* complaints = nullptr;

void log_library_message(void* source, int level, const char* format, va_list arguments) {
    if (level > AV_LOG_INFO) return;
    char text[512];
    int with_prefix = 1;
    av_log_format_line(source, level, format, arguments, text, sizeof text, &with_prefix);

    std::string_view line = text;
    if (line.ends_with('\n')) line.remove_suffix(1);
    if (level <= AV_LOG_ERROR && complaints) {
        if (complaints->size() < 400) *complaints += (complaints->empty() ? "" : "; ") + std::string(line);
    } else if (level <= AV_LOG_ERROR) {
        char source_text[32];
        std::snprintf(source_text, sizeof source_text, "%p", source);
        JME_WARN_FOR(source_text, "%.*s", JME_SV(line));
    } else {
        JME_TRACE("%.*s", JME_SV(line));
    }
}

std::string id_name(AVCodecID codec) {
    std::string name = std::string("AV_CODEC_ID_") + avcodec_get_name(codec);
    std::ranges::transform(name, name.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return name;
}

}  // namespace

std::unique_ptr<av_decoder> av_decoder::open(const char* caller, AVCodecID codec, byte_span extradata) {
    static std::once_flag log_routed;
    std::call_once(log_routed, av_log_set_callback, log_library_message);

    const auto refuse = [&](const char* call, const std::string& argument = {}) {
        JME_ERR("%s() failed when invoke %s(%s).", caller, call, argument.c_str());
        return nullptr;
    };
    const AVCodec* const implementation = avcodec_find_decoder(codec);
    if (!implementation) return refuse("avcodec_find_decoder", id_name(codec));

    auto decoder = std::make_unique<av_decoder>();
    decoder->context_.reset(avcodec_alloc_context3(implementation));
    if (!decoder->context_ || !decoder->set_extradata(extradata)) return refuse("avcodec_alloc_context");
    if (!decoder->frame_ || !decoder->packet_) return refuse("avcodec_alloc_frame");
    if (avcodec_open2(decoder->context_.get(), implementation, nullptr) < 0) return refuse("avcodec_open");
    return decoder;
}

bool av_decoder::set_extradata(byte_span extradata) {
    if (extradata.empty()) return true;
    // The context frees it.
    context_->extradata = static_cast<uint8_t*>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!context_->extradata) return false;
    std::ranges::copy(extradata, context_->extradata);
    context_->extradata_size = static_cast<int>(extradata.size());
    return true;
}

int av_decoder::send(byte_span packet) {
    // The library reads further past the end than a sample's padding allows, hence the copy.
    if (const int error = av_new_packet(packet_.get(), static_cast<int>(packet.size()))) return error;
    std::ranges::copy(packet, packet_->data);
    if (context_->codec_type == AVMEDIA_TYPE_VIDEO) packet_->flags |= AV_PKT_FLAG_KEY;

    complaint_.clear();
    complaints = &complaint_;
    const int result = avcodec_send_packet(context_.get(), packet_.get());
    complaints = nullptr;
    av_packet_unref(packet_.get());
    return result;
}

}  // namespace jme
