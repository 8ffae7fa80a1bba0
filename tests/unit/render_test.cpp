// The offline renderer: its command line, its JSON summary, and whole
// runs against the player's own loading sequence and export.
#include "render/render.h"

#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <set>

#include "app/files.h"
#include "core/clock.h"
#include "core/globals.h"
#include "draw/numbers.h"
#include "song/midi.h"
#include "song/parallel.h"
#include "song/song.h"
#include "song/synth.h"
#include "song/tuning.h"
#include "song/wav.h"
#include "tests/support/midiwriter.h"
#include "tests/support/scratch.h"
#include "tests/support/scriptplatform.h"
#include "tests/support/textread.h"

namespace {

// One row of the table of refused command lines. The error is looked up as a substring, and an
// empty string is found in any text, so a row needs a non-empty part of the message to test
// anything.
struct parsecase {
    std::vector<const char*> args;  // without the program name
    const char* error;              // "" when accepted, else a part of the message
};

// Puts a program name in front, as argv[0], so that a row lists just what a user types after it.
// The parser's message is returned unchanged, and the tests read an empty one as success.
std::string parse(const std::vector<const char*>& args, renderoptions& options) {
    std::vector<const char*> argv = {"kravik-render"};
    argv.insert(argv.end(), args.begin(), args.end());
    return parserenderoptions(static_cast<int>(argv.size()), argv.data(), options);
}

TEST(RenderOptions, DefaultsAndEveryOption) {
    renderoptions plain;
    ASSERT_EQ(parse({"song.mid"}, plain), "");
    EXPECT_EQ(plain.midipath, "song.mid");
    EXPECT_EQ(plain.fps, 60);
    EXPECT_EQ(plain.scale, 5);
    EXPECT_TRUE(plain.wavpath.empty());
    EXPECT_TRUE(plain.pictures.empty());
    EXPECT_FALSE(plain.pausedview || plain.json || plain.quiet || plain.help);
    EXPECT_EQ(plain.threads, 0);

    renderoptions all;
    // The value after --png may start with a dash: -60 is taken as a position, not as an option.
    // In --png=120=b=c.png the first '=' ends the option's name, the next ends the position, and
    // the third stays in the path.
    ASSERT_EQ(parse({"-r", "30", "-o", "out.wav", "--png", "-60=a.png", "--png=120=b=c.png", "--paused", "--scale",
                     "10", "--json", "-q", "song.mid"},
                    all),
              "");
    EXPECT_EQ(all.fps, 30);
    EXPECT_EQ(all.wavpath, "out.wav");
    ASSERT_EQ(all.pictures.size(), 2u);
    EXPECT_EQ(all.pictures[0].position, -60);
    EXPECT_EQ(all.pictures[0].path, "a.png");
    EXPECT_EQ(all.pictures[1].position, 120);
    EXPECT_EQ(all.pictures[1].path, "b=c.png");  // only the first '=' splits
    EXPECT_EQ(all.scale, 10);
    EXPECT_TRUE(all.pausedview && all.json && all.quiet);

    renderoptions threads;
    ASSERT_EQ(parse({"--threads", "4", "song.mid"}, threads), "");
    EXPECT_EQ(threads.threads, 4);

    renderoptions memory;
    ASSERT_EQ(parse({"--memory", "1.5GiB", "song.mid"}, memory), "");
    // 1.5 GiB is 1.5 * 2^30, which is 3 * 2^29 = 1610612736 bytes; written this way the expected
    // value stays a whole number.
    EXPECT_EQ(memory.memory, uint64_t(3) << 29);
    // The same object is parsed into again, so the second size has to replace the first: 512 *
    // 2^20 = 536870912 bytes.
    ASSERT_EQ(parse({"--memory=512M", "song.mid"}, memory), "");
    EXPECT_EQ(memory.memory, uint64_t(512) << 20);

    renderoptions joined;
    // Covers the joined spellings: a value stuck to its short option, a value after '=', and -qo,
    // where q is a flag and o takes the next argument. The rate and the WAV file are each given
    // twice and the later one wins, so 25 replaces 48000. After "--" a leading dash no longer
    // makes an option, which leaves -odd.mid as the song.
    ASSERT_EQ(parse({"-r48000", "--wav=x.wav", "--fps=25", "-qo", "y.wav", "--threads=7", "--", "-odd.mid"}, joined),
              "");
    EXPECT_EQ(joined.threads, 7);
    EXPECT_EQ(joined.fps, 25);
    EXPECT_EQ(joined.wavpath, "y.wav");
    EXPECT_TRUE(joined.quiet);
    EXPECT_EQ(joined.midipath, "-odd.mid");

    // Help needs no file and stops the parse.
    renderoptions help;
    // An unknown option such as --bogus is an error by itself, as the table of refusals shows, so
    // the empty message proves that nothing after --help was looked at.
    EXPECT_EQ(parse({"--help", "--bogus"}, help), "");
    EXPECT_TRUE(help.help);

    // So does the version.
    renderoptions version;
    EXPECT_EQ(parse({"--version", "--bogus"}, version), "");
    EXPECT_TRUE(version.version);
    EXPECT_FALSE(version.help);
    renderoptions plainversion;
    ASSERT_EQ(parse({"song.mid"}, plainversion), "");
    EXPECT_FALSE(plainversion.version);
}

TEST(RenderOptions, RefusedCommandLines) {
    // Each row breaks one rule. A rate of 7 is refused although 1 and 25 are accepted, so the
    // check is more than a range. 2147483648 is one past the largest int32_t, and the rate of
    // twenty nines does not fit even 64 bits, so it must be refused rather than wrap round to a
    // usable number.
    const parsecase cases[] = {
        {{}, "no MIDI file named"},
        {{"a.mid", "b.mid"}, "more than one MIDI file"},
        {{"-r", "7", "a.mid"}, "frame rate '7' refused"},
        {{"-r", "0", "a.mid"}, "frame rate '0' refused"},
        {{"--fps", "96000", "a.mid"}, "frame rate '96000' refused"},
        {{"--fps=-60", "a.mid"}, "frame rate '-60' refused"},
        {{"-r", "60x", "a.mid"}, "frame rate '60x' refused"},
        {{"-r", "", "a.mid"}, "frame rate '' refused"},
        {{"-r", "99999999999999999999", "a.mid"}, "frame rate"},
        {{"--scale", "0", "a.mid"}, "scale '0' refused"},
        {{"--scale", "11", "a.mid"}, "scale '11' refused"},
        {{"--png", "a.png", "a.mid"}, "--png needs POS=OUT.png"},
        {{"--png", "5=", "a.mid"}, "--png needs POS=OUT.png"},
        {{"--png", "x=a.png", "a.mid"}, "--png needs POS=OUT.png"},
        {{"--png", "2147483648=a.png", "a.mid"}, "--png needs POS=OUT.png"},
        {{"--wav=", "a.mid"}, "--wav needs a file name"},
        {{"a.mid", "--wav"}, "--wav needs a value"},
        {{"a.mid", "-r"}, "-r needs a value"},
        {{"--json=1", "a.mid"}, "--json takes no value"},
        {{"--version=1", "a.mid"}, "--version takes no value"},
        {{"--threads", "0", "a.mid"}, "--threads '0' refused: it must be a whole number from 1 to 65"},
        {{"--threads", "66", "a.mid"}, "--threads '66' refused"},
        {{"--threads=-2", "a.mid"}, "--threads '-2' refused"},
        {{"--threads", "four", "a.mid"}, "--threads 'four' refused"},
        {{"--threads=", "a.mid"}, "--threads '' refused"},
        {{"a.mid", "--threads"}, "--threads needs a value"},
        {{"--memory", "512", "a.mid"}, "--memory '512' refused: it must be a size of at least 1M such as 512M, 2G"},
        {{"--memory=2X", "a.mid"}, "--memory '2X' refused"},
        {{"a.mid", "--memory"}, "--memory needs a value"},
        {{"-x", "a.mid"}, "unknown option '-x'"},
        {{"--bogus", "a.mid"}, "unknown option '--bogus'"},
    };
    for (const parsecase& c : cases) {
        renderoptions options;
        const std::string error = parse(c.args, options);
        // The arguments are joined for the failure message, because the message of the parser
        // alone does not always tell which row failed.
        std::string shown;
        for (const char* a : c.args) shown += std::string(" ") + a;
        EXPECT_NE(error.find(c.error), std::string::npos) << "args:" << shown << " gave: " << error;
    }
    // The extremes of the accepted ranges.
    renderoptions edges;
    // The lowest int32_t is a valid position, while the table above refuses 2147483648, one past
    // the highest.
    EXPECT_EQ(parse({"-r", "1", "--scale", "1", "--png", "-2147483648=a.png", "--threads", "1", "a.mid"}, edges), "");
    EXPECT_EQ(edges.pictures[0].position, std::numeric_limits<int32_t>::min());
    EXPECT_EQ(edges.threads, 1);
    renderoptions most;
    EXPECT_EQ(parse({"--threads=65", "a.mid"}, most), "");
    // Ties the limit to mostjobthreads: if that constant changes, the 65 here and the "from 1 to
    // 65" and 66 in the table have to change with it.
    EXPECT_EQ(most.threads, mostjobthreads);
}

TEST(RenderJson, StringsAreEscapedAndValidUtf8) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain/song.mid", "\"plain/song.mid\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"line\nfeed\ttab\r\x01\x1f\x7f", "\"line\\nfeed\\ttab\\r\\u0001\\u001f\x7f\""},
        {"ноты €𝄞.mid", "\"ноты €𝄞.mid\""},
        {"bad\xff", "\"bad\\ufffd\""},
        {"\xc0\xaf", "\"\\ufffd\\ufffd\""},                        // overlong slash
        {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},             // a surrogate
        {"\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},  // beyond U+10FFFF
        {"end\xe2\x82", "\"end\\ufffd\\ufffd\""},                  // cut short
        {std::string("nul\0in", 6), "\"nul\\u0000in\""},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(jsonstring(input), expected) << input;
}

