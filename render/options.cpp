// kravik-render: the command line and the JSON summary.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "render/render.h"

const char* const renderusage =
    "usage: kravik-render [-r N] [-o OUT.wav] [--png POS=OUT.png]... [--paused] [--scale N] [--json] [-q] "
    "FILE.mid\n";

const char* const renderhelp =
    "usage: kravik-render [options] FILE.mid\n"
    "Reads a MIDI file, synthesises it as the player does and writes the sound\n"
    "and pictures of the playback view without opening a window.\n"
    "\n"
    "  -r, --fps N            frame rate, a divisor of 48000 (default 60)\n"
    "  -o, --wav OUT.wav      write the synthesised song as a 16-bit mono WAV file,\n"
    "                         the same file the player's export writes\n"
    "      --png POS=OUT.png  write the playback frame at position POS (video\n"
    "                         frames, negative during the lead-in) as the player\n"
    "                         draws it while playing; repeatable\n"
    "      --paused           draw the --png frames as the paused view, with the\n"
    "                         start prompt\n"
    "      --scale N          vertical scale 1..10 of the --png frames (default 5)\n"
    "      --json             print a summary as one JSON object on standard output\n"
    "  -q, --quiet            no progress display on standard error\n"
    "  -h, --help             print this help\n"
    "      --version          print the version\n"
    "\n"
    "Exit status: 0 on success, 2 for a bad command line, 1 when an output file\n"
    "cannot be written, otherwise the status with which the player refuses the file.\n";

namespace {

// A whole decimal number with an optional sign and nothing else, within
// lo..hi.
bool parsenumber(const std::string& text, int64_t lo, int64_t hi, int64_t& value) {
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    if (i == text.size()) return false;
    int64_t v = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        v = v * 10 + (text[i] - '0');
        // Far beyond any range asked for: stop before the sum can overflow.
        if (v > (int64_t(1) << 40)) return false;
    }
    if (negative) v = -v;
    if (v < lo || v > hi) return false;
    value = v;
    return true;
}

std::string quoted(const std::string& s) { return "'" + s + "'"; }

std::string setfps(const std::string& text, renderoptions& options) {
    int64_t v = 0;
    if (!parsenumber(text, 1, 48000, v) || 48000 % v != 0) {
        return "frame rate " + quoted(text) +
               " refused: it must be a whole number from 1 to 48000 that divides 48000, such as 24, 25, "
               "30, 50, 60, 75, 100 or 120";
    }
    options.fps = static_cast<int32_t>(v);
    return "";
}

std::string setscale(const std::string& text, renderoptions& options) {
    int64_t v = 0;
    if (!parsenumber(text, 1, 10, v))
        return "scale " + quoted(text) + " refused: it must be a whole number from 1 to 10";
    options.scale = static_cast<int32_t>(v);
    return "";
}

std::string setwav(const std::string& text, renderoptions& options) {
    if (text.empty()) return "--wav needs a file name";
    options.wavpath = text;
    return "";
}

std::string addpicture(const std::string& text, renderoptions& options) {
    const size_t equals = text.find('=');
    int64_t position = 0;
    if (equals == std::string::npos || equals + 1 == text.size() ||
        !parsenumber(text.substr(0, equals), INT32_MIN, INT32_MAX, position)) {
        return "--png needs POS=OUT.png with POS a whole number of video frames, not " + quoted(text);
    }
    options.pictures.push_back({static_cast<int32_t>(position), text.substr(equals + 1)});
    return "";
}

// The options that take a value, by long name and short letter.
struct valueoption {
    const char* name;
    char letter;
    std::string (*set)(const std::string&, renderoptions&);
};

const valueoption valueoptions[] = {
    {"fps", 'r', setfps},
    {"wav", 'o', setwav},
    {"png", 0, addpicture},
    {"scale", 0, setscale},
};

// Sets a flag option; false when name is none.
bool setflag(const std::string& name, renderoptions& options) {
    if (name == "paused") {
        options.pausedview = true;
    } else if (name == "json") {
        options.json = true;
    } else if (name == "quiet") {
        options.quiet = true;
    } else if (name == "help") {
        options.help = true;
    } else if (name == "version") {
        options.version = true;
    } else {
        return false;
    }
    return true;
}

}  // namespace

