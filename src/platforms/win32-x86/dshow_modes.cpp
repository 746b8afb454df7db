// Asking a capture filter what it can deliver.
#include <optional>

#include "dshow_camera.h"

namespace jme::os {
namespace {

std::optional<camera_pixels> pixels_of(const GUID& subtype) {
    static const std::pair<GUID, camera_pixels> known[] = {
        {MEDIASUBTYPE_RGB24, camera_pixels::bgr24}, {MEDIASUBTYPE_RGB32, camera_pixels::bgr32},
        {MEDIASUBTYPE_IYUV, camera_pixels::i420},   {fourcc_subtype('I', '4', '2', '0'), camera_pixels::i420},
        {MEDIASUBTYPE_YV12, camera_pixels::yv12},   {MEDIASUBTYPE_YUY2, camera_pixels::yuyv},
        {MEDIASUBTYPE_YUYV, camera_pixels::yuyv},   {MEDIASUBTYPE_YVYU, camera_pixels::yvyu},
        {MEDIASUBTYPE_UYVY, camera_pixels::uyvy},
    };
    for (const auto& [guid, pixels] : known) {
        if (guid == subtype) return pixels;
    }
    return std::nullopt;
}

/// The picture of a video type, from either of its two headers.
std::optional<camera_mode> picture_of(const media_type& type) {
    if (type->majortype != MEDIATYPE_Video) return std::nullopt;
    const std::optional<camera_pixels> pixels = pixels_of(type->subtype);
    if (!pixels) return std::nullopt;

    const BITMAPINFOHEADER* bitmap = nullptr;
    REFERENCE_TIME interval = 0;
    if (const auto* info = type.format_as<VIDEOINFOHEADER>(FORMAT_VideoInfo)) {
        bitmap = &info->bmiHeader;
        interval = info->AvgTimePerFrame;
    } else if (const auto* info2 = type.format_as<VIDEOINFOHEADER2>(FORMAT_VideoInfo2)) {
        bitmap = &info2->bmiHeader;
        interval = info2->AvgTimePerFrame;
    } else {
        return std::nullopt;
    }
    if (bitmap->biWidth == 0 || bitmap->biHeight == 0 || interval < 0) return std::nullopt;
    return camera_mode{*pixels, bitmap->biWidth, bitmap->biHeight, interval};
}

void add_modes_of(IPin& pin, std::vector<dshow_mode>& modes) {
    PIN_DIRECTION direction{};
    com_ptr<IEnumMediaTypes> types;
    if (FAILED(pin.QueryDirection(&direction)) || direction != PINDIR_OUTPUT ||
        FAILED(pin.EnumMediaTypes(types.put())) || !types) {
        return;
    }
    for (AM_MEDIA_TYPE* given = nullptr; types->Next(1, &given, nullptr) == S_OK && given;) {
        media_type type(*given);
        media_type::free_task_copy(std::exchange(given, nullptr));
        if (const std::optional<camera_mode> picture = picture_of(type)) {
            modes.push_back({*picture, com_ptr(&pin), std::move(type)});
        }
    }
}

}  // namespace

std::vector<dshow_mode> dshow_list_modes(IBaseFilter& capture) {
    std::vector<dshow_mode> modes;
    com_ptr<IEnumPins> pins;
    if (FAILED(capture.EnumPins(pins.put())) || !pins) return modes;
    for (com_ptr<IPin> pin; pins->Next(1, pin.put(), nullptr) == S_OK && pin;) add_modes_of(*pin.get(), modes);
    return modes;
}

}  // namespace jme::os
