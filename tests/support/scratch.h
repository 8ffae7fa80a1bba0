// A scratch folder of the test's own, with the small song the renderer's
// tests run: four notes over one second (960 ticks at 480 per quarter and
// 500000 us per quarter), one of them on the drum channel (rejected); and
// standard output sent to a file for a while.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "tests/support/midiwriter.h"
#include "tests/support/scriptplatform.h"

inline std::vector<char> readbytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs run() with standard output going to the file at path, as a shell's
// redirection would send it, and returns what it returns (-1 when the file
// cannot be made).
template <typename F>
int withstdoutto(const std::string& path, F run) {
    std::fflush(stdout);
    const int out = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0) return -1;
    const int saved = dup(1);
    dup2(out, 1);
    close(out);
    const int result = run();
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    return result;
}

class scratchsong : public ::testing::Test {
protected:
    std::filesystem::path dir;
    std::string midi;

    void SetUp() override {
        scriptreset();
        const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
        dir = std::filesystem::temp_directory_path() /
              ("kravik_" + std::string(unit.current_test_info()->test_suite_name()) + "_" +
               std::to_string(unit.random_seed()) + "_" + unit.current_test_info()->name());
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        miditrack t;
        tempo(t, 0, 500000);
        noteon(t, 0, 0, 60, 100);
        noteon(t, 120, 0, 64, 90);
        noteon(t, 0, 9, 38, 127);
        noteoff(t, 240, 0, 60);
        noteoff(t, 0, 9, 38);
        noteon(t, 120, 1, 72, 127);
        noteoff(t, 480, 1, 72);
        noteoff(t, 0, 0, 64);
        endtrack(t, 0);
        midi = writefile("song.mid", midifile(480, {t}));
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    std::string writefile(const std::string& name, const midibytes& bytes) {
        const std::string path = (dir / name).string();
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path;
    }
    std::string at(const std::string& name) const { return (dir / name).string(); }
    // The names in the folder.
    std::set<std::string> listing() const {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename());
        return names;
    }
};