std::string parserenderoptions(int argc, const char* const* argv, renderoptions& options) {
    std::vector<std::string> files;
    bool optionsend = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (optionsend || arg.size() < 2 || arg[0] != '-') {
            files.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsend = true;
            continue;
        }
        if (arg[1] == '-') {
            // --name, --name=value or --name value.
            const size_t equals = arg.find('=');
            const std::string name = arg.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
            const valueoption* option = nullptr;
            for (const valueoption& o : valueoptions) {
                if (name == o.name) option = &o;
            }
            if (option) {
                std::string value;
                if (equals != std::string::npos) {
                    value = arg.substr(equals + 1);
                } else if (i + 1 < argc) {
                    value = argv[++i];
                } else {
                    return "--" + name + " needs a value";
                }
                const std::string error = option->set(value, options);
                if (!error.empty()) return error;
            } else if (setflag(name, options)) {
                if (equals != std::string::npos) return "--" + name + " takes no value";
            } else {
                return "unknown option " + quoted(arg);
            }
        } else {
            // One or more letters: -q, -h, -qh; -r and -o take the rest of
            // the word or else the next argument.
            for (size_t j = 1; j < arg.size(); ++j) {
                const char letter = arg[j];
                const valueoption* option = nullptr;
                for (const valueoption& o : valueoptions) {
                    if (o.letter != 0 && letter == o.letter) option = &o;
                }
                if (option) {
                    std::string value;
                    if (j + 1 < arg.size()) {
                        value = arg.substr(j + 1);
                    } else if (i + 1 < argc) {
                        value = argv[++i];
                    } else {
                        return std::string("-") + letter + " needs a value";
                    }
                    const std::string error = option->set(value, options);
                    if (!error.empty()) return error;
                    break;
                }
                if (letter == 'q') {
                    options.quiet = true;
                } else if (letter == 'h') {
                    options.help = true;
                } else {
                    return "unknown option " + quoted(std::string("-") + letter);
                }
            }
        }
        if (options.help || options.version) return "";
    }
    if (files.empty()) return "no MIDI file named";
    if (files.size() > 1) return "more than one MIDI file named: " + quoted(files[0]) + " and " + quoted(files[1]);
    options.midipath = files[0];
    return "";
}

std::string jsonstring(const std::string& s) {
    std::string out = "\"";
    const size_t n = s.size();
    size_t i = 0;
    while (i < n) {
        const uint8_t c = static_cast<uint8_t>(s[i]);
        if (c < 0x80) {
            if (c == '"') {
                out += "\\\"";
            } else if (c == '\\') {
                out += "\\\\";
            } else if (c == '\n') {
                out += "\\n";
            } else if (c == '\r') {
                out += "\\r";
            } else if (c == '\t') {
                out += "\\t";
            } else if (c < 0x20) {
                char code[8];
                std::snprintf(code, sizeof code, "\\u%04x", c);
                out += code;
            } else {
                out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        // A multi-byte sequence: its length and the allowed range of the
        // second byte (which excludes overlong forms, surrogates and code
        // points beyond U+10FFFF); later bytes are 0x80..0xBF.
        size_t length = 0;
        uint8_t low = 0x80, high = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            if (c == 0xE0) low = 0xA0;
            if (c == 0xED) high = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            if (c == 0xF0) low = 0x90;
            if (c == 0xF4) high = 0x8F;
        }
        bool valid = length != 0 && i + length <= n;
        for (size_t k = 1; valid && k < length; ++k) {
            const uint8_t b = static_cast<uint8_t>(s[i + k]);
            valid = k == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
        }
        if (valid) {
            out.append(s, i, length);
            i += length;
        } else {
            out += "\\ufffd";
            ++i;
        }
    }
    out += '"';
    return out;
}

std::string jsonnumber(double v, int digits) {
    if (!std::isfinite(v)) return "null";
    char text[64];
    std::snprintf(text, sizeof text, "%.*g", digits, v);
    return text;
}

std::string renderjson(const renderfigures& f) {
    std::string out = "{";
    out += "\"file\":" + jsonstring(f.file);
    out += ",\"fps\":" + std::to_string(f.fps);
    out += ",\"division\":" + std::to_string(f.division);
    out += ",\"notes\":" + std::to_string(f.notes);
    out += ",\"frames\":" + std::to_string(f.frames);
    out += ",\"totalticks\":" + std::to_string(f.totalticks);
    // Nine significant digits give back every float exactly.
    out += ",\"maxsong\":" + jsonnumber(f.maxsong, 9);
    out += ",\"samples\":" + std::to_string(f.samples);
    out += ",\"peak\":" + jsonnumber(f.peak, 9);
    out += ",\"readseconds\":" + jsonnumber(f.readseconds, 6);
    out += ",\"synthseconds\":" + jsonnumber(f.synthseconds, 6);
    out += "}\n";
    return out;
}
