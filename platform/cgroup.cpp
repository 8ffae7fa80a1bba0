// The CPU quota and the memory limit of the process's control groups, read
// from the control group file systems (Linux). Plain files only, so the
// tests read trees of their own through it.
#include <charconv>
#include <cstdint>
#include <fstream>
#include <string>

#include "core/platform.h"

namespace {

// A quota of `quota` microseconds of processor time every `period`.
struct cpuquota {
    uint64_t quota = 0;
    uint64_t period = 0;  // 0: no quota
};

// The first line of a file, "" when it cannot be read.
std::string firstline(const std::string& path) {
    std::ifstream file(path);
    std::string line;
    if (file) std::getline(file, line);
    return line;
}

// A whole decimal number above 0 and nothing else.
bool positive(const std::string& text, uint64_t& value) {
    if (text.empty()) return false;
    const char* end = text.data() + text.size();
    const std::from_chars_result r = std::from_chars(text.data(), end, value);
    return r.ec == std::errc() && r.ptr == end && value > 0;
}

// Version 2: cpu.max, "QUOTA PERIOD" or "max PERIOD" (the period may be
// left out: the kernel's default, 100 ms).
cpuquota readcpumax(const std::string& folder) {
    const std::string line = firstline(folder + "/cpu.max");
    const size_t space = line.find(' ');
    const std::string quota = line.substr(0, space);
    const std::string period = space == std::string::npos ? "100000" : line.substr(space + 1);
    cpuquota q;
    if (positive(quota, q.quota) && !positive(period, q.period)) q.period = 0;
    return q;
}

// Version 1: the cpu controller's cpu.cfs_quota_us (-1: none) and
// cpu.cfs_period_us.
cpuquota readcfs(const std::string& folder) {
    cpuquota q;
    if (!positive(firstline(folder + "/cpu.cfs_quota_us"), q.quota) ||
        !positive(firstline(folder + "/cpu.cfs_period_us"), q.period)) {
        q.period = 0;
    }
    return q;
}

// The tighter of two quotas.
void tighten(cpuquota& best, const cpuquota& q) {
    if (q.period == 0) return;
    // quota / period below best's, without rounding: both sides are below
    // 2^64 x 2^64.
    if (best.period == 0 ||
        static_cast<unsigned __int128>(q.quota) * best.period < static_cast<unsigned __int128>(best.quota) * q.period) {
        best = q;
    }
}

// Every group from path (below base) up to the hierarchy's root.
void walk(const std::string& base, std::string path, cpuquota (*read)(const std::string&), cpuquota& best) {
    while (!path.empty() && path.back() == '/') path.pop_back();
    for (;;) {
        tighten(best, read(base + path));
        if (path.empty()) return;
        path.resize(path.rfind('/'));
    }
}

// Whether the comma-separated list holds name.
bool listed(const std::string& list, const std::string& name) {
    size_t from = 0;
    for (;;) {
        const size_t comma = list.find(',', from);
        if (list.compare(from, comma == std::string::npos ? std::string::npos : comma - from, name) == 0) return true;
        if (comma == std::string::npos) return false;
        from = comma + 1;
    }
}

// A whole decimal number, 0 too, and nothing else.
bool number(const std::string& text, uint64_t& value) {
    if (text.empty()) return false;
    const char* end = text.data() + text.size();
    const std::from_chars_result r = std::from_chars(text.data(), end, value);
    return r.ec == std::errc() && r.ptr == end;
}

// The value of the line "NAME VALUE" of a memory.stat file, 0 without one.
uint64_t statvalue(const std::string& path, const std::string& name) {
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line)) {
        uint64_t value = 0;
        if (line.size() > name.size() && line.compare(0, name.size(), name) == 0 && line[name.size()] == ' ' &&
            number(line.substr(name.size() + 1), value)) {
            return value;
        }
    }
    return 0;
}

// What one group leaves: its limit less what it uses, the inactive file
// cache not counted as used. No limit: bytes 0.
struct grouproom {
    uint64_t limit = 0;  // 0: none
    uint64_t left = 0;
};

