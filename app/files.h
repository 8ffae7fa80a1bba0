// The player's files: the MIDI file named on the command line or chosen in
// the open dialog, and the WAV export through the save dialog.
#pragma once

// The path named on the command line, zero-terminated, at most 255 bytes,
// and whether one was named.
extern char midipath[256];
extern bool midipathgiven;

// Takes the path from the command line when there is exactly one argument,
// cut to its first 255 bytes.
void takecommandline(int argc, char** argv);

// Chooses the file (the command-line path, or the open dialog with the
// filter "MIDI files" *.mid and the default extension mid) and loads it:
// reads, synthesises and normalises the song. Returns midiread, 0 when the
// dialog was cancelled or failed, or the reader's exit status.
int loadmidi();

// Asks for a file name with the save dialog (filter "WAV files" *.wav and
// "All Files", default extension wav) and writes the song there; a
// cancelled dialog writes nothing.
void savewav();
