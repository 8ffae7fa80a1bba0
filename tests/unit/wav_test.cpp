// WAV export: the sample conversion shared with the audio device, the
// header and samples of the written file, the save dialog, and what is left
// on disk when an export is cancelled, replaces a file or fails; the names
// an output may have (links, standard output, a socket, long names), the
// stop signals, and the player's failed save. Devices and FIFOs are tried
// by tests/e2e/outputs_e2e.sh, in a mount namespace of its own.
#include "song/wav.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "app/files.h"
#include "core/atomicfile.h"
#include "core/globals.h"
#include "core/platform.h"
#include "song/synth.h"
#include "song/tuning.h"
#include "tests/support/scriptplatform.h"
#include "tests/support/songsamples.h"
#include "tests/support/synthreference.h"

namespace fs = std::filesystem;

namespace {

TEST(WavSample, ConvertsByFloorAndClamps) {
    struct conversion {
        float x;
        int16_t sample;
    };
    const float inf = std::numeric_limits<float>::infinity();
    const conversion cases[] = {
        {1.0f, 32767},  {-1.0f, -32768},     {0.5f, 16384},     {-0.00001f, -1},   {-0.000001f, -1},
        {0.0f, 0},      {-0.0f, 0},          {1.0f / 32768, 1}, {0.99999f, 32767}, {-0.99999f, -32768},
        {0.25f, 8192},  {-1.0f / 65536, -1}, {2.0f, 32767},     {-2.0f, -32768},   {inf, 32767},
        {-inf, -32768}, {std::nanf(""), 0},  {1e30f, 32767},    {-1e30f, -32768},  {0.30000001f, 9830},
    };
    for (const conversion& c : cases) EXPECT_EQ(tosample16(c.x), c.sample) << c.x;
}

class WavTest : public ::testing::Test {
protected:
    fs::path dir;
    void SetUp() override {
        scriptreset();
        dir = fs::temp_directory_path() /
              ("kravik_wav_test_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        initperiods();
        acceptframerate(60);
    }
    void TearDown() override {
        scriptreset();
        fs::remove_all(dir);
        outputstop = 0;
    }
    // Names in the folder, to see that nothing was left behind.
    std::vector<std::string> listing() {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

std::vector<uint8_t> readbytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

uint32_t get32(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
uint16_t get16(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }

// A song of n frames at 800 samples a frame, silent in its second sixth,
// made the song; referencesamples holds the literal reference's 16-bit
// samples.
std::vector<int16_t> referencesamples;
void makesong(size_t frames, uint32_t seed) {
    songframes s = randomsong(frames, seed, 0.3);
    for (size_t f = frames / 6; f < frames / 3; ++f) s[f] = blankframe();
    referencesamples = loadsongframes(s);
}

uint64_t get64(const std::vector<uint8_t>& b, size_t at) {
    return uint64_t(get32(b, at)) | uint64_t(get32(b, at + 4)) << 32;
}

// The format chunk at offset at: 16-bit mono PCM at 48000 Hz.
void expectformatchunk(const std::vector<uint8_t>& b, size_t at) {
    EXPECT_EQ(std::string(b.begin() + static_cast<ptrdiff_t>(at), b.begin() + static_cast<ptrdiff_t>(at) + 4), "fmt ");
    EXPECT_EQ(get32(b, at + 4), 16u);
    EXPECT_EQ(get16(b, at + 8), 1u);
    EXPECT_EQ(get16(b, at + 10), 1u);
    EXPECT_EQ(get32(b, at + 12), 48000u);
    EXPECT_EQ(get32(b, at + 16), 96000u);
    EXPECT_EQ(get16(b, at + 20), 2u);
    EXPECT_EQ(get16(b, at + 22), 16u);
}

// The header fields read back: the canonical RIFF header while the sizes
// fit 32 bits, RF64 with its ds64 chunk from the first size that does not.
void expectheader(const std::vector<uint8_t>& b, uint64_t n) {
    const uint64_t data = 2 * n;
    const std::string id(b.begin(), b.begin() + 4);
    if (36 + data <= 0xFFFFFFFFull) {
        ASSERT_EQ(id, "RIFF") << n;
        EXPECT_EQ(get32(b, 4), 36 + data) << n;
        EXPECT_EQ(std::string(b.begin() + 8, b.begin() + 12), "WAVE");
        expectformatchunk(b, 12);
        EXPECT_EQ(std::string(b.begin() + 36, b.begin() + 40), "data");
        EXPECT_EQ(get32(b, 40), data) << n;
        return;
    }
    ASSERT_EQ(id, "RF64") << n;
    EXPECT_EQ(get32(b, 4), 0xFFFFFFFFu);
    EXPECT_EQ(std::string(b.begin() + 8, b.begin() + 12), "WAVE");
    EXPECT_EQ(std::string(b.begin() + 12, b.begin() + 16), "ds64");
    EXPECT_EQ(get32(b, 16), 28u);
    EXPECT_EQ(get64(b, 20), 72 + data) << n;  // the file's size less 8
    EXPECT_EQ(get64(b, 28), data) << n;
    EXPECT_EQ(get64(b, 36), n) << n;
    EXPECT_EQ(get32(b, 44), 0u);
    expectformatchunk(b, 48);
    EXPECT_EQ(std::string(b.begin() + 72, b.begin() + 76), "data");
    EXPECT_EQ(get32(b, 76), 0xFFFFFFFFu);
}

TEST(WavHeader, RiffWhileTheSizesFitThenRf64) {
    // The largest song whose RIFF size still fits, the next one, one of
    // exactly 4 GiB of samples and a far longer one.
    const uint64_t lastriff = (0xFFFFFFFFull - 36) / 2;
    for (uint64_t n :
         {uint64_t(0), uint64_t(1), uint64_t(30400), lastriff, lastriff + 1, uint64_t(1) << 31, uint64_t(5) << 32}) {
        std::vector<uint8_t> b(80, 0xEE);
        const size_t length = wavheader(n, b.data());
        EXPECT_EQ(length, n <= lastriff ? 44u : 80u) << n;
        for (size_t i = length; i < b.size(); ++i) EXPECT_EQ(b[i], 0xEE) << n << " " << i;
        expectheader(b, n);
    }
}

// A stream that keeps the first bytes written to it and those of a few
// stretches, and counts the rest, for files too large to keep.
struct countingsink {
    std::vector<uint8_t> head;
    uint64_t bytes = 0;
    struct stretch {
        uint64_t at;
        std::vector<uint8_t> bytes;  // sized by the test, filled as written
    };
    std::vector<stretch> watch;
};

ssize_t sinkwrite(void* cookie, const char* data, size_t size) {
    countingsink& sink = *static_cast<countingsink*>(cookie);
    for (size_t i = 0; i < size && sink.head.size() < 128; ++i) sink.head.push_back(static_cast<uint8_t>(data[i]));
    for (countingsink::stretch& w : sink.watch) {
        const uint64_t from = std::max(w.at, sink.bytes);
        const uint64_t to = std::min(w.at + w.bytes.size(), sink.bytes + size);
        if (from < to) std::memcpy(w.bytes.data() + (from - w.at), data + (from - sink.bytes), to - from);
    }
    sink.bytes += size;
    return static_cast<ssize_t>(size);
}

TEST(WavHeader, SongPastFourGibibytesIsWrittenAsRf64) {
    // A sparse song of 12.5 hours at one frame a second: 45000 frames and
    // the closing one, of 48000 samples each, past the 32-bit sizes. Keys
    // sound in its first frames, around 2^31 samples (frame 44739), where
    // float(t) rounds to multiples of 256, and in its last frames; those
    // frames, the last silent one before them and the closing frame must
    // land where they belong, as the literal reference has them.
    initperiods();
    acceptframerate(1);
    const int64_t S = 48000;
    songframes frames(45000, blankframe());
    for (int64_t f : {0, 1, 44738, 44739, 44740, 44998, 44999}) {
        for (int k : {21, 60, 99})
            frames[static_cast<size_t>(f)].intensity[k] = 0.1f + 0.002f * static_cast<float>(f % 50 + k);
    }
    song = frames;
    soundrender();
    const uint64_t n = 45001ull * S;
    ASSERT_EQ(songsamplecount(), n);
    const int64_t watched[] = {0, 1, 2, 44737, 44738, 44739, 44740, 44741, 44998, 44999, 45000};
    std::vector<std::vector<float>> reference;
    float peak = 0.0f;
    for (int64_t f : watched) {
        reference.emplace_back(static_cast<size_t>(S));
        referenceframe(song, periods, sampleframe, f, reference.back().data());
        peak = std::max(peak, referencepeak(reference.back()));
    }
    ASSERT_EQ(songpeak, peak);  // every frame that sounds is watched
    countingsink sink;
    for (int64_t f : watched)
        sink.watch.push_back({80 + 2 * static_cast<uint64_t>(f * S), std::vector<uint8_t>(2 * S)});
    cookie_io_functions_t io{};
    io.write = sinkwrite;
    std::FILE* file = fopencookie(&sink, "w", io);
    ASSERT_NE(file, nullptr);
    const bool written = writewavstream(file);
    std::fclose(file);
    acceptframerate(60);
    EXPECT_TRUE(written);
    EXPECT_EQ(sink.bytes, 80 + 2 * n);
    expectheader(sink.head, n);
    for (size_t w = 0; w < std::size(watched); ++w) {
        const std::vector<int16_t> want = referencepcm(reference[w], peak);
        const std::vector<uint8_t>& got = sink.watch[w].bytes;
        size_t wrong = 0;
        for (size_t i = 0; i < want.size(); ++i)
            wrong += static_cast<int16_t>(got[2 * i] | got[2 * i + 1] << 8) != want[i];
        EXPECT_EQ(wrong, 0u) << "frame " << watched[w];
    }
}

TEST_F(WavTest, WritesHeaderAndConvertedSamples) {
    const size_t frames = 37;
    makesong(frames, 1);
    const fs::path path = dir / "song.wav";
    ASSERT_TRUE(writewav(path.string().c_str()));
    std::vector<uint8_t> b = readbytes(path);
    const uint32_t n = static_cast<uint32_t>(800 * (frames + 1));
    ASSERT_EQ(b.size(), 44 + 2 * size_t(n));
    EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF");
    EXPECT_EQ(get32(b, 4), 36 + 2 * n);
    EXPECT_EQ(std::string(b.begin() + 8, b.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(get32(b, 16), 16u);
    EXPECT_EQ(get16(b, 20), 1u);
    EXPECT_EQ(get16(b, 22), 1u);
    EXPECT_EQ(get32(b, 24), 48000u);
    EXPECT_EQ(get32(b, 28), 96000u);
    EXPECT_EQ(get16(b, 32), 2u);
    EXPECT_EQ(get16(b, 34), 16u);
    EXPECT_EQ(std::string(b.begin() + 36, b.begin() + 40), "data");
    EXPECT_EQ(get32(b, 40), 2 * n);
    ASSERT_EQ(referencesamples.size(), n);
    bool full = false;
    size_t silent = 0;
    for (size_t i = 0; i < n; ++i) {
        const int16_t sample = static_cast<int16_t>(get16(b, 44 + 2 * i));
        ASSERT_EQ(sample, referencesamples[i]) << i;
        full = full || sample == 32767 || sample == -32768;
        silent += sample == 0;
    }
    EXPECT_TRUE(full);                                       // the loudest sample is full scale
    EXPECT_GE(silent, (frames / 3 - frames / 6 - 1) * 800);  // the silent frames
    EXPECT_EQ(listing(), std::vector<std::string>{"song.wav"});
}

TEST_F(WavTest, SaveDialogNamesTheFileAndCancelWritesNothing) {
    makesong(3, 2);
    savewav();  // no answer: cancelled
    ASSERT_EQ(scriptdialogcalls.size(), 1u);
    EXPECT_TRUE(scriptdialogcalls[0].save);
    EXPECT_EQ(scriptdialogcalls[0].filtername, "WAV files");
    EXPECT_EQ(scriptdialogcalls[0].pattern, "*.wav");
    EXPECT_EQ(scriptdialogcalls[0].defext, "wav");
    EXPECT_TRUE(listing().empty());

    const fs::path path = dir / "chosen.wav";
    scriptdialoganswers = {path.string()};
    savewav();
    EXPECT_EQ(listing(), std::vector<std::string>{"chosen.wav"});
    EXPECT_EQ(readbytes(path).size(), 44 + 2 * 4 * 800u);
}

TEST_F(WavTest, ExportReplacesAnExistingFile) {
    const fs::path path = dir / "again.wav";
    makesong(50, 3);
    ASSERT_TRUE(writewav(path.string().c_str()));
    makesong(20, 4);
    ASSERT_TRUE(writewav(path.string().c_str()));
    std::vector<uint8_t> second = readbytes(path);
    EXPECT_EQ(second.size(), 44 + 2 * 21 * 800u);
    ASSERT_TRUE(writewav(path.string().c_str()));
    EXPECT_EQ(readbytes(path), second);
    EXPECT_EQ(listing(), std::vector<std::string>{"again.wav"});

    // Through a link, the linked file is replaced and the link kept.
    const fs::path link = dir / "link.wav";
    fs::create_symlink(path, link);
    makesong(5, 5);
    ASSERT_TRUE(writewav(link.string().c_str()));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(readbytes(path).size(), 44 + 2 * 6 * 800u);
}

TEST_F(WavTest, NamesInAnyScriptAreTheFilesWritten) {
    // Paths are UTF-8 in the program: the file written bears the name given,
    // through its temporary file, also when it replaces one.
    const std::vector<std::string> names = {"歌曲.wav", "Ёлка ночью.wav", "名前 (2).wav", "ünïcödé.wav"};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        makesong(3, 7);
        ASSERT_TRUE(writewav((dir.string() + "/" + name).c_str()));
        makesong(4, 8);
        ASSERT_TRUE(writewav((dir.string() + "/" + name).c_str()));
        EXPECT_EQ(readbytes(dir / fs::path(std::u8string(name.begin(), name.end()))).size(), 44 + 2 * 5 * 800u);
    }
    std::vector<std::string> sorted = names;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(listing(), sorted);

    // The empty name names no file, and leaves no temporary file behind in
    // the current folder either.
    const fs::path before = fs::current_path();
    fs::current_path(dir);
    const bool written = writewav("");
    fs::current_path(before);
    EXPECT_FALSE(written);
    EXPECT_EQ(listing(), sorted);
}

TEST_F(WavTest, FailedWriteLeavesEarlierFileAndNoPartialFile) {
    const fs::path path = dir / "kept.wav";
    makesong(2, 6);
    ASSERT_TRUE(writewav(path.string().c_str()));
    const std::vector<uint8_t> before = readbytes(path);

    // A file size limit makes the larger export fail part way, as a full
    // disk would.
    makesong(400, 7);
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit small = old;
    small.rlim_cur = 100000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const bool written = writewav(path.string().c_str());
    const int writtenerror = outputerror;
    const bool fresh = writewav((dir / "new.wav").string().c_str());
    const int fresherror = outputerror;
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, SIG_DFL);
    EXPECT_FALSE(written);
    EXPECT_FALSE(fresh);
    EXPECT_EQ(writtenerror, EFBIG);
    EXPECT_EQ(fresherror, EFBIG);
    EXPECT_EQ(readbytes(path), before);
    EXPECT_EQ(listing(), std::vector<std::string>{"kept.wav"});

    // A folder that does not exist, and a name that is a folder.
    EXPECT_FALSE(writewav((dir / "missing" / "x.wav").string().c_str()));
    fs::create_directory(dir / "sub.wav");
    EXPECT_FALSE(writewav((dir / "sub.wav").string().c_str()));
    EXPECT_EQ(listing(), (std::vector<std::string>{"kept.wav", "sub.wav"}));
    EXPECT_TRUE(fs::is_empty(dir / "sub.wav"));
}

// Every name that leads to a file: the file named, links followed, holds
// exactly the bytes of a plain export afterwards; a link stays a link, and
// nothing else is left in the folder.
TEST_F(WavTest, EveryNameLeadingToAFileGetsThePlainExport) {
    makesong(30, 11);
    ASSERT_TRUE(writewav((dir / "plain.wav").string().c_str()));
    const std::vector<uint8_t> plain = readbytes(dir / "plain.wav");
    std::ofstream(dir / "old.wav") << "an earlier file";
    std::ofstream(dir / "linked.wav") << "an earlier file";
    fs::create_directory(dir / "sub");
    fs::create_symlink("linked.wav", dir / "tolinked.wav");
    fs::create_symlink("made.wav", dir / "tomissing.wav");
    fs::create_symlink(dir / "sub" / "deep.wav", dir / "absolute.wav");
    fs::create_symlink("chain2.wav", dir / "chain1.wav");
    fs::create_symlink("sub/chained.wav", dir / "chain2.wav");
    const std::string longest(251, 'n');  // with ".wav": 255 bytes, the longest name
    struct namecase {
        std::string name;   // what the export is given
        std::string lands;  // the file that must hold the export
    };
    const namecase cases[] = {
        {"new.wav", "new.wav"},
        {"old.wav", "old.wav"},
        {"tolinked.wav", "linked.wav"},
        {"tomissing.wav", "made.wav"},
        {"absolute.wav", "sub/deep.wav"},
        {"chain1.wav", "sub/chained.wav"},
        {std::string(250, 'm') + ".wav", std::string(250, 'm') + ".wav"},
        {longest + ".wav", longest + ".wav"},
        {"a: b [1].wav", "a: b [1].wav"},
    };
    std::vector<std::string> expected = {"absolute.wav", "chain1.wav",   "chain2.wav",   "plain.wav",
                                         "sub",          "tolinked.wav", "tomissing.wav"};
    for (const namecase& c : cases) {
        const bool link = fs::is_symlink(dir / c.name);
        const fs::path before = link ? fs::read_symlink(dir / c.name) : fs::path();
        EXPECT_TRUE(writewav((dir / c.name).string().c_str())) << c.name << ": " << outputerrortext(outputerror);
        EXPECT_EQ(readbytes(dir / c.lands), plain) << c.name;
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / c.lands))) << c.name;
        if (link) {
            EXPECT_TRUE(fs::is_symlink(dir / c.name)) << c.name;
            EXPECT_EQ(fs::read_symlink(dir / c.name), before) << c.name;
        }
        if (c.lands.find('/') == std::string::npos) expected.push_back(c.lands);
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listing(), expected);
    std::vector<std::string> subfolder;
    for (const auto& entry : fs::directory_iterator(dir / "sub")) subfolder.push_back(entry.path().filename());
    std::sort(subfolder.begin(), subfolder.end());
    EXPECT_EQ(subfolder, (std::vector<std::string>{"chained.wav", "deep.wav"}));
    EXPECT_EQ(atomicfilespending(), 0);
}

// Names that lead nowhere a file can be written: refused with the reason,
// and the folder stays exactly as it was.
TEST_F(WavTest, NamesThatCannotBeWrittenAreRefusedWithTheReason) {
    makesong(3, 12);
    fs::create_directory(dir / "sub");
    std::ofstream(dir / "file.txt") << "a file";
    fs::create_symlink("loop2.wav", dir / "loop1.wav");
    fs::create_symlink("loop1.wav", dir / "loop2.wav");
    fs::create_symlink("sub", dir / "tofolder.wav");
    const std::vector<std::string> before = listing();
    struct refusal {
        std::string name;
        int error;
    };
    const refusal cases[] = {
        {"sub", EISDIR},           {"tofolder.wav", EISDIR},
        {"missing/x.wav", ENOENT}, {"file.txt/x.wav", ENOTDIR},
        {"loop1.wav", ELOOP},      {std::string(252, 'n') + ".wav", ENAMETOOLONG},  // 256 bytes
    };
    for (const refusal& c : cases) {
        outputerror = 0;
        EXPECT_FALSE(writewav((dir / c.name).string().c_str())) << c.name;
        EXPECT_EQ(outputerror, c.error) << c.name << ": " << outputerrortext(outputerror);
        EXPECT_EQ(listing(), before) << c.name;
    }
    EXPECT_TRUE(fs::is_empty(dir / "sub"));
    EXPECT_EQ(atomicfilespending(), 0);
}

// Standard output is written as it is, under "-" or a link to it, here a
// pipe read by another thread; the link stays.
TEST_F(WavTest, StandardOutputAsDashOrThroughALink) {
    makesong(40, 13);
    ASSERT_TRUE(writewav((dir / "plain.wav").string().c_str()));
    const std::vector<uint8_t> plain = readbytes(dir / "plain.wav");
    fs::create_symlink("/proc/self/fd/1", dir / "stdout.wav");
    for (const std::string& name : {std::string("-"), (dir / "stdout.wav").string()}) {
        int ends[2];
        ASSERT_EQ(pipe(ends), 0);
        std::fflush(stdout);
        const int saved = dup(1);
        dup2(ends[1], 1);
        close(ends[1]);
        std::vector<uint8_t> got;
        std::thread reader([&] {
            uint8_t buffer[65536];
            ssize_t n;
            while ((n = read(ends[0], buffer, sizeof buffer)) > 0) got.insert(got.end(), buffer, buffer + n);
        });
        const bool written = writewav(name.c_str());
        // Standard output is still open: the pipe ends only when it is put back.
        const bool stillopen = fcntl(1, F_GETFD) != -1;
        dup2(saved, 1);
        close(saved);
        reader.join();
        close(ends[0]);
        EXPECT_TRUE(written) << name << ": " << outputerrortext(outputerror);
        EXPECT_TRUE(stillopen) << name;
        EXPECT_EQ(got, plain) << name;
    }
    EXPECT_TRUE(fs::is_symlink(dir / "stdout.wav"));
    EXPECT_EQ(listing(), (std::vector<std::string>{"plain.wav", "stdout.wav"}));
}

// A socket in the file system is connected to and written, and stays a
// socket.
TEST_F(WavTest, ASocketIsWrittenAndStaysASocket) {
    makesong(40, 14);
    ASSERT_TRUE(writewav((dir / "plain.wav").string().c_str()));
    const std::vector<uint8_t> plain = readbytes(dir / "plain.wav");
    const std::string path = (dir / "s.wav").string();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    std::vector<uint8_t> got;
    std::thread server([&] {
        const int peer = accept(listener, nullptr, nullptr);
        uint8_t buffer[65536];
        ssize_t n;
        while (peer >= 0 && (n = read(peer, buffer, sizeof buffer)) > 0) got.insert(got.end(), buffer, buffer + n);
        if (peer >= 0) close(peer);
    });
    EXPECT_TRUE(writewav(path.c_str())) << outputerrortext(outputerror);
    server.join();
    close(listener);
    EXPECT_EQ(got, plain);
    EXPECT_TRUE(fs::is_socket(path));
}

// writeuncached writes the bytes in order at the file's position, after
// what the stream held, whether they lie on whole blocks (past the cache)
// or not, and into a stream that is not a file.
TEST_F(WavTest, UncachedWritesKeepTheBytesInOrder) {
    std::vector<uint8_t> block(3 * uncachedblock + 200);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 7 + i / 251);
    // Whole blocks at an aligned address.
    std::vector<uint8_t> storage(block.size() + uncachedblock);
    uint8_t* aligned = storage.data() + (uncachedblock - reinterpret_cast<uintptr_t>(storage.data()) % uncachedblock);
    std::memcpy(aligned, block.data(), block.size());
    const fs::path path = dir / "uncached.bin";
    std::FILE* file = std::fopen(path.string().c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::vector<uint8_t> want;
    const auto put = [&](const uint8_t* p, size_t n) {
        EXPECT_TRUE(writeuncached(file, p, n)) << n;
        want.insert(want.end(), p, p + n);
    };
    put(aligned, 2 * uncachedblock);    // at 0: whole blocks
    put(aligned, uncachedblock + 100);  // whole blocks and a rest
    put(aligned + 1, 50);               // neither
    std::fputs("held", file);           // buffered in the stream
    want.insert(want.end(), {'h', 'e', 'l', 'd'});
    put(aligned, 2 * uncachedblock);  // at a position off the blocks
    std::fclose(file);
    EXPECT_EQ(readbytes(path), want);

    countingsink sink;
    cookie_io_functions_t io{};
    io.write = sinkwrite;
    std::FILE* stream = fopencookie(&sink, "w", io);
    ASSERT_NE(stream, nullptr);
    EXPECT_TRUE(writeuncached(stream, aligned, 2 * uncachedblock));
    std::fclose(stream);
    EXPECT_EQ(sink.bytes, 2 * uncachedblock);
}

// The export stops between pieces of samples once a stop signal has
// arrived: far from the whole song reaches the file.
TEST_F(WavTest, TheExportStopsBetweenPieces) {
    makesong(2000, 15);  // 1.6 M samples: many pieces
    countingsink sink;
    cookie_io_functions_t io{};
    io.write = [](void* cookie, const char* data, size_t size) -> ssize_t {
        outputstop = SIGTERM;  // as the handler sets it, from the first write on
        return sinkwrite(cookie, data, size);
    };
    std::FILE* file = fopencookie(&sink, "w", io);
    ASSERT_NE(file, nullptr);
    setvbuf(file, nullptr, _IONBF, 0);
    const bool written = writewavstream(file);
    std::fclose(file);
    EXPECT_FALSE(written);
    EXPECT_GT(sink.bytes, 0u);
    EXPECT_LE(sink.bytes, 44u + 2 * 32768);
}

// The four stop signals while a temporary file exists: caught, not fatal;
// the file is not completed and nothing is left; the handler the signal
// had is put back once no temporary file is left.
TEST_F(WavTest, AStopSignalDuringAWriteLeavesTheEarlierFile) {
    makesong(4, 16);
    const fs::path kept = dir / "kept.wav";
    ASSERT_TRUE(writewav(kept.string().c_str()));
    const std::vector<uint8_t> before = readbytes(kept);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        outputstop = 0;
        atomicfile output;
        ASSERT_TRUE(atomicopen(kept.string().c_str(), output));
        EXPECT_EQ(atomicfilespending(), 1);
        ASSERT_GE(std::fputs("half a file", output.file), 0);
        std::raise(signal);
        EXPECT_EQ(outputstop.load(), signal);
        EXPECT_FALSE(atomiccommit(output)) << signal;
        EXPECT_EQ(outputerror, outputstopped) << signal;
        EXPECT_EQ(atomicfilespending(), 0);
        EXPECT_EQ(readbytes(kept), before) << signal;
        EXPECT_EQ(listing(), std::vector<std::string>{"kept.wav"}) << signal;
        // Back to what it was: the default action.
        EXPECT_EQ(std::signal(signal, SIG_DFL), SIG_DFL) << signal;
    }
    outputstop = 0;