grouproom leftwithin(uint64_t limit, uint64_t used, uint64_t cache) {
    grouproom g;
    g.limit = limit;
    const uint64_t taken = used > cache ? used - cache : 0;
    g.left = limit > taken ? limit - taken : 0;
    return g;
}

// Version 2: memory.max, and memory.high where it is lower ("max": none),
// less memory.current.
grouproom readmemorymax(const std::string& folder) {
    uint64_t limit = 0, value = 0;
    if (number(firstline(folder + "/memory.max"), value)) limit = value;
    if (number(firstline(folder + "/memory.high"), value) && (limit == 0 || value < limit)) limit = value;
    if (limit == 0) return {};
    uint64_t used = 0;
    number(firstline(folder + "/memory.current"), used);
    return leftwithin(limit, used, statvalue(folder + "/memory.stat", "inactive_file"));
}

// Version 1: memory.limit_in_bytes (the kernel's "none" is the largest
// page-aligned signed 64-bit number), less memory.usage_in_bytes.
grouproom readlimitinbytes(const std::string& folder) {
    uint64_t limit = 0;
    if (!number(firstline(folder + "/memory.limit_in_bytes"), limit) || limit >= (uint64_t(1) << 62)) return {};
    uint64_t used = 0;
    number(firstline(folder + "/memory.usage_in_bytes"), used);
    const std::string stat = folder + "/memory.stat";
    uint64_t cache = statvalue(stat, "total_inactive_file");
    if (cache == 0) cache = statvalue(stat, "inactive_file");
    return leftwithin(limit, used, cache);
}

// Every group from path (below base) up to the hierarchy's root; the
// least room wins.
void walkmemory(const std::string& base, std::string path, grouproom (*read)(const std::string&), memoryroom& best) {
    while (!path.empty() && path.back() == '/') path.pop_back();
    for (;;) {
        const grouproom g = read(base + path);
        if (g.limit != 0 && (best.limit == 0 || g.left < best.bytes)) {
            best.bytes = g.left;
            best.limit = g.limit;
        }
        if (path.empty()) return;
        path.resize(path.rfind('/'));
    }
}

// The groups of the list at selfcgroup, each as its hierarchy's folder
// below root and its path: version 2 (id 0, no controllers) with
// controller "", version 1 with its controllers. A group outside what this
// process sees (its namespace's root is above it) names no folder here.
template <typename each>
void forgroups(const char* root, const char* selfcgroup, each visit) {
    std::ifstream list(selfcgroup);
    if (!list) return;
    const std::string base = root;
    std::string line;
    while (std::getline(list, line)) {
        const size_t first = line.find(':');
        const size_t second = first == std::string::npos ? std::string::npos : line.find(':', first + 1);
        if (second == std::string::npos) continue;
        const std::string id = line.substr(0, first);
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string path = line.substr(second + 1);
        if (path.empty() || path[0] != '/' || path.find("/..") != std::string::npos) continue;
        if (id == "0" && controllers.empty()) {
            visit(base, path, true, controllers);
        } else {
            visit(base + "/" + controllers, path, false, controllers);
        }
    }
}

}  // namespace

memoryroom cgroupmemory(const char* root, const char* selfcgroup) {
    memoryroom best;
    forgroups(root, selfcgroup, [&](const std::string& base, const std::string& path, bool two, const std::string& c) {
        if (two) {
            walkmemory(base, path, readmemorymax, best);
        } else if (listed(c, "memory")) {
            walkmemory(base, path, readlimitinbytes, best);
        }
    });
    if (best.limit == 0) return memoryroom();
    best.bound = boundcontainer;
    return best;
}

int32_t cgroupprocessors(const char* root, const char* selfcgroup) {
    cpuquota best;
    forgroups(root, selfcgroup, [&](const std::string& base, const std::string& path, bool two, const std::string& c) {
        if (two) {
            walk(base, path, readcpumax, best);
        } else if (listed(c, "cpu")) {
            walk(base, path, readcfs, best);
        }
    });
    if (best.period == 0) return 0;
    const uint64_t whole = best.quota / best.period + (best.quota % best.period != 0 ? 1 : 0);
    return whole > INT32_MAX ? INT32_MAX : static_cast<int32_t>(whole);
}
