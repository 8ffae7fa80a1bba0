// The song's sound from a SoundFont, through FluidSynth's library: see
// soundfont.h. soundfontsupported and defaultfonts are the program's
// (soundfontdata.cpp), fontsound the run's.
#include "render/soundfont.h"

#include <fluidsynth.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "core/atomicfile.h"
#include "core/fileio.h"
#include "core/globals.h"
#include "render/fontevents.h"
#include "render/render.h"
#include "song/wav.h"

namespace {

// The font, and the synthesiser that has it loaded and has not played yet.
std::string fontpath;
fluid_settings_t* freshsettings = nullptr;
// Made by opensoundfont and handed over by the first beginfontsound, so the first output does not
// load the font again; null once taken.
fluid_synth_t* freshsynth = nullptr;

// The sound being made: its synthesiser, the events still to come, where
// it stands.
fluid_settings_t* settings = nullptr;
// Null means no sound is begun, and fontsamples16le then gives silence.
fluid_synth_t* synth = nullptr;
fontsong events;
// One event of look-ahead: read from events but not yet fed. haspending turns false when the song
// has no more.
fontevent pending{};
bool haspending = false;
// Counts sample frames already rendered; only render advances it, and fontsamples16le keeps it
// from passing total.
uint64_t position = 0;
uint64_t total = 0;

// The library's last error, for the line that names the font.
std::string liberror;

void keeperror(int, const char* message, void*) {
    if (message) liberror = message;
}
void quiet(int, const char*, void*) {}

// Errors are kept for the returned text; warnings and chatter are dropped, so the library does not
// write into the progress line on standard error.
void routelog() {
    fluid_set_log_function(FLUID_PANIC, keeperror, nullptr);
    fluid_set_log_function(FLUID_ERR, keeperror, nullptr);
    fluid_set_log_function(FLUID_WARN, quiet, nullptr);
    fluid_set_log_function(FLUID_INFO, quiet, nullptr);
    fluid_set_log_function(FLUID_DBG, quiet, nullptr);
}

// The synthesiser goes first because it was built on the settings. Both pointers are nulled
// through the references, so a second call does nothing.
void freesynth(fluid_settings_t*& s, fluid_synth_t*& y) {
    if (y) delete_fluid_synth(y);
    if (s) delete_fluid_settings(s);
    y = nullptr;
    s = nullptr;
}

// A synthesiser at 48000 Hz with the voice limit, reverb and chorus off
// (the font's own sound), the font loaded. "" or the library's complaint.
std::string makesynth(const std::string& path, fluid_settings_t*& s, fluid_synth_t*& y) {
    routelog();
    liberror.clear();
    s = new_fluid_settings();
    if (!s) return "no memory for the synthesiser";
    fluid_settings_setnum(s, "synth.sample-rate", 48000.0);
    fluid_settings_setint(s, "synth.polyphony", fontvoices);
    fluid_settings_setint(s, "synth.reverb.active", 0);
    fluid_settings_setint(s, "synth.chorus.active", 0);
    // Turns off the library's own locking, so calls on one synthesiser must not overlap between
    // threads.
    fluid_settings_setint(s, "synth.threadsafe-api", 0);
    y = new_fluid_synth(s);
    if (!y) {
        freesynth(s, y);
        return liberror.empty() ? "the synthesiser cannot be made" : liberror;
    }
    // The 1 resets the channels' presets, so they take their instruments from the font just
    // loaded.
    if (fluid_synth_sfload(y, path.c_str(), 1) == FLUID_FAILED) {
        freesynth(s, y);
        return liberror.empty() ? "the library cannot load it" : liberror;
    }
    return "";
}

uint32_t get32(const uint8_t* p) {
    // Widening each byte first keeps a high byte of 0x80 or more from shifting into the sign bit
    // of an int.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Whether the file is a whole SoundFont: a RIFF form of type "sfbk"
// whose size the file holds. "" or what is wrong.
std::string checkfontfile(const std::string& path) {
    std::error_code code;
    const std::filesystem::path p = filepath(path);
    if (!std::filesystem::exists(p, code)) return "no such file";
    if (std::filesystem::is_directory(p, code)) return "it is a folder, not a SoundFont file";
    std::FILE* file = openfile(path.c_str(), "rb");
    if (!file) return std::string("cannot be read: ") + std::strerror(errno);
    uint8_t header[12];
    uint64_t size = 0;
    const size_t got = std::fread(header, 1, sizeof header, file);
    const bool sized = filelength(file, size);
    const bool failed = std::ferror(file) != 0;
    // Closed before the results are judged, so no return below leaks the file.
    std::fclose(file);
    if (failed || !sized) return "cannot be read";
    // The length test comes first: a file under 12 bytes never has unfilled header bytes compared.
    if (got < sizeof header || std::memcmp(header, "RIFF", 4) != 0 || std::memcmp(header + 8, "sfbk", 4) != 0)
        return "not a SoundFont (a SoundFont 2 file begins with a RIFF 'sfbk' header)";
    // The RIFF size leaves out its own 8-byte head: a field of 1000 means a file of 1008 bytes.
    // The 64-bit sum cannot wrap near 4 GiB, and extra bytes after the form are accepted.
    const uint64_t whole = 8 + uint64_t(get32(header + 4));
    if (size < whole) {
        return "the SoundFont is truncated: its header gives " + std::to_string(whole) + " bytes, the file has " +
               std::to_string(size);
    }
    return "";
}

// Converts a piece of the synthesiser's float samples as every sample of
// the program is: floor(x x 32768), clamped to 16 bits.
void tosixteen(const float* left, const float* right, size_t n, uint8_t* out) {
    for (size_t i = 0; i < n; ++i) {
        const float pair[2] = {left[i], right[i]};
        for (int c = 0; c < 2; ++c) {
            const float y = pair[c] * 32768.0f;
            int32_t v = 0;
            // Limits are tested before the conversion, since casting an out-of-range float to an
            // integer is undefined. A sample of 0.5 gives 16384, stored as 00 40.
            if (y >= 32767.0f) {
                v = 32767;
            } else if (y > -32768.0f) {
                // floor, not the cast's rounding toward zero: -0.5 becomes -1, not 0.
                v = static_cast<int32_t>(std::floor(y));
            } else if (!std::isnan(y)) {
                // NaN fails both comparisons above and this test too, so it stays 0, silence.
                v = -32768;
            }
            const uint16_t u = static_cast<uint16_t>(static_cast<int16_t>(v));
            out[4 * i + 2 * c] = static_cast<uint8_t>(u & 0xFF);
            out[4 * i + 2 * c + 1] = static_cast<uint8_t>(u >> 8);
        }
    }
}

// Splits the status byte into kind (high four bits) and channel (low four); other kinds, such as
// system messages, are ignored.
void feed(const fontevent& e) {
    const int channel = e.status & 0x0F;
    switch (e.status & 0xF0) {
        case 0x80: fluid_synth_noteoff(synth, channel, e.data1); break;
        case 0x90: fluid_synth_noteon(synth, channel, e.data1, e.data2); break;
        case 0xA0: fluid_synth_key_pressure(synth, channel, e.data1, e.data2); break;
        case 0xB0: fluid_synth_cc(synth, channel, e.data1, e.data2); break;
        case 0xC0: fluid_synth_program_change(synth, channel, e.data1); break;
        case 0xD0: fluid_synth_channel_pressure(synth, channel, e.data1); break;
        // Two 7-bit halves make a 14-bit bend: data2 64 and data1 0 give 8192, the centre.
        case 0xE0: fluid_synth_pitch_bend(synth, channel, e.data2 << 7 | e.data1); break;
        default: break;
    }
}

constexpr size_t pieceframes = 4096;
float leftpiece[pieceframes];
float rightpiece[pieceframes];

// The next n <= pieceframes sample frames into the two pieces: the
// synthesiser renders up to each event's sample, takes the event there,
// renders on.
void render(size_t n) {
    // With position 1000, n 4096 and an event at 1500, this renders 500 frames, feeds the event,
    // then renders the other 3596.
    size_t done = 0;
    while (done < n) {
        // A loop, so events sharing a sample are all taken, in file order, before that sample is
        // rendered. Afterwards the next event lies beyond position, so each pass renders at least
        // one frame.
        while (haspending && pending.sample <= position) {
            feed(pending);
            haspending = nextfontevent(events, pending);
        }
        uint64_t until = position + (n - done);
        if (haspending && pending.sample < until) until = pending.sample;
        const int count = static_cast<int>(until - position);
        fluid_synth_write_float(synth, count, leftpiece + done, 0, 1, rightpiece + done, 0, 1);
        done += static_cast<size_t>(count);
        position = until;
    }
}

struct wavjob {
    bool progress = false;
};

using fontclock = std::chrono::steady_clock;

// Needs beginfontsound to have run: total sizes the header before any sample exists, and the loop
// then writes exactly that many frames. False means a stop signal or a short write.
bool writebody(std::FILE* file, void* context) {
    const wavjob& job = *static_cast<const wavjob*>(context);
    uint8_t header[rf64headerbytes];
    const size_t headerbytes = wavheader(total, header, 2);
    if (std::fwrite(header, 1, headerbytes, file) != headerbytes) return false;
    static uint8_t bytes[4 * pieceframes];
    const fontclock::time_point start = fontclock::now();
    fontclock::time_point shown = start;
    bool showed = false;
    for (uint64_t at = 0; at < total;) {
        if (outputstop.load() != 0) return false;
        const size_t n = static_cast<size_t>(std::min<uint64_t>(pieceframes, total - at));
        fontsamples16le(n, bytes);
        if (std::fwrite(bytes, 1, 4 * n, file) != 4 * n) return false;
        at += n;
        if (job.progress) {
            const fontclock::time_point now = fontclock::now();
            // The first line waits 100 ms too, so a quick export shows nothing and has nothing to
            // clear.
            if (now - shown >= std::chrono::milliseconds(100)) {
                shown = now;
                showed = true;
                const double seconds = std::chrono::duration<double>(now - start).count();
                // Song seconds made per second of real time: 480000 frames in 2 s is 5x, and
                // another 480000 would then be given as 2 s left.
                const double speed = seconds > 0 ? static_cast<double>(at) / 48000.0 / seconds : 0.0;
                const std::string left =
                    speed > 0 ? clocktext(static_cast<double>(total - at) / 48000.0 / speed) : std::string("--:--");
                std::fprintf(stderr,
                             "\r\033[Ksynthesising with the SoundFont: %s of %s (%.1f%%), %.0fx real time, %s left",
                             clocktext(static_cast<double>(at) / 48000.0).c_str(),
                             clocktext(static_cast<double>(total) / 48000.0).c_str(),
                             100.0 * static_cast<double>(at) / static_cast<double>(total), speed, left.c_str());
                std::fflush(stderr);
            }
        }
    }
    if (showed) {
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
    }
    return true;
}

}  // namespace

std::string opensoundfont(const std::string& asked, std::string& path) {
    path = asked;
    if (asked == "default") {
        path.clear();
        std::error_code code;
        for (const char* font : defaultfonts) {
            // The empty test makes the first installed font win; later ones are not looked at.
            if (path.empty() && std::filesystem::is_regular_file(font, code)) path = font;
        }
        if (path.empty()) {
            return "--soundfont default: no General MIDI SoundFont is installed (looked for " +
                   std::string(defaultfonts[0]) + " and " + defaultfonts[1] +
                   "): install the Debian package fluid-soundfont-gm, or name a .sf2 file";
        }
    }
    const std::string wrong = checkfontfile(path);
    if (!wrong.empty()) return "SoundFont '" + path + "': " + wrong;
    // Drops a font opened earlier but never taken. makesynth leaves both pointers null on failure,
    // and fontpath changes only on success.
    freesynth(freshsettings, freshsynth);
    const std::string failed = makesynth(path, freshsettings, freshsynth);
    if (!failed.empty()) return "SoundFont '" + path + "' cannot be loaded: " + failed;
    fontpath = path;
    return "";
}

// Ends any sound still begun, then takes the ready synthesiser or, for a later output, builds a
// new one from fontpath, so no notes or controllers carry over from the output before.
bool beginfontsound(const char* midipath, std::string& error) {
    endfontsound();
    if (freshsynth) {
        settings = freshsettings;
        synth = freshsynth;
        freshsettings = nullptr;
        freshsynth = nullptr;
    } else {
        const std::string failed = makesynth(fontpath, settings, synth);
        if (!failed.empty()) {
            error = "SoundFont '" + fontpath + "' cannot be loaded: " + failed;
            return false;
        }
    }
    if (!openfontsong(midipath, framerate, sampleframe, events, error)) {
        endfontsound();
        return false;
    }
    total = songsamplecount();
    // An event at sample 480000 gives at least 576000 frames, 12 seconds; a longer square-wave
    // song keeps its own length.
    if (events.notes > 0) total = std::max(total, events.lastsample + fonttailsamples);
    position = 0;
    // Primes the look-ahead that render relies on.
    haspending = nextfontevent(events, pending);
    return true;
}

uint64_t fontsamplecount() { return total; }

void fontsamples16le(size_t count, uint8_t* out) {
    for (size_t done = 0; done < count;) {
        // Split because render can fill at most pieceframes at a time; callers may ask for any
        // count.
        const size_t n = std::min(count - done, pieceframes);
        if (synth && position < total) {
            const size_t m = static_cast<size_t>(std::min<uint64_t>(n, total - position));
            render(m);
            tosixteen(leftpiece, rightpiece, m, out + 4 * done);
            // The piece that crosses the end is padded: with total 10000 and position 8192, a
            // request for 4096 frames renders 1808 and zeroes 2288.
            if (m < n) std::memset(out + 4 * (done + m), 0, 4 * (n - m));
        } else {
            std::memset(out + 4 * done, 0, 4 * n);
        }
        done += n;
    }
}

// Clears total as well, so a caller that wants fontsamplecount must read it before this.
void endfontsound() {
    freesynth(settings, synth);
    closefontsong(events);
    haspending = false;
    position = 0;
    total = 0;
}

// A font or song failure is described in error; for a failed write nothing is put there, and the
// caller turns to outputerror instead.
bool writefontwav(const char* midipath, const char* path, bool progress, std::string& error) {
    if (!beginfontsound(midipath, error)) return false;
    wavjob job;
    job.progress = progress;
    return writefileatomic(path, writebody, &job);
}