TEST(RenderJson, SummaryObject) {
    renderfigures f;
    f.file = "a \"b\".mid";
    f.fps = 60;
    f.division = 480;
    f.notes = 1284;
    f.frames = 13534;
    f.totalticks = 134400;
    f.maxsong = 0.894823492f;
    f.samples = 10828000;
    f.peak = 1.5f;
    f.readseconds = 0.25;
    f.peakseconds = 0.125;
    // Holds everything up to the last field, so the two comparisons below differ just in
    // synthseconds. They match the whole text, which also fixes the order of the fields and the
    // closing newline.
    const std::string front =
        "{\"file\":\"a \\\"b\\\".mid\",\"fps\":60,\"division\":480,\"notes\":1284,\"frames\":13534,"
        "\"totalticks\":134400,\"maxsong\":0.894823492,\"samples\":10828000,\"peak\":1.5,"
        "\"readseconds\":0.25,\"peakseconds\":0.125,";
    // No WAV export: no time for it.
    EXPECT_EQ(renderjson(f), front + "\"synthseconds\":null}\n");
    f.exported = true;
    // A value with endless decimals shows where the seconds are cut: 1/3 is printed with six
    // digits.
    f.synthseconds = 1.0 / 3.0;
    EXPECT_EQ(renderjson(f), front + "\"synthseconds\":0.333333}\n");
    // An empty song has no largest intensity: null, never "-inf".
    f.maxsong = -std::numeric_limits<float>::infinity();
    // NaN has no spelling in JSON either, so it must come out as null just like the infinity
    // above.
    f.peak = std::numeric_limits<float>::quiet_NaN();
    const std::string text = renderjson(f);
    EXPECT_NE(text.find("\"maxsong\":null,"), std::string::npos) << text;
    EXPECT_NE(text.find("\"peak\":null,"), std::string::npos) << text;
    // Every float comes back exactly from its nine digits.
    EXPECT_EQ(std::stof(jsonnumber(0.1f, 9)), 0.1f);
    // 16777217 is 2^24 + 1, the first whole number a float cannot hold; the literal is already
    // rounded to 16777216, and that is the value that has to survive the trip through text.
    EXPECT_EQ(std::stof(jsonnumber(16777217.0f, 9)), 16777217.0f);
}

