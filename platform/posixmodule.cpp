// Loadable modules on Linux (kravik-render's video writer and SoundFont
// synthesiser): opened by absolute path, from the folder of the running
// program (the build tree puts them beside it), then from the folder the
// build was configured to install them in (KRAVIK_MODULE_FOLDER).
#include <dlfcn.h>
#include <unistd.h>

#include <string>

#include "core/platform.h"

#ifndef KRAVIK_MODULE_FOLDER
#error "KRAVIK_MODULE_FOLDER names the folder the modules are installed in"
#endif

namespace {

// The folder of the running program, "" when the system does not say.
std::string programfolder() {
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof path || path[0] != '/') return "";
    const std::string whole(path, static_cast<size_t>(n));
    const size_t slash = whole.rfind('/');
    return slash == 0 ? std::string("/") : whole.substr(0, slash);
}

std::string inside(const std::string& folder, const char* name) {
    return folder.back() == '/' ? folder + name : folder + "/" + name;
}

}  // namespace

void* openmodule(const char* name, std::string& error) {
    const std::string folders[2] = {programfolder(), KRAVIK_MODULE_FOLDER};
    std::string looked;
    for (const std::string& folder : folders) {
        // Only absolute folders: a module is never looked for relative to
        // the current folder. A program installed in the modules' folder
        // looks there once.
        if (folder.empty() || folder[0] != '/' || (&folder == &folders[1] && folder == folders[0])) continue;
        const std::string path = inside(folder, name);
        if (access(path.c_str(), F_OK) == 0) {
            // Everything bound now: a library that lacks a function says so
            // here, not in the middle of a run.
            void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (module) return module;
            const char* text = dlerror();
            error = text ? text : path + ": cannot be loaded";
            return nullptr;
        }
        looked = looked.empty() ? folder : looked + " or " + folder;
    }
    error = std::string("no ") + name + " in " + (looked.empty() ? std::string("any folder") : looked);
    return nullptr;
}

void* modulefunction(void* module, const char* name) { return dlsym(module, name); }
