// kravik-render: the command line and the JSON summary.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/atomicfile.h"
#include "render/render.h"
#include "render/soundfont.h"
#include "render/video.h"
#include "song/memory.h"
#include "song/parallel.h"

// Turns the command line into a renderoptions and the figures of a run into one line of JSON.
// parserenderoptions walks the arguments once and hands each value to a setter found in
// valueoptions, each bare flag to setflag. A setter judges its value alone; what depends on
// several options (frame size, format, rate, standard output) is checked after the walk, so their
// order does not matter. From setters and checks an empty string means success, and other text is
// the refusal that main prints with the usage. renderjson builds the summary through jsonstring
// and jsonnumber.
const char* const renderusage =
    "usage: kravik-render [-r N] [-o OUT.wav] [--png POS=OUT.png]... [--paused] [--scale N]\n"
    "                     [--video OUT.mp4|OUT.mkv|-] [--lossless] [--zoom N] [--pad WxH] [--threads N]\n"
    "                     [--memory SIZE] [--soundfont FONT.sf2|default] [--json] [-q] FILE.mid\n";

// The help below spells out 1..65 by hand, so a changed limit stops the build here until that text
// is changed too.
static_assert(mostjobthreads == 65, "the help gives the range of --threads");

// The ranges and defaults in this text are copies of those in the setters and in picturezoom and
// videozoom; change them together.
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
    "      --scale N          vertical scale 1..10 of the --png frames and the video\n"
    "                         (default 5)\n"
    "      --video OUT        write a video of the playback view with the song's\n"
    "                         sound: one second of lead-in, then the whole song\n"
    "                         playing. OUT.mp4: H.264 and AAC, to play and share;\n"
    "                         OUT.mkv: lossless H.264 RGB and FLAC, for editing;\n"
    "                         - or a pipe: that Matroska, written in order\n"
    "      --lossless         the lossless video (asks for an .mkv name)\n"
    "      --zoom N           scale the 640x480 picture N times, 1..8 (default 1\n"
    "                         for --png, 2 for --video)\n"
    "      --pad WxH          centre the picture on black in a W x H frame,\n"
    "                         such as 1920x1080\n"
    "      --soundfont FONT   the sound of -o and --video from a SoundFont (.sf2)\n"
    "                         instead of the square waves: stereo, its instruments\n"
    "                         chosen by the file's programs, drums on channel 10;\n"
    "                         'default' is the distribution's General MIDI font\n"
    "                         (fluid-soundfont-gm, else timgm6mb-soundfont)\n"
    "      --threads N        threads that read, synthesise and write the WAV file,\n"
    "                         1..65 (default: every processor this process may\n"
    "                         use, within its affinity and CPU quota)\n"
    "      --memory SIZE      the most memory the song may take, such as 512M, 2G\n"
    "                         or 1.5GiB (default, and never more than: physical\n"
    "                         memory, the address space and data limits, and the\n"
    "                         memory limit of the container, less what is in use)\n"
    "      --json             print a summary as one JSON object on standard output\n"
    "  -q, --quiet            no progress display on standard error\n"
    "  -h, --help             print this help\n"
    "      --version          print the version\n"
    "\n"
    "An output named - goes to standard output. A file is written under a\n"
    "temporary name beside it and renamed when complete; a link writes the file\n"
    "it names; a device, FIFO, socket or terminal is written as it is.\n"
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
    // An empty text or a lone sign has no digits; without this test the loop would let it through
    // as 0.
    if (i == text.size()) return false;
    int64_t v = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        // v is at most 2^40 before this step, so the result stays near 1.1e13, far inside 64 bits.
        // Leading zeros pass: 0060 is 60.
        v = v * 10 + (text[i] - '0');
        // Far beyond any range asked for: stop before the sum can overflow.
        if (v > (int64_t(1) << 40)) return false;
    }
    if (negative) v = -v;
    // The range is tested after the sign is applied, and value is written only on success, so a
    // caller's variable keeps its old content after a refusal.
    if (v < lo || v > hi) return false;
    value = v;
    return true;
}

std::string quoted(const std::string& s) { return "'" + s + "'"; }