// A short song in a scratch folder.
class RenderRun : public scratchsong {};

// Decodes a PNG file into bitmapdata; false unless it is width x height.
bool loadpng(const std::string& path) {
    // libpng's simplified interface wants the structure zeroed and its version set before the
    // first call.
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
    // Set after the header is read and before the pixels are: it asks libpng to convert whatever
    // the file stores to three bytes a pixel.
    image.format = PNG_FORMAT_RGB;
    // The size is checked before any pixel is copied, because bitmapdata has the fixed size of the
    // screen. Leaving here skips png_image_finish_read, which would release the reader's memory,
    // so that has to be done by hand.
    if (image.width != static_cast<png_uint_32>(width) || image.height != static_cast<png_uint_32>(height)) {
        png_image_free(&image);
        return false;
    }
    std::vector<uint8_t> rgb(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr)) return false;
    // Packs each pixel as 0xRRGGBB, so bytes 0x12, 0x34, 0x56 become 0x123456. This overwrites the
    // shared bitmap, and the checks that follow a load therefore see what the file holds, not what
    // the renderer left behind.
    for (size_t i = 0; i < bitmapdata.size(); ++i) {
        bitmapdata[i] = uint32_t(rgb[3 * i]) << 16 | uint32_t(rgb[3 * i + 1]) << 8 | rgb[3 * i + 2];
    }
    return true;
}

