// The memory a song may take: a control group's limit read from trees
// written here and from the machine's own control groups, sizes on the
// command line and in messages, --memory over the room the system leaves,
// and the reader's refusal naming the limit that applied.
#include "song/memory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/globals.h"
#include "core/platform.h"
#include "song/midi.h"
#include "song/song.h"
#include "song/tuning.h"
#include "tests/support/midiwriter.h"
#include "tests/support/scriptplatform.h"

namespace fs = std::filesystem;

namespace {

// Both are 64-bit before the shift, so products such as 4 * gib or 24 * gib in the tables below
// are computed in 64 bits and do not wrap at 2^32.
constexpr uint64_t mib = uint64_t(1) << 20;
constexpr uint64_t gib = uint64_t(1) << 30;

// Gives each test a directory of its own for made-up control group trees, the scripted platform in
// its reset state and a fixed frame rate. The expected frame counts further down hold only at that
// rate.
class Memory : public ::testing::Test {
protected:
    fs::path dir;
    void SetUp() override {
        scriptreset();
        initperiods();
        acceptframerate(60);
        // The test's own name is part of the directory's, so two tests of this fixture never write
        // into the same tree. The name can come again in a later run, hence the removal before the
        // directory is made.
        dir = fs::temp_directory_path() /
              ("kravik_memory_test_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override {
        scriptreset();
        song.clear();
        fs::remove_all(dir);
    }
    // Takes a path relative to dir and makes the directories above it. The stream is a temporary
    // that closes at the end of the statement, so the text is on disk before cgroupmemory reads
    // it.
    void put(const std::string& name, const std::string& text) {
        const fs::path path = dir / name;
        fs::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }
};

// One made-up machine and the room it must give. A file that is not listed does not exist, which
// is part of the case: with memory.high at 256 MiB and no memory.current, nothing counts as used
// and all 256 MiB are left.
struct groupcase {
    const char* what;
    std::vector<std::pair<const char*, const char*>> files;  // below the root, "cgroup" is the list
    uint64_t bytes;                                          // what is left; 0 with limit 0: none
    // The limit of the group that leaves least, not the smallest limit. In the nested case the
    // parent leaves 2048 - 1792 = 256 MiB and the child 1024 MiB, so the answer is 256 MiB with
    // the parent's 2 GiB.
    uint64_t limit;
};

TEST_F(Memory, WhatTheControlGroupsLeave) {
    // With the file cache, 900 MiB are charged and 700 MiB of them inactive, so 200 MiB count and
    // 824 MiB of 1 GiB are left. Version 1 takes total_inactive_file, not inactive_file: 200 - 100
    // = 100 MiB used. Usage past the limit gives 0 bytes instead of wrapping below zero, and the
    // limit that stays nonzero tells this from having no limit. The "/../box" case puts its file
    // where following the path from root would find it, and expects it to be ignored.
    const groupcase cases[] = {
        {"version 2, memory.max less memory.current",
         {{"cgroup", "0::/box\n"}, {"root/box/memory.max", "536870912\n"}, {"root/box/memory.current", "104857600\n"}},
         512 * mib - 100 * mib,
         512 * mib},
        {"version 2, memory.high below memory.max",
         {{"cgroup", "0::/box\n"},
          {"root/box/memory.max", "1073741824\n"},
          {"root/box/memory.high", "805306368\n"},
          {"root/box/memory.current", "0\n"}},
         768 * mib,
         768 * mib},
        {"version 2, memory.high alone, memory.max at max",
         {{"cgroup", "0::/box\n"}, {"root/box/memory.max", "max\n"}, {"root/box/memory.high", "268435456\n"}},
         256 * mib,
         256 * mib},
        {"version 2, the inactive file cache is not counted as used",
         {{"cgroup", "0::/box\n"},
          {"root/box/memory.max", "1073741824\n"},
          {"root/box/memory.current", "943718400\n"},
          {"root/box/memory.stat", "anon 104857600\nfile 838860800\nactive_file 104857600\ninactive_file 734003200\n"}},
         gib - 200 * mib,
         gib},
        {"version 2, nested: the parent leaves less",
         {{"cgroup", "0::/user.slice/box\n"},
          {"root/user.slice/memory.max", "2147483648\n"},
          {"root/user.slice/memory.current", "1879048192\n"},
          {"root/user.slice/box/memory.max", "1073741824\n"},
          {"root/user.slice/box/memory.current", "0\n"}},
         256 * mib,
         2 * gib},
        {"version 2, a container's own group at the root",
         {{"cgroup", "0::/docker/0123abcd\n"}, {"root/memory.max", "2147483648\n"}, {"root/memory.current", "0\n"}},
         2 * gib,
         2 * gib},
        {"version 2, used past the limit: nothing left",
         {{"cgroup", "0::/box\n"}, {"root/box/memory.max", "104857600\n"}, {"root/box/memory.current", "209715200\n"}},
         0,
         100 * mib},
        {"version 2, max everywhere", {{"cgroup", "0::/box\n"}, {"root/box/memory.max", "max\n"}}, 0, 0},
        {"version 1, limit less usage",
         {{"cgroup", "4:memory:/box\n3:cpu,cpuacct:/box\n"},
          {"root/memory/box/memory.limit_in_bytes", "805306368\n"},
          {"root/memory/box/memory.usage_in_bytes", "209715200\n"},
          {"root/memory/box/memory.stat", "cache 104857600\ninactive_file 0\ntotal_inactive_file 104857600\n"}},
         768 * mib - 100 * mib,
         768 * mib},
        {"version 1, the kernel's no limit",
         {{"cgroup", "4:memory:/box\n"},
          {"root/memory/box/memory.limit_in_bytes", "9223372036854771712\n"},
          {"root/memory/box/memory.usage_in_bytes", "209715200\n"}},
         0,
         0},
        {"version 1 beside version 2: the least left",
         {{"cgroup", "4:memory:/box\n0::/box\n"},
          {"root/memory/box/memory.limit_in_bytes", "1073741824\n"},
          {"root/box/memory.max", "2147483648\n"}},
         gib,
         gib},
        {"version 1, cpu is not memory",
         {{"cgroup", "4:cpu:/box\n"}, {"root/cpu/box/memory.limit_in_bytes", "1073741824\n"}},
         0,
         0},
        {"unreadable text", {{"cgroup", "0::/box\n"}, {"root/box/memory.max", "lots\n"}}, 0, 0},
        {"a path above the namespace's root", {{"cgroup", "0::/../box\n"}, {"box/memory.max", "1048576\n"}}, 0, 0},
        {"no list at all", {}, 0, 0},
    };
    for (const groupcase& c : cases) {
        // The cases reuse the same paths, so a memory.max left from the case before would change
        // the next result. The root is made even for a case with no files: there only the list is
        // absent.
        fs::remove_all(dir);
        fs::create_directories(dir / "root");
        for (const auto& [name, text] : c.files) put(name, text);
        const memoryroom room = cgroupmemory((dir / "root").string().c_str(), (dir / "cgroup").string().c_str());
        EXPECT_EQ(room.bytes, c.bytes) << c.what;
        EXPECT_EQ(room.limit, c.limit) << c.what;
        // Without a limit there is nothing for bound to name, so it is checked only where one was
        // found.
        if (c.limit != 0) {
            EXPECT_EQ(room.bound, boundcontainer) << c.what;
        }
    }
}

// Makes a memory control group below the one this process is in, where
// the machine allows it; "" and why not otherwise.
std::string makegroup(std::string& why, std::string& limitfile) {
    // Every return of "" sets why first, as the caller prints it as the reason for skipping. On
    // success limitfile holds the name of the file that takes the limit, which differs between the
    // two versions.
    if (geteuid() != 0) {
        why = "making a control group needs root";
        return "";
    }
    std::ifstream list("/proc/self/cgroup");
    std::string line, v1, v2;
    bool hasv2 = false;
    while (std::getline(list, line)) {
        // "4:memory:/box" splits at 1 and 8 into the controllers "memory" and the path "/box";
        // "0::/box" gives empty controllers. Only the first two colons split, so a path may hold
        // more. A line without any colon also ends here: npos + 1 is 0, and the second search
        // fails too.
        const size_t first = line.find(':'), second = line.find(':', first + 1);
        if (second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string path = line.substr(second + 1);
        if (line.compare(0, first, "0") == 0 && controllers.empty()) {
            v2 = path;
            hasv2 = true;
        }
        // The added commas make the match one of whole names in a list such as "cpu,memory". The
        // version 1 path starts with the controller list because the hierarchy is expected to be
        // mounted under that name, as in "/memory/box".
        if (("," + controllers + ",").find(",memory,") != std::string::npos) v1 = "/" + controllers + path;
    }
    std::string parent;
    std::ifstream controllers("/sys/fs/cgroup/cgroup.controllers");
    std::string available;
    // If the file cannot be opened, available stays empty, the version 2 branch is passed over and
    // the version 1 path found above is tried.
    std::getline(controllers, available);
    if (hasv2 && (" " + available + " ").find(" memory ") != std::string::npos) {
        // A group with processes of its own hands no controller down
        // (version 2 keeps processes in leaves): below the root of the
        // hierarchy where it hands the memory controller down.
        std::ifstream subtree("/sys/fs/cgroup/cgroup.subtree_control");
        std::string handed;
        std::getline(subtree, handed);
        parent = (" " + handed + " ").find(" memory ") != std::string::npos ? "/sys/fs/cgroup" : "/sys/fs/cgroup" + v2;
        limitfile = "memory.max";
    } else if (!v1.empty()) {
        parent = "/sys/fs/cgroup" + v1;
        limitfile = "memory.limit_in_bytes";
    } else {
        why = "no memory controller under /sys/fs/cgroup";
        return "";
    }
    // The process number keeps two runs at the same time from asking for the same group.
    const std::string group = parent + "/kravik-memory-test-" + std::to_string(getpid());
    std::error_code error;
    // Making a directory in this file system is what creates the group; the kernel supplies its
    // control files, so the limit can be written straight after.
    if (!fs::create_directory(group, error)) {
        why = "cannot make a group in " + parent + ": " + error.message();
        return "";
    }
    return group;
}

// A child moved into a real group of 300 MiB finds that limit, and less
// than it left, through the system's own files.
TEST_F(Memory, ARealControlGroup) {
    std::string why, limitfile;
    const std::string group = makegroup(why, limitfile);
    // A machine that does not allow groups says nothing about the reader, so the test is skipped
    // with the reason instead of failing.
    if (group.empty()) GTEST_SKIP() << why;
    std::ofstream(group + "/" + limitfile) << 300 * mib << "\n";
    int pipes[2];
    ASSERT_EQ(pipe(pipes), 0);
    const pid_t child = fork();
    if (child == 0) {
        close(pipes[0]);
        // Writing its number here moves the child into the group, and the stream closes at the end
        // of the statement. This has to come before cgroupmemory, since /proc/self/cgroup names
        // the new group only after the move.
        std::ofstream(group + "/cgroup.procs") << getpid() << "\n";
        const memoryroom room = cgroupmemory("/sys/fs/cgroup", "/proc/self/cgroup");
        const uint64_t figures[3] = {room.bytes, room.limit, static_cast<uint64_t>(room.bound)};
        // _exit ends the child without running the exit handlers and stream flushes it inherited
        // from the test program. The figures go to the parent through the pipe, as a failed
        // expectation in the child would not reach the parent's results.
        _exit(write(pipes[1], figures, sizeof figures) == sizeof figures ? 0 : 1);
    }
    // The parent gives up its writing end before it reads: otherwise a child that died without
    // writing would leave the read waiting forever instead of returning 0.
    close(pipes[1]);
    uint64_t figures[3] = {};
    const ssize_t got = read(pipes[0], figures, sizeof figures);
    close(pipes[0]);
    int status = 0;
    waitpid(child, &status, 0);
    // The kernel refuses to remove a group that still has a process, so the child is waited for
    // first. Removal comes before the assertions, because a failed ASSERT returns and would leave
    // the group behind. It is remove and not remove_all, as the control files cannot be deleted
    // one by one.
    fs::remove(group);
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof figures));
    EXPECT_EQ(figures[1], 300 * mib);
    EXPECT_EQ(figures[2], static_cast<uint64_t>(boundcontainer));
    EXPECT_LE(figures[0], 300 * mib);
    EXPECT_GT(figures[0], 200 * mib);  // a fresh group holds no more than the child
}

TEST_F(Memory, SizesAsTheCommandLinesTakeThem) {
    struct sizecase {
        const char* text;
        bool valid;
        uint64_t bytes;
    };
    // Refusals cover the form as well as the value: 1023K is 1047552 bytes, just under the least
    // size of 1048576, while "2Gi" stops halfway through a unit. 99999999T would be about 1.1e20
    // bytes, more than 64 bits hold, so it must be refused and not wrap to a small size.
    const sizecase cases[] = {
        {"512M", true, 512 * mib},
        {"2G", true, 2 * gib},
        {"1.5GiB", true, gib + gib / 2},
        {"1.5g", true, gib + gib / 2},
        {"2048K", true, 2 * mib},
        {"1T", true, uint64_t(1) << 40},
        {"768MB", true, 768 * mib},
        {"0.5G", true, gib / 2},
        {"1M", true, mib},
        {"512", false, 0},    // no unit
        {"1023K", false, 0},  // below 1 MiB
        {"0.1M", false, 0},
        {"2X", false, 0},
        {"-1G", false, 0},
        {"+1G", false, 0},
        {"1.G", false, 0},
        {".5G", false, 0},
        {"1..5G", false, 0},
        {"2GB5", false, 0},
        {"2Gi", false, 0},
        {"1 G", false, 0},
        {"", false, 0},
        {"G", false, 0},
        {"1e3G", false, 0},
        {"99999999T", false, 0},  // past 2^62
    };
    for (const sizecase& c : cases) {
        // The 7 is a mark: a refused text must leave the caller's value as it was, and no valid
        // case gives 7.
        uint64_t bytes = 7;
        EXPECT_EQ(parsememorysize(c.text, bytes), c.valid) << c.text;
        EXPECT_EQ(bytes, c.valid ? c.bytes : 7) << c.text;
    }
    EXPECT_EQ(memorysizerefusal("2X"),
              "--memory '2X' refused: it must be a size of at least 1M such as 512M, 2G or 1.5GiB (K, M, G, T: "
              "powers of 1024)");
}

TEST_F(Memory, SizesAndLimitsAsTheMessagesSayThem) {
    struct textcase {
        uint64_t bytes;
        bool up;
        const char* text;
    };
    // With up the second decimal is rounded up, otherwise to the nearest: 256000000 bytes are
    // 244.1406 MiB, giving 244.15 or 244.14. The unit is chosen from the bytes before rounding, so
    // one byte below 1 GiB reads "1024 MiB" either way. Trailing zeros are dropped.
    const textcase sizes[] = {
        {512 * mib, false, "512 MiB"},     {2 * gib, true, "2 GiB"},        {gib + gib / 2, false, "1.5 GiB"},
        {256000000, false, "244.14 MiB"},  {256000000, true, "244.15 MiB"}, {gib - 1, true, "1024 MiB"},
        {gib - 1, false, "1024 MiB"},      {2000000000, false, "1.86 GiB"}, {2000000000, true, "1.87 GiB"},
        {25270329344, false, "23.53 GiB"}, {2147483647, false, "2 GiB"},
    };
    for (const textcase& c : sizes) EXPECT_EQ(sizetext(c.bytes, c.up), c.text) << c.bytes << " " << c.up;

    struct roomcase {
        memoryroom room;
        const char* text;
    };
    // The first four kinds of bound name both what is left and the limit it comes from. The last
    // three give one figure, their room being the whole limit.
    const roomcase rooms[] = {
        {{gib, 2 * gib, boundcontainer}, "the 1 GiB left within the container's memory limit of 2 GiB"},
        {{768 * mib, gib, boundaddress}, "the 768 MiB of address space left within the process's limit of 1 GiB"},
        {{768 * mib, gib, bounddata}, "the 768 MiB left within the process's data segment limit of 1 GiB"},
        {{gib, 2 * gib, boundjob}, "the 1 GiB left within the job object's memory limit of 2 GiB"},
        {{512 * mib, 512 * mib, boundgiven}, "the 512 MiB that --memory allows"},
        {{2 * gib, 2 * gib, boundpage}, "the 2 GiB the page may take"},
        {{24 * gib, 24 * gib, boundphysical}, "the 24 GiB of physical memory"},
    };
    for (const roomcase& c : rooms) EXPECT_EQ(roomtext(c.room), c.text) << c.room.bound;
}

// --memory lowers the room the system leaves, never raises it; a limit
// that leaves nothing lets nothing fit; the threads asked for reach the
// platform.
TEST_F(Memory, TheGivenSizeOnlyLowersTheRoom) {
    scriptmemoryroom = {gib, 2 * gib, boundcontainer};
    memoryroom room = songroom(512 * mib, 3);
    EXPECT_EQ(room.bytes, 512 * mib);
    EXPECT_EQ(room.bound, boundgiven);
    EXPECT_EQ(scriptroomthreads, 3);
    // 4 GiB given is above the 1 GiB left, so the system's room, limit and bound all come back
    // unchanged.
    room = songroom(4 * gib, 5);
    EXPECT_EQ(room.bytes, gib);
    EXPECT_EQ(room.limit, 2 * gib);
    EXPECT_EQ(room.bound, boundcontainer);
    EXPECT_EQ(scriptroomthreads, 5);
    // A given size of 0 means that none was given, so it must not count as the lowest limit.
    room = songroom(0, 1);
    EXPECT_EQ(room.bound, boundcontainer);
    scriptmemoryroom = {0, 100 * mib, boundaddress};
    room = songroom(0, 1);
    // No bytes left come back as 1, a limit no song fits in, since 0 is what stands for no limit
    // given. The bound is kept so that a refusal can still name it.
    EXPECT_EQ(room.bytes, 1u);
    EXPECT_EQ(room.bound, boundaddress);
}

// A note held for 100000 frames (54 MB of frames): the reader asks for the
// room of the threads it runs on, and its refusal names the limit that
// applied, as kravik-render names itself.
TEST_F(Memory, TheRefusalNamesTheLimit) {
    miditrack t;
    tempo(t, 0, 500000);
    noteon(t, 0, 0, 60, 100);
    // At 500000 microseconds a quarter note and 60 frames a second, a quarter lasts 30 frames, and
    // 480 / 30 = 16 ticks each. The note thus ends at frame 100000.
    noteoff(t, 16 * 100000, 0, 60);  // 16 ticks a frame at division 480
    endtrack(t, 0);
    const midibytes file = midifile(480, {t});
    struct refusal {
        memoryroom room;
        uint64_t given;
        int result;
        const char* names;
    };
    const refusal cases[] = {
        {{40 * mib, 2 * gib, boundcontainer},
         0,
         5,
         "more than the 40 MiB left within the container's memory limit of 2 GiB\n"},
        {{40 * mib, gib, boundaddress},
         0,
         5,
         "more than the 40 MiB of address space left within the process's limit of 1 GiB\n"},
        {{gib, 2 * gib, boundcontainer}, 32 * mib, 5, "more than the 32 MiB that --memory allows\n"},
        {{40 * mib, 40 * mib, boundphysical}, 0, 5, "more than the 40 MiB of physical memory\n"},
        {{gib, 2 * gib, boundcontainer}, 0, midiread, ""},
    };
    for (const refusal& c : cases) {
        scriptmemoryroom = c.room;
        midioptions options;
        options.threads = 3;
        options.memory = c.given;
        midisong read;
        readmidi(file.data(), file.size(), "song.mid", options, read);
        EXPECT_EQ(read.result, c.result) << c.names;
        // Shows that the thread count in the options is what reaches the platform when the reader
        // asks for its room.
        EXPECT_EQ(scriptroomthreads, 3);
        if (c.result == midiread) {
            EXPECT_EQ(read.frames.size(), 100000u);
            continue;
        }
        const std::string head = "kravik: song.mid: the song is too long to load: 100000 frames would need ";
        EXPECT_EQ(read.line.compare(0, head.size(), head), 0) << read.line;
        // The size is compared first because the subtraction after it is unsigned and would wrap
        // for a line shorter than the expected ending.
        EXPECT_TRUE(read.line.size() > std::string(c.names).size() &&
                    read.line.compare(read.line.size() - std::string(c.names).size(), std::string::npos, c.names) == 0)
            << read.line;
    }
    // The need counts the working memory of the threads that read: 2 MiB
    // for each beyond the first, for the same verdict.
    scriptmemoryroom = {40 * mib, 2 * gib, boundcontainer};
    std::string needs[2];
    for (int i = 0; i < 2; ++i) {
        midioptions options;
        options.threads = i == 0 ? 1 : 16;
        midisong read;
        readmidi(file.data(), file.size(), "song.mid", options, read);
        EXPECT_EQ(read.result, 5);
        needs[i] = read.line.substr(0, read.line.find(" of memory"));
        // The text now ends in something like "need 56.3 MiB". Size - 5 is the last digit, just
        // before " MiB", so the backward search finds the space in front of the number and what
        // remains is "56.3 MiB". This relies on a unit of three letters.
        needs[i] = needs[i].substr(needs[i].rfind(' ', needs[i].size() - 5) + 1);
        // The need is expected rounded up, so the message never states less than the song takes.
        EXPECT_EQ(needs[i], sizetext(songbytes(100000, 40 * mib, options.threads), true)) << read.line;
    }
    // Fifteen threads beyond the first at 2 MiB each make 30 MiB.
    EXPECT_EQ(songbytes(100000, 40 * mib, 16) - songbytes(100000, 40 * mib, 1), 30 * mib);
    EXPECT_NE(needs[0], needs[1]);

    programname = "kravik-render";
    EXPECT_EQ(programline("kravik: song.mid: not a playable MIDI file\n"),
              "kravik-render: song.mid: not a playable MIDI file\n");
    // The name is shared by the whole test program, so it is set back here; the last check shows
    // that under this name a line passes through unchanged.
    programname = "kravik";
    EXPECT_EQ(programline("kravik: song.mid\n"), "kravik: song.mid\n");
}

}  // namespace
