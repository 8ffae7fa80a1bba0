// kravik-render --soundfont: the fonts it refuses before any output, and
// runs with a font of one instrument (tests/support/sf2writer.h): the
// stereo WAV, its length, notes starting at their events' samples.
#include "render/soundfont.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/globals.h"
#include "render/render.h"
#include "song/wav.h"
#include "tests/support/midiwriter.h"
#include "tests/support/scratch.h"
#include "tests/support/sf2writer.h"

namespace {

class SoundFont : public scratchsong {
protected:
    std::string font;
    void SetUp() override {
        scratchsong::SetUp();
        font = writefile("sine.sf2", sf2::onesine());
    }
    int run(renderoptions& options, renderfigures& figures) {
        options.quiet = true;
        return renderrun(options, false, figures);
    }
};

TEST_F(SoundFont, UnusableFontsAreRefusedBeforeAnyOutput) {
    const sf2::bytes whole = sf2::onesine();
    sf2::bytes broken = whole;
    // The preset's table cut off inside the file: RIFF whole, contents not.
    const std::string pdta = "pdta";
    const auto cut = std::search(broken.begin(), broken.end(), pdta.begin(), pdta.end());
    ASSERT_NE(cut, broken.end());
    std::fill(cut, broken.end(), 0xEE);
    std::filesystem::create_directory(at("folder.sf2"));
    struct badfont {
        std::string name;
        sf2::bytes bytes;
        bool write;
        const char* says;
    };
    const badfont cases[] = {
        {"missing.sf2", {}, false, "no such file"},
        {"folder.sf2", {}, false, "it is a folder"},
        {"empty.sf2", {}, true, "not a SoundFont"},
        {"song.sf2", midifile(480, {}), true, "not a SoundFont"},
        {"truncated.sf2", sf2::bytes(whole.begin(), whole.end() - 100), true, "the SoundFont is truncated"},
        {"broken.sf2", broken, true, "cannot be loaded"},
    };
    writefile("kept.wav", {'k', 'e', 'p', 't'});
    for (const badfont& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.write) writefile(c.name, c.bytes);
        std::string path;
        const std::string error = opensoundfont(at(c.name), path);
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
        EXPECT_NE(error.find(c.name), std::string::npos) << error;
        for (const char* out : {"kept.wav", "new.wav"}) {
            renderoptions options;
            options.midipath = midi;
            options.soundfont = at(c.name);
            options.wavpath = at(out);
            options.pictures.push_back({0, at("new.png")});
            renderfigures figures;
            EXPECT_EQ(run(options, figures), rendersoundfontstatus);
            EXPECT_FALSE(figures.songread);
        }
        EXPECT_EQ(readbytes(at("kept.wav")), std::vector<char>({'k', 'e', 'p', 't'}));
        EXPECT_FALSE(std::filesystem::exists(at("new.wav")));
        EXPECT_FALSE(std::filesystem::exists(at("new.png")));
    }
    std::string path;
    EXPECT_EQ(opensoundfont(font, path), "");
    EXPECT_EQ(path, font);
}

// The samples of a stereo 16-bit WAV file, left and right interleaved.
std::vector<int16_t> stereosamples(const std::vector<char>& file) {
    std::vector<int16_t> out((file.size() - 44) / 2);
    std::memcpy(out.data(), file.data() + 44, 2 * out.size());
    return out;
}

// Where sound begins after at least 1000 sample frames of silence (or at
// the start), in sample frames.
std::vector<uint64_t> soundstarts(const std::vector<int16_t>& s) {
    std::vector<uint64_t> onsets;
    bool sounding = false;
    uint64_t quiet = 0;
    for (size_t i = 0; i < s.size() / 2; ++i) {
        const bool loud = s[2 * i] != 0 || s[2 * i + 1] != 0;
        if (loud && !sounding) onsets.push_back(i);
        if (loud) quiet = 0;
        sounding = loud || (sounding && ++quiet < 1000);
    }
    return onsets;
}