TEST_F(RenderRun, WavMatchesThePlayersExportAndFiguresMatchTheSong) {
    // The player's sequence at 30 frames per second, then its export
    // through the save dialog.
    initperiods();
    acceptframerate(30);
    ASSERT_EQ(loadmidifile(midi.c_str()), midiread);
    // The figures are copied out now because the song and its counters are globals, which the
    // renderer's run further down fills again.
    const size_t frames = song.size();
    const uint64_t notes = notes_.load();
    const float loudest = maxsong;
    const float peak = soundrender();
    // The peak, found apart from soundrender: the largest magnitude of the
    // float samples of every frame.
    float rawpeak = 0.0f;
    std::vector<float> raw(static_cast<size_t>(sampleframe));
    // The bound is inclusive: the sound runs one frame past the end of the song, which is why the
    // sample count below is (frames + 1) * 1600.
    for (size_t f = 0; f <= frames; ++f) {
        synthframe(static_cast<int64_t>(f), raw.data());
        for (float x : raw) rawpeak = std::max(rawpeak, std::fabs(x));
    }
    // Exact equality is right here: both sides pick the largest of the same float values, and
    // picking does not round.
    EXPECT_EQ(peak, rawpeak);
    // Scripts the answer of the save dialog, so savewav must find it already set.
    scriptdialoganswers = {at("player.wav")};
    savewav();

    // The renderer's run starts from another frame rate left behind.
    acceptframerate(60);
    // With the old song gone and the rate changed, the run can match the player only by loading
    // the song and setting 30 frames per second itself.
    song.clear();
    renderoptions options;
    options.midipath = midi;
    options.fps = 30;
    options.wavpath = at("render.wav");
    renderfigures figures;
    ASSERT_EQ(renderrun(options, false, figures), 0);

    const std::vector<char> player = readbytes(at("player.wav"));
    ASSERT_GT(player.size(), 44u);
    EXPECT_TRUE(readbytes(at("render.wav")) == player);
    // The exact list of the folder also shows that no temporary file stays behind.
    EXPECT_EQ(listing(), (std::set<std::string>{"song.mid", "player.wav", "render.wav"}));

    EXPECT_TRUE(figures.songread);
    EXPECT_EQ(figures.file, midi);
    EXPECT_EQ(figures.fps, 30);
    EXPECT_EQ(figures.division, 480);
    EXPECT_EQ(figures.notes, 3u);
    EXPECT_EQ(figures.notes, notes);
    EXPECT_EQ(figures.frames, frames);
    EXPECT_EQ(figures.totalticks, 960u);
    EXPECT_EQ(figures.maxsong, loudest);
    // At 30 frames per second a frame is 1600 samples, which makes 48000 a second.
    EXPECT_EQ(figures.samples, (frames + 1) * 1600);
    // Two bytes a sample after a header of 44 bytes.
    EXPECT_EQ(figures.samples * 2 + 44, player.size());
    EXPECT_EQ(figures.peak, peak);
    EXPECT_GT(figures.peak, 1.0f);  // two keys overlap, so the raw sum exceeds 1
}

