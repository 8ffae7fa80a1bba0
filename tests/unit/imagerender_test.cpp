// The playback frame: keyboard band, roll blocks and statistics lines.
//
// Frames are compared pixel by pixel with a picture built here from the
// frame's definition one pixel at a time (which block a row belongs to,
// which key a column shows), with the expected statistics lines drawn over
// it. Set KRAVIK_FRAME_DIR to a folder to also get PNG files of frames of a
// real song to look at.
#include "screens/imagerender.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/globals.h"
#include "draw/colour.h"
#include "draw/textrender.h"
#include "render/png.h"
#include "song/midi.h"
#include "song/song.h"
#include "tests/support/testutil.h"
#include "tests/support/textread.h"

namespace {

constexpr int W = 640;
constexpr int H = 480;
constexpr int area = 440;  // rows of the roll area
constexpr uint32_t sentinel = 0xDEADBEEF;

// UTF-16 to UTF-8, for messages.
std::string utf8(const std::u16string& s) {
    std::string out;
    for (char16_t c : s) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// The white key under each column of the lower half, from the three steps:
// position in white-key widths, nearest white key with ties to even, back
// to a MIDI key.
int lowerkeystep(int j) {
    const float t = static_cast<float>(((j + 0.5) / 5 - 2.5) * 7 / 12);
    const float w = std::nearbyint(t);
    const float k = static_cast<float>(w * 12.0 / 7 + 2);
    return static_cast<int>(std::nearbyint(k));
}

// A song of n frames: every key of every frame has a different level from
// its neighbours in time and pitch, none of them 0, so that a block showing
// the wrong frame or a key in the wrong columns changes the picture.
// Running note counts 2, 4, 6, ...; ticks 16 per frame; tempo 500000 in
// the first half and 461538 in the second.
void makesong(int n) {
    song.assign(static_cast<size_t>(n), songframe{{}, 0, 0, 0});
    for (int f = 0; f < n; ++f) {
        songframe& frame = song[static_cast<size_t>(f)];
        for (int k = 0; k < 128; ++k) frame.intensity[k] = static_cast<float>((f * 37 + k * 11) % 97 + 1) / 49.0f;
        frame.notecount = 2 * static_cast<uint64_t>(f + 1);
        frame.tick = 16 * static_cast<uint64_t>(f);
        frame.tempo = f < n / 2 ? 500000 : 461538;
    }
    maxsong = 97.0f / 49.0f;
    notes_ = 2 * static_cast<uint64_t>(n);
    totalticks = 16 * static_cast<uint64_t>(n) + 5;
}

class ImageRender : public ::testing::Test {
protected:
    static void SetUpTestSuite() { kvl_initlineartosRGBlookup(); }

    void SetUp() override {
        ASSERT_EQ(width, W);
        ASSERT_EQ(height, H);
        resizebackbuffer();
        saved = {framerate, scale, paused.load(), division, fps.load(), fps2.load()};
        framerate = 60;
        scale = 5;
        paused = 1;
        division = 480;
        fps = 5994;
        fps2 = 6000;
    }

    void TearDown() override {
        framerate = saved.framerate;
        scale = saved.scale;
        paused = saved.paused;
        division = saved.division;
        fps = saved.fps;
        fps2 = saved.fps2;
        song.clear();
        maxsong = -std::numeric_limits<float>::infinity();
        notes_ = 0;
        totalticks = 0;
    }

    // Draws frame d over a buffer full of a value no rule produces.
    static void render(int32_t d) {
        std::fill(bitmapdata.begin(), bitmapdata.end(), sentinel);
        imagerender(d);
    }

    static uint32_t pixel(int x, int y) { return bitmapdata[static_cast<size_t>(y) * W + x]; }

    static bool exists(int64_t e) { return e >= 0 && e < static_cast<int64_t>(song.size()); }
    static float level(int64_t e, int k) { return song[static_cast<size_t>(e)].intensity[k] / maxsong; }

    // The song frame that row y of the roll area shows at position d.
    static int64_t rowframe(int32_t d, int y) {
        const int blockstart = y / scale * scale;
        return static_cast<int64_t>(d) + (area - 1 - blockstart) / scale;
    }

    // The picture without text, one pixel at a time.
    static uint32_t expectedpixel(int32_t d, int x, int y) {
        if (y < area) {
            const int64_t e = rowframe(d, y);
            if (!exists(e)) return 0x000000;
            return intensitytosRGB(level(e, x / 5)) * 0x010101u;
        }
        const int key = y < H - 20 ? x / 5 : lowerkeystep(x);
        if (exists(d)) return getkeycolour(static_cast<uint8_t>(key), level(d, key));
        if (y >= H - 20) return 0xFFFFFF;
        return getnotecolour(static_cast<uint8_t>(key)) ? 0x000000 : 0xFFFFFF;
    }

    // The whole expected frame: the picture with `lines` drawn shaded.
    static std::vector<uint32_t> expectedframe(int32_t d, const std::vector<std::u16string>& lines) {
        std::vector<uint32_t> picture(static_cast<size_t>(W) * H);
        for (int y = 0; y < H; ++y) {
            for (int x = 0; x < W; ++x) picture[static_cast<size_t>(y) * W + x] = expectedpixel(d, x, y);
        }
        picture.swap(bitmapdata);
        textrender(lines, shaded);
        picture.swap(bitmapdata);
        return picture;
    }

    // Compares the rendered frame with the expected one: the statistics
    // lines read back as text, then every pixel, naming the first few that
    // differ.
    static void expectframe(int32_t d, const std::vector<std::u16string>& lines) {
        for (size_t n = 0; n < lines.size(); ++n) {
            EXPECT_EQ(utf8(readtextline(static_cast<int>(n), shaded, 60)), utf8(lines[n]))
                << "d=" << d << " line " << n;
        }
        const std::vector<uint32_t> expected = expectedframe(d, lines);
        int wrong = 0;
        for (int y = 0; y < H; ++y) {
            for (int x = 0; x < W; ++x) {
                const uint32_t want = expected[static_cast<size_t>(y) * W + x];
                if (pixel(x, y) != want && ++wrong <= 5) {
                    ADD_FAILURE() << "d=" << d << " scale=" << scale << " pixel (" << x << ", " << y << ") is 0x"
                                  << std::hex << pixel(x, y) << ", expected 0x" << want;
                }
            }
        }
        EXPECT_EQ(wrong, 0) << "d=" << d << " scale=" << scale;
    }

    // Whether row y of the roll shows song frame e (or black when e is
    // outside the song), judged on keys 48 to 127, right of any text.
    static bool rowshows(int y, int64_t e) {
        for (int x = 240; x < W; ++x) {
            const uint32_t want = exists(e) ? intensitytosRGB(level(e, x / 5)) * 0x010101u : 0u;
            if (pixel(x, y) != want) return false;
        }
        return true;
    }

    struct {
        int32_t framerate, scale;
        uint8_t paused;
        uint16_t division;
        uint32_t fps, fps2;
    } saved{};
};

const std::u16string prompt = u"НАЖМИТЕ КЛАВИШУ ПРОБЕЛ, ЧТОБЫ НАЧАТЬ";

// The ten statistics lines for the given values, all as text.
std::vector<std::u16string> statlines(const std::u16string& notes, const std::u16string& persecond,
                                      const std::u16string& frame, const std::u16string& polyphony,
                                      const std::u16string& tempo, const std::u16string& tick,
                                      const std::u16string& bpm, const std::u16string& scaletext) {
    return {
        u"Ноты: " + notes,
        u"Ноты в секунду: " + persecond,
        u"Кадр: " + frame,
        u"Аудио кадров в секунду: 59.94/60",
        u"Изображение кадров в секунду: 60.00/60",
        u"Полифония: " + polyphony,
        u"Темп: 480/" + tempo,
        u"Системный тик: " + tick,
        u"Ударов в минуту: " + bpm,
        u"вертикальный гамма: " + scaletext,
    };
}

}  // namespace

TEST_F(ImageRender, LeadInRightAfterLoading) {
    makesong(40);
    render(-60);
    auto lines = statlines(u"0/80", u"0", u"−60/40", u"0", u"0", u"0/645", u"∞", u"5");
    lines.push_back(prompt);
    expectframe(-60, lines);

    // Idle keyboard: black keys black, white keys white, lower half white.
    for (int k = 0; k < 128; ++k) {
        for (int y = 440; y < 460; y += 19) {
            EXPECT_EQ(pixel(5 * k + 2, y), getnotecolour(static_cast<uint8_t>(k)) ? 0x000000u : 0xFFFFFFu) << k;
        }
    }
    for (int x = 0; x < W; ++x) EXPECT_EQ(pixel(x, 479), 0xFFFFFFu);
    // Frame 27 in the top block down to frame 0 in rows 135 to 139, black
    // below.
    EXPECT_TRUE(rowshows(0, 27));
    EXPECT_TRUE(rowshows(4, 27));
    EXPECT_TRUE(rowshows(5, 26));
    for (int y = 135; y < 140; ++y) EXPECT_TRUE(rowshows(y, 0)) << y;
    for (int y = 140; y < area; ++y) EXPECT_TRUE(rowshows(y, -1)) << y;
}

TEST_F(ImageRender, StatisticsThroughTheSong) {
    makesong(100);
    paused = 0;
    const struct {
        int32_t d;
        std::vector<std::u16string> lines;
    } cases[] = {
        {-1, statlines(u"0/200", u"0", u"−1/100", u"0", u"0", u"0/1605", u"∞", u"5")},
        {0, statlines(u"2/200", u"2", u"0/100", u"128", u"500000", u"0/1605", u"120", u"5")},
        {49, statlines(u"100/200", u"100", u"49/100", u"128", u"500000", u"784/1605", u"120", u"5")},
        {50, statlines(u"102/200", u"102", u"50/100", u"128", u"461538", u"800/1605", u"130", u"5")},
        {59, statlines(u"120/200", u"120", u"59/100", u"128", u"461538", u"944/1605", u"130", u"5")},
        {60, statlines(u"122/200", u"120", u"60/100", u"128", u"461538", u"960/1605", u"130", u"5")},
        {99, statlines(u"200/200", u"120", u"99/100", u"128", u"461538", u"1584/1605", u"130", u"5")},
        {100, statlines(u"200/200", u"118", u"100/100", u"0", u"0", u"1605/1605", u"∞", u"5")},
        {130, statlines(u"200/200", u"58", u"130/100", u"0", u"0", u"1605/1605", u"∞", u"5")},
        {160, statlines(u"200/200", u"0", u"160/100", u"0", u"0", u"1605/1605", u"∞", u"5")},
    };
    for (const auto& c : cases) {
        render(c.d);
        expectframe(c.d, c.lines);
    }
}

TEST_F(ImageRender, NotesPerSecondFollowsTheFrameRate) {
    makesong(100);
    framerate = 25;
    fps = 2500;
    fps2 = 2499;
    paused = 0;
    render(50);
    // P(50) - P(25) = 102 - 52.
    auto lines = statlines(u"102/200", u"50", u"50/100", u"128", u"461538", u"800/1605", u"130", u"5");
    lines[3] = u"Аудио кадров в секунду: 25.00/25";
    lines[4] = u"Изображение кадров в секунду: 24.99/25";
    expectframe(50, lines);
}

TEST_F(ImageRender, PolyphonyCountsFaintAndNaNKeys) {
    makesong(30);
    for (int k = 0; k < 10; ++k) song[12].intensity[k] = 0.0f;
    song[12].intensity[10] = std::numeric_limits<float>::denorm_min();
    song[12].intensity[11] = std::numeric_limits<float>::quiet_NaN();
    song[12].intensity[12] = -0.0f;  // zero however signed
    render(12);
    auto lines = statlines(u"26/60", u"26", u"12/30", u"117", u"500000", u"192/485", u"120", u"5");
    lines.push_back(prompt);
    expectframe(12, lines);
    EXPECT_EQ(pixel(5 * 11, 450), 0xFF0000u);  // a NaN white key shows red
}

TEST_F(ImageRender, RollBlocksAtEveryScale) {
    const struct {
        int32_t scale, frames, d;
    } cases[] = {
        {1, 600, 30}, {1, 100, -60}, {2, 300, 7},   {3, 200, 10},  {3, 20, -5}, {4, 150, 149},
        {5, 28, -60}, {5, 100, 95},  {5, 100, 100}, {6, 120, 3},   {7, 90, 40}, {8, 70, 0},
        {9, 80, 79},  {10, 50, 20},  {10, 50, -44}, {10, 50, -43}, {10, 0, 0},
    };
    paused = 0;
    for (const auto& c : cases) {
        makesong(c.frames);
        scale = c.scale;
        render(c.d);
        const int64_t S = c.frames;
        const bool in = c.d >= 0 && c.d < S;
        // Running values at the position; the keyboard and roll follow from
        // the pixel rule.
        const uint64_t notes = c.d < 0 ? 0 : 2 * static_cast<uint64_t>(std::min<int64_t>(c.d + 1, S));
        const int64_t back = static_cast<int64_t>(c.d) - 60;
        const uint64_t before = back < 0 ? 0 : 2 * static_cast<uint64_t>(std::min<int64_t>(back + 1, S));
        const int polyphony = in ? 128 : 0;
        const int32_t tempo = in ? song[static_cast<size_t>(c.d)].tempo : 0;
        const uint64_t tick = c.d < 0 ? 0 : in ? 16 * static_cast<uint64_t>(c.d) : 16 * S + 5;
        auto num = [](auto v) {
            std::string s = std::to_string(v);
            std::u16string u;
            for (char ch : s) u += ch == '-' ? u'−' : static_cast<char16_t>(ch);
            return u;
        };
        const std::u16string bpm = tempo == 0 ? u"∞" : tempo == 500000 ? u"120" : u"130";
        auto lines = statlines(num(notes) + u"/" + num(2 * S), num(notes - before), num(c.d) + u"/" + num(S),
                               num(polyphony), num(tempo), num(tick) + u"/" + num(16 * S + 5), bpm, num(c.scale));
        expectframe(c.d, lines);
    }
}

TEST_F(ImageRender, BlocksFromTheBandUpward) {
    makesong(1000);
    paused = 0;
    // scale 1: 440 one-row blocks, frames d to d + 439.
    scale = 1;
    render(100);
    EXPECT_TRUE(rowshows(439, 100));
    EXPECT_TRUE(rowshows(438, 101));
    EXPECT_TRUE(rowshows(0, 539));
    // scale 10: 44 blocks, frames d to d + 43.
    scale = 10;
    render(100);
    EXPECT_TRUE(rowshows(430, 100));
    EXPECT_TRUE(rowshows(439, 100));
    EXPECT_TRUE(rowshows(429, 101));
    EXPECT_TRUE(rowshows(0, 143));
    EXPECT_TRUE(rowshows(9, 143));
    // scale 3: 147 blocks, the last covering rows 438 and 439 only.
    scale = 3;
    render(100);
    EXPECT_TRUE(rowshows(438, 100));
    EXPECT_TRUE(rowshows(439, 100));
    EXPECT_TRUE(rowshows(437, 101));
    EXPECT_TRUE(rowshows(435, 101));
    EXPECT_TRUE(rowshows(434, 102));
    EXPECT_TRUE(rowshows(0, 246));
    EXPECT_TRUE(rowshows(2, 246));
    // Near the end the roll turns black from the top.
    scale = 5;
    render(990);
    EXPECT_TRUE(rowshows(439, 990));
    EXPECT_TRUE(rowshows(390, 999));
    EXPECT_TRUE(rowshows(389, 1000));
    EXPECT_TRUE(rowshows(0, 1000));
}

TEST_F(ImageRender, LowerHalfColumnMap) {
    // The columns of each white key in the first two octaves; the map
    // repeats every 120 columns, 24 keys higher, and the last key is cut at
    // the frame's edge.
    const struct {
        int first, last, key;
    } spans[] = {
        {0, 7, 0},    {8, 16, 2},   {17, 24, 4},  {25, 33, 5},  {34, 41, 7},   {42, 50, 9},    {51, 59, 11},
        {60, 67, 12}, {68, 76, 14}, {77, 84, 16}, {85, 93, 17}, {94, 102, 19}, {103, 110, 21}, {111, 119, 23},
    };
    int keyofcolumn[W];
    for (int period = 0; period < W; period += 120) {
        for (const auto& s : spans) {
            for (int j = s.first; j <= s.last && period + j < W; ++j)
                keyofcolumn[period + j] = s.key + period / 120 * 24;
        }
    }
    EXPECT_EQ(keyofcolumn[633], 125);
    EXPECT_EQ(keyofcolumn[634], 127);
    EXPECT_EQ(keyofcolumn[639], 127);
    for (int j = 0; j < W; ++j) ASSERT_EQ(lowerkeystep(j), keyofcolumn[j]) << "column " << j;
    // The ties: column 42 rounds up to key 9, column 102 down to key 19.
    EXPECT_EQ(lowerkeystep(42), 9);
    EXPECT_EQ(lowerkeystep(102), 19);
    EXPECT_EQ(lowerkeystep(41), 7);
    EXPECT_EQ(lowerkeystep(103), 21);
    // Widths: 42 keys of 9 columns, 32 of 8, and the last of 6.
    int widths[10] = {};
    for (int j = 0, start = 0; j <= W; ++j) {
        if (j == W || keyofcolumn[j] != keyofcolumn[start]) {
            ++widths[j - start];
            start = j;
        }
    }
    EXPECT_EQ(widths[9], 42);
    EXPECT_EQ(widths[8], 32);
    EXPECT_EQ(widths[6], 1);

    // Drawn: each white key has its own colour, so every column of the
    // lower half shows which key it belongs to.
    makesong(1);
    int white = 0;
    for (int k = 0; k < 128; ++k) {
        if (getnotecolour(static_cast<uint8_t>(k))) continue;
        song[0].intensity[k] = static_cast<float>(white++) / 74.0f;
    }
    maxsong = 1.0f;
    render(0);
    uint32_t previous = 0;
    for (int k = 0; k < 128; ++k) {
        if (getnotecolour(static_cast<uint8_t>(k))) continue;
        const uint32_t colour = getkeycolour(static_cast<uint8_t>(k), song[0].intensity[k]);
        ASSERT_NE(colour, previous) << "neighbouring white keys must differ for this check, key " << k;
        previous = colour;
    }
    for (int j = 0; j < W; ++j) {
        const int k = keyofcolumn[j];
        const uint32_t want = getkeycolour(static_cast<uint8_t>(k), song[0].intensity[k]);
        for (int y = 460; y < H; ++y) ASSERT_EQ(pixel(j, y), want) << "column " << j << " row " << y;
    }
}

TEST_F(ImageRender, LoudestKey) {
    makesong(50);
    paused = 0;
    song[20].intensity[60] = maxsong;  // middle C, a white key
    song[20].intensity[61] = maxsong;  // C sharp, a black key
    render(20);
    for (int y = 440; y < 460; ++y) {
        for (int x = 300; x < 310; ++x) EXPECT_EQ(pixel(x, y), 0xFF0000u) << x << "," << y;
    }
    for (int j = 0; j < W; ++j) {
        if (lowerkeystep(j) == 60) {
            EXPECT_EQ(pixel(j, 470), 0xFF0000u) << j;
        }
    }
    for (int y = 435; y < 440; ++y) {
        for (int x = 300; x < 310; ++x) EXPECT_EQ(pixel(x, y), 0xFFFFFFu) << x << "," << y;
    }
    // Ten frames later the same frame is ten blocks up.
    render(10);
    EXPECT_EQ(pixel(300, 385), 0xFFFFFFu);
    EXPECT_EQ(pixel(309, 389), 0xFFFFFFu);
}

TEST_F(ImageRender, SongWithoutLoudness) {
    // Every intensity 0 and the loudest 0: every level is 0 / 0.
    makesong(20);
    for (auto& frame : song) {
        for (float& v : frame.intensity) v = 0.0f;
    }
    maxsong = 0.0f;
    paused = 0;
    render(5);
    for (int k = 0; k < 128; ++k) {
        const uint32_t want = getnotecolour(static_cast<uint8_t>(k)) ? 0x000000u : 0xFF0000u;
        EXPECT_EQ(pixel(5 * k, 440), want) << k;
        EXPECT_EQ(pixel(5 * k + 4, 459), want) << k;
    }
    for (int x = 0; x < W; ++x) EXPECT_EQ(pixel(x, 479), 0xFF0000u) << x;
    for (int y = 170; y < area; ++y) {
        for (int x = 0; x < W; ++x) ASSERT_EQ(pixel(x, y), 0u) << x << "," << y;
    }
    expectframe(5, statlines(u"12/40", u"12", u"5/20", u"0", u"500000", u"80/325", u"120", u"5"));
}

TEST_F(ImageRender, EmptySong) {
    song.clear();
    maxsong = -std::numeric_limits<float>::infinity();
    notes_ = 0;
    totalticks = 0;
    render(0);
    auto lines = statlines(u"0/0", u"0", u"0/0", u"0", u"0", u"0/0", u"∞", u"5");
    lines.push_back(prompt);
    expectframe(0, lines);
}

TEST_F(ImageRender, PausedAddsOnlyThePrompt) {
    makesong(100);
    scale = 7;
    paused = 0;
    render(40);
    const auto lines = statlines(u"82/200", u"82", u"40/100", u"128", u"500000", u"640/1605", u"120", u"7");
    expectframe(40, lines);
    // Rows 156 to 169 show the roll undarkened.
    for (int y = 156; y < 170; ++y) {
        for (int x = 0; x < W; ++x) ASSERT_EQ(pixel(x, y), expectedpixel(40, x, y)) << x << "," << y;
    }
    paused = 1;
    render(40);
    auto withprompt = lines;
    withprompt.push_back(prompt);
    expectframe(40, withprompt);
}

TEST_F(ImageRender, FramesOfARealSong) {
    const std::string dir = shareddir();
    if (dir.empty()) GTEST_SKIP() << "no shared MIDI folder";
    acceptframerate(60);
    song.clear();
    notes_ = 0;
    if (loadmidifile((dir + "/fur_elise.mid").c_str()) != midiread) GTEST_SKIP() << "the reader does not read it";
    ASSERT_GT(song.size(), 200u);
    const char* out = std::getenv("KRAVIK_FRAME_DIR");
    const int64_t S = static_cast<int64_t>(song.size());
    const struct {
        int32_t d, scale;
    } shots[] = {
        {-60, 5},
        {0, 5},
        {static_cast<int32_t>(S / 3), 1},
        {static_cast<int32_t>(S / 2), 5},
        {static_cast<int32_t>(S / 2), 10},
        {static_cast<int32_t>(S - 40), 3},
        {static_cast<int32_t>(S), 5},
    };
    for (const auto& shot : shots) {
        scale = shot.scale;
        render(shot.d);
        // Outside the eleven lines of text the frame follows the pixel rule;
        // inside them a pixel is ink or the picture halved.
        int linelength[11];
        for (int n = 0; n < 11; ++n) {
            const std::u16string line = readtextline(n, shaded, 60);
            linelength[n] = static_cast<int>(line.size());
            EXPECT_GT(linelength[n], 10) << "line " << n << ": " << utf8(line);
        }
        EXPECT_EQ(utf8(readtextline(10, shaded, 60)), utf8(prompt));
        for (int y = 0; y < H; ++y) {
            for (int x = 0; x < W; ++x) {
                const uint32_t want = expectedpixel(shot.d, x, y);
                const int line = (y - 16) / 14;
                const bool intext = y >= 16 && line < 11 && x < 6 * linelength[line];
                if (intext) {
                    ASSERT_TRUE(pixel(x, y) == 0xFFFFFFu || pixel(x, y) == ((want >> 1) & 0x7F7F7Fu)) << x << "," << y;
                } else {
                    ASSERT_EQ(pixel(x, y), want) << x << "," << y;
                }
            }
        }
        if (out) {
            const std::string path =
                std::string(out) + "/frame_" + std::to_string(shot.d) + "_scale" + std::to_string(shot.scale) + ".png";
            EXPECT_TRUE(writepng(path.c_str(), bitmapdata.data(), W, H)) << path;
        }
    }
}
