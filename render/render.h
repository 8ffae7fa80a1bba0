// kravik-render: the player's reader, synthesiser, frame renderer and WAV
// writer driven from the command line, without a window. MIDI file in,
// WAV file, PNG frames, a video of the playback view with its sound and a
// JSON summary out.
//
// The pieces are free functions over plain data so that tests can call
// them: option parsing, the JSON text and the whole run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// One --png request: the frame at position `position` (video frames, may be
// negative) written to `path`.
struct renderpicture {
    int32_t position;
    std::string path;
};

// What the command line asks for.
struct renderoptions {
    std::string midipath;                 // the MIDI file to read
    int32_t fps = 60;                     // a divisor of 48000
    std::string wavpath;                  // "" when no WAV is wanted
    std::vector<renderpicture> pictures;  // in the order given
    bool pausedview = false;              // draw the pictures paused
    int32_t scale = 5;                    // 1..10
    std::string videopath;                // "" when no video is wanted
    std::string soundfont;                // "" for the square-wave sound; a .sf2 file or "default"
    bool lossless = false;                // lossless video (a Matroska file)
    int32_t zoom = 0;                     // 1..8; 0: 1 for pictures, 2 for the video
    int32_t padwidth = 0;                 // the frame the picture is centred in,
    int32_t padheight = 0;                // 0 x 0: the picture's own size
    int32_t threads = 0;                  // 1..mostjobthreads; 0: every processor the process may use
    uint64_t memory = 0;                  // --memory in bytes; 0: the room the system leaves
    bool json = false;                    // print the summary object
    bool quiet = false;                   // no progress display
    bool help = false;                    // print the help and stop
    bool version = false;                 // print the version and stop
};

// Exit status of a command line that cannot be run.
constexpr int renderusagestatus = 2;
// Exit status when an output file cannot be written.
constexpr int renderwritestatus = 1;

// The usage line and the full help text.
extern const char* const renderusage;
extern const char* const renderhelp;

// Parses argv[1..argc-1] into options. Returns "" on success, otherwise one
// line (without the newline) saying what is wrong.
std::string parserenderoptions(int argc, const char* const* argv, renderoptions& options);

// The kinds of video file, chosen by the name's extension.
enum videoformat { videonone, videomp4, videomkv };
// The format of a video output: by the name's extension (case ignored) for
// a file, videonone when unknown; Matroska, which needs no seeking back,
// for "-" and for whatever else is written as a stream (a FIFO, a device),
// unless the name asks for MP4, which cannot be written so.
videoformat videoformatof(const std::string& path);

// The zoom of the --png pictures and of the video: the one asked for, or
// the default of each (1 for pictures, 2 for the video).
int32_t picturezoom(const renderoptions& options);
int32_t videozoom(const renderoptions& options);

// What a run found, for the JSON summary.
struct renderfigures {
    bool songread = false;  // the reader accepted the file
    std::string file;
    int32_t fps = 0;
    uint16_t division = 0;
    uint64_t notes = 0;
    uint64_t frames = 0;
    uint64_t totalticks = 0;
    float maxsong = 0.0f;
    uint64_t samples = 0;
    float peak = 0.0f;
    double readseconds = 0.0;
    double peakseconds = 0.0;   // finding the peak of the sound
    bool exported = false;      // a WAV file was written
    double synthseconds = 0.0;  // the WAV export: synthesising and writing its samples
    std::string soundfont;      // the SoundFont the sound came from, "" for the square waves
};

// A JSON string literal for the bytes of s: quotes, backslashes and control
// characters escaped, bytes that are not valid UTF-8 replaced by U+FFFD.
std::string jsonstring(const std::string& s);
// A JSON number for v, or null when v is not finite.
std::string jsonnumber(double v, int digits);
// A duration for the progress display: "1:05" or "2:03:45".
std::string clocktext(double seconds);
// The one-line JSON object of the summary, newline included.
std::string renderjson(const renderfigures& figures);

// Exit status of a SoundFont that cannot be used (missing, unreadable, not a
// SoundFont, truncated): a bad command line, found before anything is read
// or written.
constexpr int rendersoundfontstatus = renderusagestatus;

// The whole run for parsed options: opens the SoundFont (when one is
// asked for), reads the file, finds its peak, writes the WAV, the pictures
// and the video, fills figures. Every output follows
// core/atomicfile's rule ("-" is standard output). Returns 0, the reader's
// status when it refuses the file, or renderwritestatus when an output
// cannot be written (with a message on standard error) or a stop signal
// ended a write (outputstop is then set, and nothing more is written).
// progress: show the progress display on standard error while reading and
// finding the peak.
int renderrun(const renderoptions& options, bool progress, renderfigures& figures);