std::string setfps(const std::string& text, renderoptions& options) {
    int64_t v = 0;
    // The rate must divide 48000 so that a frame holds a whole number of samples: 60 gives 800
    // each, while 7 leaves a remainder of 1 and is refused. A failed parse leaves v at 0, and the
    // || then skips the division by it.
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

std::string setzoom(const std::string& text, renderoptions& options) {
    int64_t v = 0;
    // The lower bound of 1 keeps 0 free to mean that no zoom was asked for, which picturezoom and
    // videozoom replace with their own defaults.
    if (!parsenumber(text, 1, 8, v)) return "zoom " + quoted(text) + " refused: it must be a whole number from 1 to 8";
    options.zoom = static_cast<int32_t>(v);
    return "";
}

// The largest frame side: twice the width of 4K video, far beyond any
// screen, and an H.264 frame still within the largest level.
constexpr int64_t padlimit = 8192;

std::string setpad(const std::string& text, renderoptions& options) {
    const size_t x = text.find_first_of("xX");
    int64_t w = 0, h = 0;
    // Signs are turned away here because parsenumber would accept +1920. text[0] is looked at only
    // once an x is found, so the text is not empty, and text[x + 1] behind a final x is the
    // string's terminating zero. A second x, as in 1x2x3, falls into the height and fails there as
    // a non-digit.
    if (x == std::string::npos || text[0] == '+' || text[0] == '-' || text[x + 1] == '+' || text[x + 1] == '-' ||
        !parsenumber(text.substr(0, x), 1, padlimit, w) || !parsenumber(text.substr(x + 1), 1, padlimit, h)) {
        return "--pad " + quoted(text) + " refused: it must be WIDTHxHEIGHT, each from 1 to " +
               std::to_string(padlimit) + ", such as 1920x1080";
    }
    // Both sides are stored together and neither is below 1, so a padwidth above 0 also vouches
    // for padheight; checkpad relies on this.
    options.padwidth = static_cast<int32_t>(w);
    options.padheight = static_cast<int32_t>(h);
    return "";
}

std::string setthreads(const std::string& text, renderoptions& options) {
    int64_t v = 0;
    if (!parsenumber(text, 1, mostjobthreads, v)) {
        return "--threads " + quoted(text) + " refused: it must be a whole number from 1 to " +
               std::to_string(mostjobthreads);
    }
    options.threads = static_cast<int32_t>(v);
    return "";
}

std::string setmemory(const std::string& text, renderoptions& options) {
    if (!parsememorysize(text, options.memory)) return memorysizerefusal(text);
    return "";
}

std::string setvideo(const std::string& text, renderoptions& options) {
    // An empty videopath means that no video is wanted, so an empty value such as --video= has to
    // be refused, not stored.
    if (text.empty()) return "--video needs a file name";
    options.videopath = text;
    return "";
}

std::string setwav(const std::string& text, renderoptions& options) {
    if (text.empty()) return "--wav needs a file name";
    options.wavpath = text;
    return "";
}

std::string setsoundfont(const std::string& text, renderoptions& options) {
    if (text.empty()) return "--soundfont needs a file name, or default";
    // This is refused at the option itself, even when --help follows later on the line; a missing
    // video library is reported only by checkvideo, after the walk.
    if (!soundfontsupported) {
        return "--soundfont is not available: this kravik-render was built without FluidSynth's library";
    }
    options.soundfont = text;
    return "";
}

std::string addpicture(const std::string& text, renderoptions& options) {
    // The first equals sign separates the two parts, so the file name may hold more of them:
    // 120=a=b.png gives position 120 and the name a=b.png. An empty position fails in parsenumber,
    // and its range makes the cast to 32 bits below exact.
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
    // 0 for an option without a short form; the search by letter skips such rows.
    char letter;
    // Checks the value and stores it; returns the refusal, or an empty string when the value is
    // taken.
    std::string (*set)(const std::string&, renderoptions&);
};

// Both the long and the short search in parserenderoptions read this table. A new option needs a
// row here and its lines in the usage and the help. Names and letters must stay unique, since a
// search runs to the end and the last match would win.
const valueoption valueoptions[] = {
    {"fps", 'r', setfps},     {"wav", 'o', setwav},           {"png", 0, addpicture}, {"scale", 0, setscale},
    {"video", 0, setvideo},   {"zoom", 0, setzoom},           {"pad", 0, setpad},     {"threads", 0, setthreads},
    {"memory", 0, setmemory}, {"soundfont", 0, setsoundfont},
};

// Sets a flag option; false when name is none.
bool setflag(const std::string& name, renderoptions& options) {
    // Holds long names only, without the dashes; the letters q and h are handled in
    // parserenderoptions. It is asked after valueoptions has found nothing.
    if (name == "paused") {
        options.pausedview = true;
    } else if (name == "lossless") {
        options.lossless = true;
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

const char* const videoformats =
    "name it .mp4 (H.264 video and AAC sound, to play and share) or .mkv (lossless H.264 RGB video and FLAC "
    "sound, for editing)";

// The frame a picture of the given zoom lies in, as text.
std::string framesize(const renderoptions& options, int32_t zoom) {
    // Without a pad the frame is the zoomed picture itself: zoom 2 gives 1280x960. With a pad its
    // size counts, whatever the zoom. checkvideo works out the same two sides for its limits, so
    // the rules must stay alike or its messages would name another size than the one tested.
    const int64_t w = options.padwidth > 0 ? options.padwidth : 640 * zoom;
    const int64_t h = options.padheight > 0 ? options.padheight : 480 * zoom;
    return std::to_string(w) + "x" + std::to_string(h);
}

// The pad frame holds a picture of the given zoom.
std::string checkpad(const renderoptions& options, int32_t zoom, const char* what) {
    if (options.padwidth == 0) return "";
    // One short side is enough to refuse, and an exact fit passes: at zoom 2 a pad of 1280x960 is
    // taken, while 1280x720 fails because 720 is less than 960.
    if (options.padwidth < 640 * zoom || options.padheight < 480 * zoom) {
        return "--pad " + framesize(options, zoom) + " refused: the frame must hold the " + what + " of " +
               std::to_string(640 * zoom) + "x" + std::to_string(480 * zoom) + " (zoom " + std::to_string(zoom) + ")";
    }
    return "";
}

// What the video's format can carry.
std::string checkvideo(const renderoptions& options) {
    if (!videosupported) {
        return "--video is not available: this kravik-render was built without FFmpeg's libraries";
    }
    const videoformat format = videoformatof(options.videopath);
    if (format == videonone)
        return "video file " + quoted(options.videopath) + " has an unknown format: " + videoformats;
    // videoformatof leaves an .mp4 name as MP4 even when it leads to a stream, so that it can be
    // refused here with advice instead of silently becoming Matroska.
    if (format == videomp4 && outputisstream(options.videopath.c_str())) {
        return "video " + quoted(options.videopath) +
               " is a pipe or a device, which takes bytes only in order, and MP4 goes back to finish its file: "
               "write Matroska to it instead (a name ending in .mkv, or - for standard output)";
    }
    if (options.lossless && format != videomkv) {
        return "--lossless writes a Matroska file: name the video .mkv, not " + quoted(options.videopath);
    }
    // The default zoom is 2 for the video but 1 for pictures, so without --zoom a pad of 1024x768
    // holds the 640x480 picture of --png and is refused for the 1280x960 picture of the video.
    const int32_t zoom = videozoom(options);
    std::string error = checkpad(options, zoom, "video picture");
    if (!error.empty()) return error;
    const int64_t w = options.padwidth > 0 ? options.padwidth : 640 * zoom;
    const int64_t h = options.padheight > 0 ? options.padheight : 480 * zoom;
    const std::string rate = "frame rate " + std::to_string(options.fps) + " refused for " + quoted(options.videopath);
    if (format == videomkv) {
        // Matroska keeps times in whole milliseconds: above 1000 frames per
        // second two frames would share a time.
        if (options.fps > 1000) return rate + ": Matroska carries at most 1000 frames per second";
        // Matroska is done here: the even sides and the H.264 level limits below bind MP4 only.
        return "";
    }
    // Only a pad can fail here, since the unpadded sides are multiples of 640 and 480.
    if (w % 2 != 0 || h % 2 != 0) {
        return "--pad " + framesize(options, zoom) + " refused for " + quoted(options.videopath) +
               ": 4:2:0 video needs an even width and height";
    }
    // H.264's largest level (6.2) decodes at most 16711680 macroblocks of
    // 16x16 pixels per second, in frames of at most 139264.
    const int64_t blocks = (w + 15) / 16 * ((h + 15) / 16);
    // Sides are rounded up to whole blocks: 1920x1080 gives 120 x 68 = 8160. The largest pad,
    // 8192x8192, gives 262144 and is refused.
    if (blocks > 139264) {
        return "--pad " + framesize(options, zoom) + " refused for " + quoted(options.videopath) +
               ": H.264 frames hold at most 139264 blocks of 16x16 pixels";
    }
    // blocks cannot be 0, because checkpad has ensured at least 640x480, which is 1200 blocks. For
    // 1920x1080 the limit is 16711680 / 8160 = 2048 frames per second.
    const int64_t most = 16711680 / blocks;
    if (options.fps > most) {
        // Finds a rate that setfps would accept to suggest in the message. r rises, so the last
        // hit is the largest: at 1280x960 there are 4800 blocks, most is 3481 and best becomes
        // 3200.
        int64_t best = 1;
        for (int64_t r = 1; r <= most; ++r) {
            if (48000 % r == 0) best = r;
        }
        return rate + ": H.264 at " + framesize(options, zoom) + " carries at most " + std::to_string(most) +
               " frames per second (the fastest divisor of 48000 within it is " + std::to_string(best) + ")";
    }
    return "";
}

// Standard output ("-") takes one kind of output, and not with the JSON
// summary, which is printed there too.
std::string checkstandardoutput(const renderoptions& options) {
    bool picture = false;
    for (const renderpicture& p : options.pictures) picture = picture || p.path == "-";
    // Each comparison adds 0 or 1. Pictures count once however many of them name -, so several may
    // go to standard output one after another, but not beside the WAV or the video.
    const int kinds = (options.wavpath == "-") + (options.videopath == "-") + picture;
    if (kinds == 0) return "";
    if (kinds > 1) return "only one kind of output can go to standard output (-): the WAV, the video or the pictures";
    if (options.json) return "--json prints to standard output, where an output (-) goes: leave one of them out";
    return "";
}

}  // namespace

// Takes the format from the extension, ignoring ASCII case, then lets a stream override everything
// but .mp4. The result is videonone for a plain file with another extension or none.
videoformat videoformatof(const std::string& path) {
    videoformat named = videonone;
    // Searching for the dot and the slash together keeps a dot in a directory name out of it: in
    // out.mkv/clip the last hit is the slash, so there is no extension.
    const size_t dot = path.find_last_of("./");
    if (dot != std::string::npos && path[dot] == '.') {
        std::string extension = path.substr(dot + 1);
        for (char& c : extension) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        if (extension == "mp4") named = videomp4;
        if (extension == "mkv") named = videomkv;
    }
    // A pipe or a device takes the bytes in order, whatever its name says.
    if (named != videomp4 && outputisstream(path.c_str())) return videomkv;
    return named;
}

int32_t picturezoom(const renderoptions& options) { return options.zoom != 0 ? options.zoom : 1; }
int32_t videozoom(const renderoptions& options) { return options.zoom != 0 ? options.zoom : 2; }

// Fills options while it walks, so after a refusal some fields are already set and the whole
// should be dropped. A repeated option replaces its earlier value, except --png, which adds a
// picture. argv[0], the program's name, is skipped.
std::string parserenderoptions(int argc, const char* const* argv, renderoptions& options) {
    std::vector<std::string> files;
    bool optionsend = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // A lone - is shorter than two characters and so counts as a file name, as does each word
        // after --.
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
            // equals is counted from the start of the word, so the two dashes are taken off: in
            // --fps=30 it is 5 and the name has 3 characters.
            const std::string name = arg.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
            const valueoption* option = nullptr;
            for (const valueoption& o : valueoptions) {
                if (name == o.name) option = &o;
            }
            if (option) {
                std::string value;
                // An equals sign always supplies the value, even an empty one, so --wav= is
                // refused by setwav and does not swallow the next argument.
                if (equals != std::string::npos) {
                    value = arg.substr(equals + 1);
                } else if (i + 1 < argc) {
                    // The next argument is taken whatever it looks like, which lets --png
                    // -30=a.png name a frame in the lead-in. Advancing i keeps the value from
                    // being read again as an option.
                    value = argv[++i];
                } else {
                    return "--" + name + " needs a value";
                }
                const std::string error = option->set(value, options);
                if (!error.empty()) return error;
            } else if (setflag(name, options)) {
                // setflag has already set the flag by now, but the refusal ends the parse and main
                // then leaves the options unused.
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
                        // The rest of the word is the value as it stands: -qr30 sets quiet and a
                        // rate of 30, while -o=a.wav names a file =a.wav, because short options
                        // know no equals sign.
                        value = arg.substr(j + 1);
                    } else if (i + 1 < argc) {
                        value = argv[++i];
                    } else {
                        return std::string("-") + letter + " needs a value";
                    }
                    const std::string error = option->set(value, options);
                    if (!error.empty()) return error;
                    // The value has used up the word; going on would read its characters as option
                    // letters.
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
        // Tested after each word, so help or version wins over anything later, even an unknown
        // option or a missing file name. An error in an earlier word, or in the same one as in
        // -hx, has already returned.
        if (options.help || options.version) return "";
    }
    if (files.empty()) return "no MIDI file named";
    if (files.size() > 1) return "more than one MIDI file named: " + quoted(files[0]) + " and " + quoted(files[1]);
    options.midipath = files[0];
    // Checked only when pictures are asked for, with their own zoom; checkvideo does the same for
    // the video.
    if (!options.pictures.empty()) {
        const std::string error = checkpad(options, picturezoom(options), "picture");
        if (!error.empty()) return error;
    }
    std::string error = checkstandardoutput(options);
    if (!error.empty()) return error;
    if (!options.videopath.empty()) return checkvideo(options);
    // Reached only without a video; with one, checkvideo has judged --lossless against the format.
    if (options.lossless) return "--lossless needs --video";
    return "";
}

// Gives s as a quoted JSON string that is valid UTF-8 whatever bytes s holds, as a file name may
// hold any. Good sequences are copied unchanged, and each byte that begins none becomes an escaped
// U+FFFD.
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
        // Bytes that match no branch keep length 0 and count as invalid: 0x80..0xBF cannot begin a
        // character, 0xC0 and 0xC1 would begin only overlong forms, and 0xF5 upwards lies beyond
        // Unicode.
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            if (c == 0xE0) low = 0xA0;
            // Without this ED A0 80 would pass, which is the surrogate U+D800.
            if (c == 0xED) high = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            if (c == 0xF0) low = 0x90;
            if (c == 0xF4) high = 0x8F;
        }
        // A sequence cut off by the end of the text is invalid; testing that first also keeps the
        // loop from reading past the end.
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
            // Only one byte is skipped, so a good character behind a broken start survives: E2 82
            // 41 gives two replacements and then A.
            ++i;
        }
    }
    out += '"';
    return out;
}

std::string jsonnumber(double v, int digits) {
    // JSON has no way to write an infinity or a NaN.
    if (!std::isfinite(v)) return "null";
    char text[64];
    // The g form drops trailing zeros and turns to an exponent for very small or large values,
    // both valid in JSON. Its decimal point follows the C locale, which must therefore keep the
    // dot.
    std::snprintf(text, sizeof text, "%.*g", digits, v);
    return text;
}

// Writes the keys in a fixed order on one line with a newline at its end. Strings must go through
// jsonstring and floating values through jsonnumber to keep the object valid.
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
    out += ",\"peakseconds\":" + jsonnumber(f.peakseconds, 6);
    // The key is present in each summary, with null when nothing was exported, whereas soundfont
    // below is left out altogether when its name is empty.
    out += ",\"synthseconds\":" + (f.exported ? jsonnumber(f.synthseconds, 6) : std::string("null"));
    if (!f.soundfont.empty()) out += ",\"soundfont\":" + jsonstring(f.soundfont);
    out += "}\n";
    return out;
}
