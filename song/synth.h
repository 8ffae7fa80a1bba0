// The offline synthesis of the whole song into one mono signal.
#pragma once

#include <vector>

extern std::vector<float> waveform;  // (frames + 1) x sampleframe samples

// Synthesises song into waveform, pumping one window message per frame.
void soundrender();
// Divides every sample by the peak magnitude (a silent song stays silent).
void normalisewaveform();