TEST_F(SoundFont, StereoWavWithNotesAtTheirSamples) {
    // 48 samples a tick (500 a quarter at 500000 us); notes at ticks 100,
    // 333 and 517 (the last on the drum channel: no drum preset in the
    // font, so silent), each 100 ticks long, at 60 and at 24 frames a
    // second.
    miditrack t;
    tempo(t, 0, 500000);
    noteon(t, 100, 0, 69, 100);
    noteoff(t, 100, 0, 69);
    noteon(t, 133, 0, 81, 100);
    noteoff(t, 100, 0, 81);
    noteon(t, 84, 9, 38, 100);
    noteoff(t, 100, 9, 38);
    endtrack(t, 0);
    const std::string song = writefile("notes.mid", midifile(500, {t}));
    for (const int32_t rate : {60, 24}) {
        SCOPED_TRACE(rate);
        renderoptions options;
        options.midipath = song;
        options.fps = rate;
        options.soundfont = font;
        options.wavpath = at("out.wav");
        options.json = true;
        renderfigures figures;
        ASSERT_EQ(run(options, figures), 0);
        EXPECT_EQ(figures.soundfont, font);
        const std::vector<char> file = readbytes(at("out.wav"));
        ASSERT_GT(file.size(), 44u);
        uint16_t channels = 0;
        std::memcpy(&channels, file.data() + 22, 2);
        EXPECT_EQ(channels, 2);
        const std::vector<int16_t> s = stereosamples(file);
        // The last event at tick 617 and two seconds after it.
        EXPECT_EQ(s.size() / 2, 617u * 48 + fonttailsamples);
        EXPECT_EQ(figures.samples, s.size() / 2);
        EXPECT_NE(renderjson(figures).find("\"soundfont\":"), std::string::npos);
        // Each note sounds from its sample on, no earlier and at most one
        // of the synthesiser's 64-sample blocks later, and is gone before
        // the next; the drum note is silent.
        const std::vector<uint64_t> onsets = soundstarts(s);
        ASSERT_EQ(onsets.size(), 2u);
        EXPECT_GE(onsets[0], 100u * 48);
        EXPECT_LT(onsets[0], 100u * 48 + 64);
        EXPECT_GE(onsets[1], 333u * 48);
        EXPECT_LT(onsets[1], 333u * 48 + 64);
        // One instrument in the middle: both sides alike.
        for (size_t i = 0; i < s.size(); i += 2) ASSERT_EQ(s[i], s[i + 1]) << i;
    }
}

TEST_F(SoundFont, NotesKeepToTheSongsClockThroughManyTempoChanges) {
    // 200 tempo changes 40 ticks apart, none a whole number of samples,
    // and a note every 160 ticks: each sounds from its exact time on, at
    // most a block of 64 samples later, however many changes came before.
    miditrack map, notes;
    std::vector<uint32_t> tempos;
    for (int i = 0; i < 200; ++i) {
        tempos.push_back(867303 + static_cast<uint32_t>(i * 7919 % 50000));
        tempo(map, i == 0 ? 0 : 40, tempos.back());
    }
    endtrack(map, 40);
    for (int i = 0; i < 50; ++i) {
        noteon(notes, i == 0 ? 0 : 100, 0, 69, 100);
        noteoff(notes, 60, 0, 69);
    }
    endtrack(notes, 0);
    renderoptions options;
    options.midipath = writefile("tempos.mid", midifile(480, {map, notes}));
    options.soundfont = font;
    options.wavpath = at("out.wav");
    renderfigures figures;
    ASSERT_EQ(run(options, figures), 0);
    const std::vector<uint64_t> onsets = soundstarts(stereosamples(readbytes(at("out.wav"))));
    ASSERT_EQ(onsets.size(), 50u);
    for (size_t n = 0; n < 50; ++n) {
        // Microseconds x 480 up to tick 160 n.
        uint64_t microticks = 0;
        for (size_t i = 0; i < 4 * n; ++i) microticks += 40u * tempos[i];
        const double exact = static_cast<double>(microticks) / 480e6 * 48000.0;
        EXPECT_GE(static_cast<double>(onsets[n]), std::floor(exact)) << n;
        EXPECT_LT(static_cast<double>(onsets[n]), exact + 64.0) << n;
    }
}

