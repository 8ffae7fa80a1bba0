// Reads every file of the shared MIDI folder at 60 frames per second and
// checks the song against the figures of the folder's README (accepted notes,
// song seconds, exit status) and against the song's own invariants.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "core/globals.h"
#include "song/midi.h"
#include "song/song.h"
#include "tests/support/testutil.h"

namespace {

struct readmerow {
    uint64_t notes = 0;   // accepted notes
    double seconds = 0;   // end of the last accepted note
    int exitstatus = -1;  // -1 when the file is read
};

// The rows of the README's cross-check table. Where a cell holds two
// readings, the first number (set in bold there) is the byte-level one.
std::map<std::string, readmerow> readmetable(const std::string& path) {
    std::map<std::string, readmerow> rows;
    std::ifstream in(path);
    std::string line;
    const std::regex number(R"((\d+(\.\d+)?))");
    bool intable = false;
    while (std::getline(in, line)) {
        if (line.rfind("## Cross-check", 0) == 0) intable = true;
        if (!intable || line.rfind("| ", 0) != 0) continue;
        std::vector<std::string> cells;
        std::stringstream ss(line.substr(1));
        std::string cell;
        while (std::getline(ss, cell, '|')) cells.push_back(cell);
        if (cells.size() < 5 || cells[0].find(".mid") == std::string::npos) continue;
        readmerow row;
        std::smatch m;
        const std::string name = std::regex_replace(cells[0], std::regex(R"(\s)"), "");
        if (std::regex_search(cells[4], m, number)) {
            row.exitstatus = std::stoi(m[1]);
        } else {
            if (!std::regex_search(cells[1], m, number)) continue;
            row.notes = std::stoull(m[1]);
            if (!std::regex_search(cells[2], m, number)) continue;
            row.seconds = std::stod(m[1]);
        }
        rows[name] = row;
    }
    return rows;
}

void checkinvariants(const std::string& name) {
    SCOPED_TRACE(name);
    uint64_t previous = 0;
    float largest = -INFINITY;
    for (size_t f = 0; f < song.size(); ++f) {
        for (float x : song[f].intensity) {
            ASSERT_GE(x, 0.0f) << "frame " << f;
            largest = std::max(largest, x);
        }
        ASSERT_GE(song[f].notecount, previous) << "frame " << f;
        previous = song[f].notecount;
    }
    EXPECT_EQ(maxsong, largest);
    if (song.empty()) {
        EXPECT_EQ(notes_.load(), 0u);
    } else {
        EXPECT_EQ(song.back().notecount, notes_.load());
    }
    EXPECT_EQ(loadedbytes.load() >= maxbytes.load() || maxbytes.load() - loadedbytes.load() < 8, true);
}

TEST(SharedMidi, EveryFileMatchesTheReadme) {
    const std::string dir = shareddir();
    if (dir.empty()) GTEST_SKIP() << "no shared MIDI folder";
    const auto rows = readmetable(dir + "/README.md");
    ASSERT_FALSE(rows.empty());
    acceptframerate(60);
    memorylimit = 0;

    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().extension() != ".mid") continue;
        const std::string name = entry.path().filename().string();
        SCOPED_TRACE(name);
        ++files;
        const int result = loadmidifile(entry.path().c_str());
        auto row = rows.find(name);
        if (row != rows.end() && row->second.exitstatus >= 0) {
            EXPECT_EQ(result, row->second.exitstatus);
            continue;
        }
        ASSERT_EQ(result, midiread);
        checkinvariants(name);
        const uint64_t filenotes = notes_.load();
        const size_t fileframes = song.size();
        if (row != rows.end()) {
            EXPECT_EQ(filenotes, row->second.notes);
            // The README gives seconds to six places: the frame count is
            // ceil(seconds x 60) up to that rounding.
            const double frames = row->second.seconds * 60;
            EXPECT_GT(static_cast<double>(fileframes), frames - 1e-3);
            EXPECT_LT(static_cast<double>(fileframes), frames + 1 + 1e-3);
        }

        // The same bytes read from memory give the same song.
        std::ifstream in(entry.path(), std::ios::binary);
        const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const songframes fromfile = song;
        ASSERT_EQ(loadmidimemory(bytes.data(), bytes.size()), midiread);
        EXPECT_EQ(notes_.load(), filenotes);
        ASSERT_EQ(song.size(), fromfile.size());
        for (size_t f = 0; f < song.size(); ++f) {
            ASSERT_EQ(std::memcmp(song[f].intensity, fromfile[f].intensity, sizeof song[f].intensity), 0) << f;
            ASSERT_EQ(song[f].notecount, fromfile[f].notecount) << f;
            ASSERT_EQ(song[f].tick, fromfile[f].tick) << f;
            ASSERT_EQ(song[f].tempo, fromfile[f].tempo) << f;
        }
    }
    EXPECT_GT(files, 0);
}

}  // namespace
