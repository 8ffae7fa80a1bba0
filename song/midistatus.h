// What the MIDI reader ends in: its exit statuses.
#pragma once

// What the reader returns: midiread when the song was read, otherwise the
// exit status the process must end with:
//   3          the path cannot be opened or read
//   4          not a playable MIDI file: an event begins with a data byte
//              and no running status, or a track comes before a header
//              chunk that gives the time division
//   5          the song would need more memory than the limit, or the
//              memory could not be had
//   0xF1-0xFE  that status byte began an event
// The failures 3, 4 and 5 come with a line naming the file and the cause.
constexpr int midiread = 256;
constexpr int exitcantread = 3;
constexpr int exitnotplayable = 4;
constexpr int exittoolong = 5;