TEST_F(SoundFont, DefaultIsTheFirstInstalledFontOrNamesThePackage) {
    const char* const installed[2] = {defaultfonts[0], defaultfonts[1]};
    const std::string first = at("first.sf2"), second = font;
    defaultfonts[0] = first.c_str();
    defaultfonts[1] = second.c_str();
    std::string path;
    EXPECT_EQ(opensoundfont("default", path), "");
    EXPECT_EQ(path, second);
    writefile("first.sf2", sf2::onesine());
    EXPECT_EQ(opensoundfont("default", path), "");
    EXPECT_EQ(path, first);
    std::filesystem::remove(first);
    std::filesystem::remove(second);
    const std::string error = opensoundfont("default", path);
    EXPECT_NE(error.find("install the Debian package fluid-soundfont-gm"), std::string::npos) << error;
    defaultfonts[0] = installed[0];
    defaultfonts[1] = installed[1];
}

TEST_F(SoundFont, TheSameSoundEveryRun) {
    // Two runs, and a run after a video's sound began and ended, give the
    // same bytes: each output starts a synthesiser of its own.
    renderoptions options;
    options.midipath = midi;
    options.soundfont = font;
    options.wavpath = at("a.wav");
    renderfigures figures;
    ASSERT_EQ(run(options, figures), 0);
    std::string error;
    ASSERT_TRUE(beginfontsound(midi.c_str(), error)) << error;
    std::vector<uint8_t> some(4 * 1000);
    fontsamples16le(1000, some.data());
    endfontsound();
    options.wavpath = at("b.wav");
    ASSERT_EQ(run(options, figures), 0);
    EXPECT_EQ(readbytes(at("a.wav")), readbytes(at("b.wav")));
}

uint64_t little(const uint8_t* p, int n) {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

TEST(StereoWavHeader, RiffWhileTheSizesFitThenRf64) {
    uint8_t h[rf64headerbytes];
    const uint64_t most = maxriffdata / 4;  // sample frames that still fit
    for (const uint64_t n : {uint64_t(0), uint64_t(1000), most}) {
        ASSERT_EQ(wavheader(n, h, 2), riffheaderbytes) << n;
        EXPECT_EQ(std::memcmp(h, "RIFF", 4), 0);
        EXPECT_EQ(little(h + 4, 4), 36 + 4 * n);
        EXPECT_EQ(std::memcmp(h + 8, "WAVEfmt ", 8), 0);
        EXPECT_EQ(little(h + 16, 4), 16u);
        EXPECT_EQ(little(h + 20, 2), 1u);       // PCM
        EXPECT_EQ(little(h + 22, 2), 2u);       // stereo
        EXPECT_EQ(little(h + 24, 4), 48000u);   // samples a second
        EXPECT_EQ(little(h + 28, 4), 192000u);  // bytes a second
        EXPECT_EQ(little(h + 32, 2), 4u);       // bytes a sample frame
        EXPECT_EQ(little(h + 34, 2), 16u);
        EXPECT_EQ(std::memcmp(h + 36, "data", 4), 0);
        EXPECT_EQ(little(h + 40, 4), 4 * n);
    }
    const uint64_t n = most + 1;
    ASSERT_EQ(wavheader(n, h, 2), rf64headerbytes);
    EXPECT_EQ(std::memcmp(h, "RF64", 4), 0);
    EXPECT_EQ(little(h + 4, 4), 0xFFFFFFFFu);
    EXPECT_EQ(std::memcmp(h + 8, "WAVEds64", 8), 0);
    EXPECT_EQ(little(h + 16, 4), 28u);
    EXPECT_EQ(little(h + 20, 8), 72 + 4 * n);
    EXPECT_EQ(little(h + 28, 8), 4 * n);
    EXPECT_EQ(little(h + 36, 8), n);
    EXPECT_EQ(std::memcmp(h + 48, "fmt ", 4), 0);
    EXPECT_EQ(little(h + 58, 2), 2u);
    EXPECT_EQ(little(h + 70, 2), 16u);
    EXPECT_EQ(std::memcmp(h + 72, "data", 4), 0);
    EXPECT_EQ(little(h + 76, 4), 0xFFFFFFFFu);
}

}  // namespace
