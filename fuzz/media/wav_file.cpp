/*
 * Parses a sound, which if accepted has a rate and fewer samples than the input has bytes.
 */
#include "fuzz.h"
#include "platforms/virtual/file_formats.h"

void jme::fuzz(byte_span input) {
    const auto sound = wav_parse(input);
    FUZZ_CHECK(!sound || (sound->sample_rate > 0 && !sound->samples.empty() && sound->samples.size() < input.size()));
}