TEST_F(RenderRun, PicturesShowTheNominalRatesAndThePromptOnlyWhenPaused) {
    renderoptions options;
    options.midipath = midi;
    options.fps = 50;
    options.scale = 7;
    // Positions are frame numbers and may be negative: at 50 frames per second, -50 lies one
    // second before frame 0.
    options.pictures = {{-50, at("lead.png")}, {40, at("playing.png")}};
    renderfigures figures;
    ASSERT_EQ(renderrun(options, false, figures), 0);
    const std::u16string prompt = u"НАЖМИТЕ КЛАВИШУ ПРОБЕЛ, ЧТОБЫ НАЧАТЬ";

    ASSERT_TRUE(loadpng(at("lead.png")));
    EXPECT_EQ(readtextline(2, shaded, 60), u"Кадр: " + stringify(int32_t(-50)) + u"/50");
    // An offline run has no real speed to measure, so both rates are expected to equal the
    // requested one exactly.
    EXPECT_EQ(readtextline(3, shaded, 60), u"Аудио кадров в секунду: 50.00/50");
    EXPECT_EQ(readtextline(4, shaded, 60), u"Изображение кадров в секунду: 50.00/50");
    EXPECT_EQ(readtextline(9, shaded, 60), u"вертикальный гамма: 7");
    EXPECT_EQ(readtextline(10, shaded, 60), u"");
    // The lead-in: an idle keyboard, white keys white.
    EXPECT_EQ(bitmapdata[static_cast<size_t>(height - 1) * width], 0xFFFFFFu);

    // Frame 40 (0.8 s): keys 64 and 72 sound, key 60 has ended.
    ASSERT_TRUE(loadpng(at("playing.png")));
    EXPECT_EQ(readtextline(0, shaded, 60), u"Ноты: 3/3");
    EXPECT_EQ(readtextline(5, shaded, 60), u"Полифония: 2");
    EXPECT_EQ(readtextline(10, shaded, 60), u"");
    // A row of pixels 30 above the bottom edge. Each key is taken as five pixels wide, and + 2 is
    // its middle column: key 72 is sampled at x = 362 and key 60 at x = 302.
    const size_t band = static_cast<size_t>(height - 30) * width;
    EXPECT_NE(bitmapdata[band + 5 * 72 + 2], 0xFFFFFFu);
    EXPECT_EQ(bitmapdata[band + 5 * 60 + 2], 0xFFFFFFu);

    options.pausedview = true;
    options.pictures = {{40, at("paused.png")}};
    ASSERT_EQ(renderrun(options, false, figures), 0);
    ASSERT_TRUE(loadpng(at("paused.png")));
    EXPECT_EQ(readtextline(10, shaded, 60), prompt);
    EXPECT_EQ(readtextline(0, shaded, 60), u"Ноты: 3/3");
}

