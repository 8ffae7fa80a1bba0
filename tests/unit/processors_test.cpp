// The threads a job runs on: the processors the process may use, a CPU
// quota read from control group trees written here (both versions, nested
// groups, files missing), and songthreads over both.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/platform.h"
#include "song/parallel.h"
#include "tests/support/scriptplatform.h"

namespace fs = std::filesystem;

namespace {

// Each test gets a folder of its own and starts with the scripted platform reset and songthreads
// at 0. Both are put back afterwards, because they are shared by every test in the process.
class Processors : public ::testing::Test {
protected:
    fs::path dir;
    void SetUp() override {
        scriptreset();
        songthreads = 0;
        // The test's name is part of the folder's name, so the two tests here never share files.
        dir = fs::temp_directory_path() /
              ("kravik_processors_test_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A run that ended before TearDown may have left files here. Removing a folder that does
        // not exist is not an error.
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override {
        // The thread test ends with songthreads at 500 and a scripted processor count, which would
        // otherwise carry over into tests that run later in the same process.
        scriptreset();
        songthreads = 0;
        fs::remove_all(dir);
    }
    // Writes text into the file at name below the folder, making the
    // folders it is in.
    void put(const std::string& name, const std::string& text) {
        // The name must be relative, since joining an absolute path would replace dir and write
        // outside the test's folder.
        const fs::path path = dir / name;
        // An ofstream does not create missing folders, and without them the write would fail
        // silently.
        fs::create_directories(path.parent_path());
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // anything reads it. Empty text still creates a file, which keeps an empty list apart from
        // no list.
        std::ofstream(path) << text;
    }
};

// A tree of files, the process's list of groups, and what it allows.
struct quotacase {
    const char* what;
    std::vector<std::pair<const char*, const char*>> files;  // below the root, "cgroup" is the list
    // The processors the quota allows, rounded up; 0 when no quota applies.
    int32_t processors;
};

TEST_F(Processors, QuotaOfTheControlGroups) {
    // Expected counts are quota over period, rounded up and at least 1: 150000 / 100000 is 1.5 and
    // gives 2, 1000 / 100000 gives 1. With several groups the smallest count wins, so 2 at the
    // parent beats 6 at the child, and an unlimited group (max or -1) leaves the decision to the
    // others.
    const quotacase cases[] = {
        {"version 2, a quota of 4 processors", {{"cgroup", "0::/box\n"}, {"root/box/cpu.max", "400000 100000\n"}}, 4},
        {"version 2, a fractional quota, rounded up",
         {{"cgroup", "0::/box\n"}, {"root/box/cpu.max", "150000 100000\n"}},
         2},
        {"version 2, less than one processor", {{"cgroup", "0::/box\n"}, {"root/box/cpu.max", "1000 100000\n"}}, 1},
        {"version 2, a period of its own", {{"cgroup", "0::/box\n"}, {"root/box/cpu.max", "250000 50000\n"}}, 5},
        {"version 2, no period: the kernel's default", {{"cgroup", "0::/box\n"}, {"root/box/cpu.max", "300000\n"}}, 3},
        {"version 2, max", {{"cgroup", "0::/box\n"}, {"root/box/cpu.max", "max 100000\n"}}, 0},
        {"version 2, nested: the parent's quota is the tighter",
         {{"cgroup", "0::/user.slice/box/inner\n"},
          {"root/user.slice/cpu.max", "max 100000\n"},
          {"root/user.slice/box/cpu.max", "200000 100000\n"},
          {"root/user.slice/box/inner/cpu.max", "600000 100000\n"}},
         2},
        {"version 2, nested: the child's quota is the tighter",
         {{"cgroup", "0::/a/b\n"}, {"root/a/cpu.max", "800000 100000\n"}, {"root/a/b/cpu.max", "300000 100000\n"}},
         3},
        {"version 2, a container's own group at the root (its path unseen)",
         {{"cgroup", "0::/docker/0123abcd\n"}, {"root/cpu.max", "250000 100000\n"}},
         3},
        {"version 2, the root group (no cpu.max)", {{"cgroup", "0::/\n"}}, 0},
        {"version 1, quota and period",
         {{"cgroup", "12:memory:/box\n4:cpu,cpuacct:/box\n1:name=systemd:/box\n"},
          {"root/cpu,cpuacct/box/cpu.cfs_quota_us", "350000\n"},
          {"root/cpu,cpuacct/box/cpu.cfs_period_us", "100000\n"}},
         4},
        {"version 1, a quota of -1",
         {{"cgroup", "4:cpu,cpuacct:/box\n"},
          {"root/cpu,cpuacct/box/cpu.cfs_quota_us", "-1\n"},
          {"root/cpu,cpuacct/box/cpu.cfs_period_us", "100000\n"}},
         0},
        {"version 1, the cpu controller alone, nested",
         {{"cgroup", "3:cpu:/outer/inner\n"},
          {"root/cpu/outer/cpu.cfs_quota_us", "100000\n"},
          {"root/cpu/outer/cpu.cfs_period_us", "100000\n"},
          {"root/cpu/outer/inner/cpu.cfs_quota_us", "-1\n"},
          {"root/cpu/outer/inner/cpu.cfs_period_us", "100000\n"}},
         1},
        {"version 1, cpuacct is not cpu",
         {{"cgroup", "4:cpuacct:/box\n"},
          {"root/cpuacct/box/cpu.cfs_quota_us", "100000\n"},
          {"root/cpuacct/box/cpu.cfs_period_us", "100000\n"}},
         0},
        {"version 1 beside version 2: the tighter",
         {{"cgroup", "4:cpu,cpuacct:/box\n0::/box\n"},
          {"root/cpu,cpuacct/box/cpu.cfs_quota_us", "700000\n"},
          {"root/cpu,cpuacct/box/cpu.cfs_period_us", "100000\n"},
          {"root/box/cpu.max", "500000 100000\n"}},
         5},
        {"version 1, the period missing",
         {{"cgroup", "4:cpu:/box\n"}, {"root/cpu/box/cpu.cfs_quota_us", "100000\n"}},
         0},
        {"the group's folder missing", {{"cgroup", "0::/gone\n"}}, 0},
        {"cpu.max unreadable text", {{"cgroup", "0::/box\n"}, {"root/box/cpu.max", "lots 100000\n"}}, 0},
        {"a period of 0", {{"cgroup", "0::/box\n"}, {"root/box/cpu.max", "100000 0\n"}}, 0},
        {"a path above the namespace's root", {{"cgroup", "0::/../../box\n"}, {"box/cpu.max", "100000 100000\n"}}, 0},
        {"an empty list", {{"cgroup", ""}}, 0},
        {"no list at all", {}, 0},
    };
    for (const quotacase& c : cases) {
        // Files of the case before must go, or the case without a list would still find the
        // previous one.
        fs::remove_all(dir);
        // The root exists even for cases that put nothing below it, so those test missing files
        // and not a missing root.
        fs::create_directories(dir / "root");
        for (const auto& [name, text] : c.files) put(name, text);
        EXPECT_EQ(cgroupprocessors((dir / "root").string().c_str(), (dir / "cgroup").string().c_str()), c.processors)
            << c.what;
    }
}

// jobthreads: songthreads when set, otherwise the processors the process
// may use; always 1 to mostjobthreads.
TEST_F(Processors, JobThreadsFollowTheProcessorsAndTheSetting) {
    struct threadcase {
        int32_t processors;
        int32_t setting;
        int32_t threads;
    };
    // With a setting of 0 the processors decide, and 200 of them are capped at mostjobthreads. A
    // setting above 0 wins even over fewer processors: 6 threads on 2, 65 on 1. It is capped too,
    // as 500 shows.
    const threadcase cases[] = {
        {1, 0, 1}, {3, 0, 3}, {15, 0, 15}, {200, 0, mostjobthreads},
        {8, 1, 1}, {2, 6, 6}, {1, 65, 65}, {4, 500, mostjobthreads},
    };
    for (const threadcase& c : cases) {
        // Both inputs are set before each call, so no case depends on the one before it.
        scriptprocessors = c.processors;
        songthreads = c.setting;
        EXPECT_EQ(jobthreads(), c.threads) << c.processors << " processors, songthreads " << c.setting;
    }
}

}  // namespace