    // A signal ignored from the start stays ignored, and a handler the
    // program has (the window's, in the player) is put back.
    static std::atomic<int> handled{0};
    std::signal(SIGHUP, SIG_IGN);
    std::signal(SIGINT, [](int) { ++handled; });
    atomicfile output;
    ASSERT_TRUE(atomicopen(kept.string().c_str(), output));
    std::raise(SIGHUP);
    EXPECT_EQ(outputstop.load(), 0);
    EXPECT_TRUE(writewavstream(output.file));
    EXPECT_TRUE(atomiccommit(output));
    std::raise(SIGINT);
    EXPECT_EQ(handled.load(), 1);
    EXPECT_EQ(std::signal(SIGHUP, SIG_DFL), SIG_IGN);
    std::signal(SIGINT, SIG_DFL);
    EXPECT_EQ(readbytes(kept), before);
}

// A save that fails in the player: one line on standard error and one
// error message, both naming the file and the reason; the player's state
// is as it was, paused or playing.
TEST_F(WavTest, AFailedSaveIsSaidAndShownAndThePlayerGoesOn) {
    makesong(3, 17);
    fs::create_directory(dir / "sub");
    struct failure {
        std::string path;
        const char* said;   // on standard error
        const char* shown;  // in the message
    };
    const failure cases[] = {
        {(dir / "missing" / "x.wav").string(), "No such file or directory", "такой папки нет"},
        {(dir / "sub").string(), "Is a directory", "это папка"},
        {(dir / (std::string(252, 'n') + ".wav")).string(), "File name too long", "слишком длинное имя"},
    };
    for (uint8_t state : {uint8_t(0), uint8_t(1)}) {
        for (const failure& c : cases) {
            scriptreset();
            paused = state;
            scriptdialoganswers = {c.path};
            ::testing::internal::CaptureStderr();
            savewav();
            const std::string said = ::testing::internal::GetCapturedStderr();
            EXPECT_EQ(said, "kravik: " + c.path + ": cannot save the WAV file: " + c.said + "\n");
            ASSERT_EQ(scripterrordialogs.size(), 1u) << c.path;
            EXPECT_EQ(scripterrordialogs[0], "Сохранить WAV\nФайл не сохранён:\n" + c.path + "\n\n" + c.shown + ".");
            EXPECT_EQ(paused.load(), state);
        }
    }
    EXPECT_EQ(listing(), std::vector<std::string>{"sub"});

    // A save that succeeds, or a cancelled dialog, shows nothing.
    scriptreset();
    scriptdialoganswers = {(dir / "fine.wav").string()};
    savewav();
    savewav();
    EXPECT_TRUE(scripterrordialogs.empty());
    EXPECT_EQ(listing(), (std::vector<std::string>{"fine.wav", "sub"}));
}

// A stop signal during a save removes the unfinished file and ends the
// player by that signal.
TEST_F(WavTest, AStopSignalDuringASaveEndsThePlayerByIt) {
    makesong(200, 18);
    const std::string path = (dir / "stopped.wav").string();
    EXPECT_EXIT(
        {
            scriptdialoganswers = {path};
            outputstop = SIGHUP;  // as the handler sets it
            savewav();
            std::exit(0);
        },
        ::testing::KilledBySignal(SIGHUP), "");
    EXPECT_TRUE(listing().empty());
}

}  // namespace