TEST_F(RenderRun, RefusedFilesGiveTheReadersStatusAndWriteNothing) {
    miditrack bad;
    // A good note comes first, so the reader has already accepted part of the track when it meets
    // the bad event.
    noteon(bad, 0, 0, 60, 100);
    event(bad, 10, {0xF2, 0x01, 0x02});
    endtrack(bad, 0);
    const std::string illegal = writefile("illegal.mid", midifile(96, {bad}));
    struct refusal {
        std::string path;
        int status;
    };
    // The status for the illegal event is the offending byte itself, 0xF2, while a missing file
    // and a folder both give 3.
    const refusal cases[] = {{illegal, 0xF2}, {at("missing.mid"), 3}, {dir.string(), 3}};
    for (const refusal& c : cases) {
        renderoptions options;
        options.midipath = c.path;
        options.wavpath = at("out.wav");
        options.pictures = {{0, at("out.png")}};
        // Made afresh for each case, so that songread tells of this run and not of the one before.
        renderfigures figures;
        EXPECT_EQ(renderrun(options, false, figures), c.status) << c.path;
        EXPECT_FALSE(figures.songread);
        EXPECT_FALSE(std::filesystem::exists(at("out.wav")));
        EXPECT_FALSE(std::filesystem::exists(at("out.png")));
    }
}

// The tests link the video backend that refuses (novideo.cpp), as a
// kravik-render whose module cannot be loaded does: the refusal comes
// before the song is read and before any other output is written.
TEST_F(RenderRun, AVideoThatCannotBeMadeIsRefusedBeforeAnythingIsReadOrWritten) {
    renderoptions options;
    // The song itself is good and the other outputs could be written, so the refusal can come only
    // from the video.
    options.midipath = midi;
    options.wavpath = at("out.wav");
    options.pictures = {{0, at("out.png")}};
    options.videopath = at("out.mkv");
    renderfigures figures;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(renderrun(options, false, figures), renderusagestatus);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "kravik-render: --video is not available: this kravik-render was built without FFmpeg's libraries\n");
    EXPECT_FALSE(figures.songread);
    EXPECT_EQ(listing(), (std::set<std::string>{"song.mid"}));
}

TEST_F(RenderRun, AnOutputThatCannotBeWrittenFailsTheRunButNotTheOthers) {
    renderoptions options;
    options.midipath = midi;
    options.wavpath = at("no/such/folder/out.wav");
    // Both pictures are of the same frame; the one that cannot be written stands first, so b.png
    // appears only if the run goes on after a failure.
    options.pictures = {{0, at("no/such/folder/a.png")}, {0, at("b.png")}};
    renderfigures figures;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(renderrun(options, false, figures), renderwritestatus);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "kravik-render: " + at("no/such/folder/out.wav") +
                                                            ": cannot write the WAV file: No such file or directory\n"
                                                            "kravik-render: " +
                                                            at("no/such/folder/a.png") +
                                                            ": cannot write the PNG file: No such file or directory\n");
    EXPECT_TRUE(figures.songread);
    EXPECT_TRUE(loadpng(at("b.png")));
    // The missing folders are not created on the way either.
    EXPECT_EQ(listing(), (std::set<std::string>{"song.mid", "b.png"}));
}

// Runs options with standard output going to the file at path.
int runtofile(const renderoptions& options, const std::string& path) {
    // The figures are dropped, since these runs are judged by their status and by the bytes that
    // reach standard output.
    renderfigures figures;
    return withstdoutto(path, [&] { return renderrun(options, false, figures); });
}

