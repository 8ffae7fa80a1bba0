// WAV export of the synthesised song.
#pragma once

// Asks for a file name with the save dialog and writes waveform there.
void savewav();
// Writes waveform to path as 16-bit mono PCM at 48000 Hz, through a
// temporary file renamed into place. Returns true on a complete write.
bool writewav(const char* path);
