// The player's command line and files: the MIDI file named on the command
// line or chosen in the open dialog, and the WAV export through the save
// dialog.
#pragma once

#include <string>

// The path named on the command line, whole, and whether one was named.
extern std::string midipath;
extern bool midipathgiven;

// The usage lines and the full help text of the player.
extern const char* const playerusage;
extern const char* const playerhelp;

// Exit status of a command line the player cannot run.
constexpr int playerusagestatus = 2;

// Reads the command line
//   kravik [--zoom N|auto] [--memory SIZE] [--] [FILE.mid]
//   kravik --help | --version
// Sets zoom and memorylimit, and takes the path when exactly one file is named (after "--"
// an argument is a file even when it begins with '-'); with none, or more
// than one, the open dialog asks. Returns -1 when the player is to run.
// Otherwise it has printed the help or the version on standard output
// (returns 0), or what is wrong and the usage on standard error (returns
// playerusagestatus), and the player ends with that status at once.
int takecommandline(int argc, char** argv);

// Chooses the file (the command-line path, or the open dialog with the
// filter "MIDI files" *.mid and the default extension mid) and loads it:
// reads the song and finds the peak of its sound. Returns midiread, 0 when
// the dialog was cancelled or failed, or the reader's exit status.
int loadmidi();

// Asks for a file name with the save dialog (filter "WAV files" *.wav and
// "All Files", default extension wav) and writes the song there; a
// cancelled dialog writes nothing. A save that fails is said on standard
// error and in an error message naming the file and the reason; the player
// then goes on as it was. A stop signal during the save removes the
// unfinished file and ends the player by that signal.
void savewav();

// Why a save failed (an outputerror value), as the message says it.
std::string savefailure(int error);