TEST_F(RenderRun, StandardOutputTakesTheWavOrThePictures) {
    // The same outputs written to named files serve as the reference for the streams below.
    renderoptions files;
    files.midipath = midi;
    files.wavpath = at("song.wav");
    files.pictures = {{0, at("a.png")}, {40, at("b.png")}};
    renderfigures figures;
    ASSERT_EQ(renderrun(files, false, figures), 0);

    renderoptions wav;
    wav.midipath = midi;
    wav.wavpath = "-";
    ASSERT_EQ(runtofile(wav, at("wav.out")), 0);
    EXPECT_TRUE(readbytes(at("wav.out")) == readbytes(at("song.wav")));

    // Pictures one after another, as a program reading a stream of them
    // takes them.
    renderoptions pictures;
    pictures.midipath = midi;
    pictures.pictures = {{0, "-"}, {40, "-"}};
    ASSERT_EQ(runtofile(pictures, at("png.out")), 0);
    std::vector<char> both = readbytes(at("a.png"));
    const std::vector<char> second = readbytes(at("b.png"));
    // The stream is expected to be the two files end to end, in the order asked for and with
    // nothing between them.
    both.insert(both.end(), second.begin(), second.end());
    EXPECT_TRUE(readbytes(at("png.out")) == both);
    // No file named "-" may appear, so the dash was not taken as a path.
    EXPECT_EQ(listing(), (std::set<std::string>{"song.mid", "song.wav", "a.png", "b.png", "wav.out", "png.out"}));
}

// --threads sets the threads of the run's jobs, and of that run alone; the
// WAV file is the same on any number of threads.
int32_t threadsseen = -1;

TEST_F(RenderRun, ThreadsSetTheJobsOfTheRunAlone) {
    // Five differs from the thread counts asked for below, so a run that falls back on the
    // processor count can be told apart.
    scriptprocessors = 5;
    // The synthesis pumps a message as it starts when a frame is due.
    scriptonpump = [] {
        // Keeps the first count seen in a run; -1 means that none has been seen yet, and it is put
        // back before each run.
        if (threadsseen < 0) threadsseen = jobthreads();
    };
    std::vector<char> first;
    // 0 asks for no particular number and comes last, so a 3 left over from the run before would
    // show up where 5 is expected.
    for (int32_t threads : {1, 3, 0}) {
        renderoptions options;
        options.midipath = midi;
        options.threads = threads;
        options.wavpath = at("threads" + std::to_string(threads) + ".wav");
        renderfigures figures;
        threadsseen = -1;
        // Marks a frame as due; without it the synthesis would have no reason to pump, and the
        // hook would not record a count.
        newframe = 1;
        ASSERT_EQ(renderrun(options, false, figures), 0) << threads;
        EXPECT_EQ(threadsseen, threads > 0 ? threads : 5) << threads;
        // The setting must be back at 0 after the run, or it would carry over to later jobs in the
        // same process.
        EXPECT_EQ(songthreads, 0) << threads;
        const std::vector<char> wav = readbytes(options.wavpath);
        if (first.empty()) first = wav;
        EXPECT_TRUE(wav == first) << threads;
    }
    // Rules out an empty result: files without any samples would compare equal on any number of
    // threads.
    EXPECT_GT(first.size(), 44u);
    // The script and newframe are shared by the whole test program, so they are put back for the
    // tests that follow.
    scriptreset();
    newframe = 0;
}

TEST_F(RenderRun, ProgressDisplayStartsAndStops) {
    // The display thread is joined before renderrun returns, also when the
    // reader refuses the file; a second run starts it afresh.
    renderoptions options;
    options.midipath = at("missing.mid");
    renderfigures figures;
    EXPECT_EQ(renderrun(options, true, figures), 3);
    options.midipath = midi;
    EXPECT_EQ(renderrun(options, true, figures), 0);
    // A display thread left running would end the process at the next start.
    EXPECT_EQ(renderrun(options, true, figures), 0);
}

}  // namespace
