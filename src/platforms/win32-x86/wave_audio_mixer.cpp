// A microphone's volume, which winmm keeps on the wave-in destination line of the device's mixer.
#include "wave_audio.h"

namespace jme::os {
namespace {

// HMIXER is a pointer type, so a unique_ptr to what it points at can own it.
struct mixer_closer {
    void operator()(HMIXER mixer) const { mixerClose(mixer); }
};
using unique_mixer = std::unique_ptr<std::remove_pointer_t<HMIXER>, mixer_closer>;

/// Gets or sets one unsigned value on the line's volume control.
int input_volume(HWAVEIN device, bool set, uint32_t& volume) {
    // -1 is for a missing device, before any of the mixer's steps.
    if (!device) return -1;
    UINT id = 0;
    if (mixerGetID(reinterpret_cast<HMIXEROBJ>(device), &id, MIXER_OBJECTF_HWAVEIN) != MMSYSERR_NOERROR) return -3;
    HMIXER opened = nullptr;
    if (mixerOpen(&opened, id, 0, 0, MIXER_OBJECTF_MIXER) != MMSYSERR_NOERROR) return -4;
    // Closes the mixer on each of the returns below.
    const unique_mixer mixer(opened);
    const auto object = reinterpret_cast<HMIXEROBJ>(opened);

    // The mixer calls read cbStruct to learn which layout they are given, so every structure sets
    // it.
    MIXERLINEW line{.cbStruct = sizeof line, .dwComponentType = MIXERLINE_COMPONENTTYPE_DST_WAVEIN};
    if (mixerGetLineInfoW(object, &line, MIXER_GETLINEINFOF_COMPONENTTYPE) != MMSYSERR_NOERROR) return -5;

    MIXERCONTROLW control{.cbStruct = sizeof control};
    // The call writes the one control that it finds into the array at pamxctrl. Only its
    // dwControlID is used afterwards.
    MIXERLINECONTROLSW controls{.cbStruct = sizeof controls,
                                .dwLineID = line.dwLineID,
                                .dwControlType = MIXERCONTROL_CONTROLTYPE_VOLUME,
                                .cControls = 1,
                                .cbmxctrl = sizeof control,
                                .pamxctrl = &control};
    if (mixerGetLineControlsW(object, &controls, MIXER_GETLINECONTROLSF_ONEBYTYPE) != MMSYSERR_NOERROR) return -6;

    // When setting, this is the value that goes to the control; when getting, it is overwritten.
    MIXERCONTROLDETAILS_UNSIGNED value{.dwValue = volume};
    // With cChannels 1 the control is treated as if it had a single channel, so setting it changes
    // all its channels alike.
    MIXERCONTROLDETAILS details{.cbStruct = sizeof details,
                                .dwControlID = control.dwControlID,
                                .cChannels = 1,
                                .cbDetails = sizeof value,
                                .paDetails = &value};
    const MMRESULT result = set ? mixerSetControlDetails(object, &details, MIXER_SETCONTROLDETAILSF_VALUE)
                                : mixerGetControlDetailsW(object, &details, MIXER_GETCONTROLDETAILSF_VALUE);
    if (result != MMSYSERR_NOERROR) return -7;
    // Reached only on success, so a failed read leaves the caller's number as it was.
    volume = value.dwValue;
    return 0;
}

}  // namespace

int get_input_volume(HWAVEIN device, uint32_t& volume) {
    return input_volume(device, false, volume);
}

// volume is a copy here, so what input_volume writes back does not reach the caller.
int set_input_volume(HWAVEIN device, uint32_t volume) {
    return input_volume(device, true, volume);
}

}  // namespace jme::os
