/*
 * Turns the command line into settings and a song path, gets the song loaded, and exports it as a
 * WAV file with any failure explained to the user. The command line is parsed first, because
 * loading relies on the path and the flag it leaves behind: with exactly one file named that path
 * is used, otherwise the open dialog supplies one. Zoom and the memory limit go into globals that
 * are set here. Exporting picks its own path through the save dialog, then reads the stop signal
 * and error code that the writer leaves in globals to choose between ending the process and
 * reporting the failure.
 */
#include "app/files.h"

#include <string>
#include <system_error>
#include <vector>

#include "core/atomicfile.h"
#include "core/message.h"
#include "core/platform.h"
#include "core/version.h"
#include "core/zoom.h"
#include "load/load.h"
#include "song/memory.h"
#include "song/midi.h"
#include "song/wav.h"

std::string midipath;
bool midipathgiven = false;

// The usage lines stand again at the top of playerhelp, so a new option has to be added to both
// texts.
const char* const playerusage =
    "usage: kravik [--zoom N|auto] [--memory SIZE] [--] [FILE.mid]\n"
    "       kravik --help | --version\n";

const char* const playerhelp =
    "usage: kravik [--zoom N|auto] [--memory SIZE] [--] [FILE.mid]\n"
    "Plays a Standard MIDI File with its own square-wave synthesiser and shows it\n"
    "as a piano keyboard under falling notes. The first screen picks the frame\n"
    "rate (Up, Down, Enter). Without a FILE, or with more than one, the open\n"
    "dialog asks for it.\n"
    "\n"
    "      --zoom N   show the 640x480 picture N times larger, N from 1 to 8;\n"
    "                 auto (the default) takes the largest N for which 480 x N\n"
    "                 fits in half the screen's usable height\n"
    "      --memory SIZE\n"
    "                 the most memory the song may take, such as 512M, 2G or\n"
    "                 1.5GiB (default, and never more than: physical memory,\n"
    "                 the address space and data limits, and the memory limit\n"
    "                 of the container, less what is in use)\n"
    "  -h, --help     print this help and exit\n"
    "      --version  print the version and exit\n"
    "      --         end of the options: the next argument is the file, even\n"
    "                 when it begins with '-'\n"
    "\n"
    "Keys in playback:\n"
    "  Space, Enter                   start / pause\n"
    "  Left, Right                    seek one frame; with Ctrl 6, Shift 60, both 600\n"
    "  R, Home                        back to the start, paused\n"
    "  O, Page Down / P, Page Up      vertical scale of the falling notes down / up\n"
    "  S, Insert                      save the song as a WAV file\n"
    "\n"
    "Exit status: 0 normally; 2 for a bad command line; 255 when no window can\n"
    "be opened; 1 or 2 when the sound device cannot be opened or initialised;\n"
    "3 when the file cannot be read; 4 when it is not a playable MIDI file; 5\n"
    "when the song would not fit in memory; 241 to 254 (the event's status byte)\n"
    "for a track event of a kind the player does not play; 128 + n when signal n\n"
    "ends it during a save.\n";

namespace {

// Sets zoom from the text of --zoom; false when the text is no zoom.
bool setzoom(const std::string& text) {
    if (text == "auto") {
        zoom = 0;
        return true;
    }
    // One digit is the whole grammar: "4" gives '4' - '0' = 4, while "0", "12", "+2" and the empty
    // text are refused. The upper bound follows maxzoom, but the help text and the refusal message
    // spell out 8, so they must change along with it.
    if (text.size() != 1 || text[0] < '1' || text[0] > '0' + maxzoom) return false;
    zoom = text[0] - '0';
    return true;
}

// Hands back the exit status so that the parser can print the reason and leave in one return
// statement.
int refuse(const std::string& error) {
    printerror("kravik: %s\n%s", error.c_str(), playerusage);
    return playerusagestatus;
}

}  // namespace

int takecommandline(int argc, char** argv) {
    // Everything is reset first, so a second call keeps nothing from an earlier one; a zoom of 0
    // means auto, the same value setzoom stores for that word.
    midipath.clear();
    midipathgiven = false;
    zoom = 0;
    memorylimit = 0;
    std::vector<std::string> files;
    bool optionsend = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // "-" alone and the empty argument are names too, as before options.
        if (optionsend || arg.size() < 2 || arg[0] != '-') {
            files.push_back(arg);
        } else if (arg == "--") {
            optionsend = true;
        } else if (arg == "-h" || arg == "--help") {
            // Parsing ends here, so whatever follows is not checked: "--help --bad" prints the
            // help and returns 0, while "--bad --help" is refused.
            writeoutput(playerhelp);
            return 0;
        } else if (arg == "--version") {
            writeoutput((std::string("kravik ") + kravikversion + "\n").c_str());
            return 0;
        } else if (arg == "--zoom" || arg.rfind("--zoom=", 0) == 0) {
            std::string value;
            // Longer than the 6 characters of "--zoom" means the "=" form: "--zoom=4" yields "4"
            // from index 7, and "--zoom=" yields an empty value, which setzoom refuses.
            if (arg.size() > 6) {
                value = arg.substr(7);
            } else if (i + 1 < argc) {
                // The next argument is taken whatever it looks like, so in "--zoom -- a.mid" the
                // "--" is refused as a zoom and does not end the options.
                value = argv[++i];
            } else {
                return refuse("--zoom needs a value");
            }
            if (!setzoom(value)) {
                return refuse("zoom '" + value + "' refused: it must be a whole number from 1 to 8, or auto");
            }
        } else if (arg == "--memory" || arg.rfind("--memory=", 0) == 0) {
            std::string value;
            // Same split as for zoom, with 8 characters in "--memory": "--memory=2G" yields "2G"
            // from index 9.
            if (arg.size() > 8) {
                value = arg.substr(9);
            } else if (i + 1 < argc) {
                value = argv[++i];
            } else {
                return refuse("--memory needs a value");
            }
            if (!parsememorysize(value, memorylimit)) return refuse(memorysizerefusal(value));
        } else {
            return refuse("unknown option '" + arg + "'");
        }
    }
    // Set only after the whole line has parsed; with two names it stays false and midipath stays
    // empty, so loadmidi asks.
    midipathgiven = files.size() == 1;
    if (midipathgiven) midipath = files[0];
    return -1;
}

int loadmidi() {
    std::string path;
    if (midipathgiven) {
        path = midipath;
    } else {
        char chosen[dialogpathsize] = {};
        if (!filedialog(false, "MIDI files", "*.mid", "mid", chosen)) return 0;
        chosen[dialogpathsize - 1] = 0;
        path = chosen;
    }
    loadfigures figures;
    return loadsong(path.c_str(), figures);
}

// The reasons carry no full stop, since savewav adds it; an error outside the table falls back to
// the text of outputerrortext.
std::string savefailure(int error) {
    struct reason {
        std::errc code;
        const char* text;
    };
    static const reason reasons[] = {
        {std::errc::no_such_file_or_directory, "такой папки нет"},
        {std::errc::not_a_directory, "в пути есть файл, а не папка"},
        {std::errc::permission_denied, "нет права на запись"},
        {std::errc::operation_not_permitted, "нет права на запись"},
        {std::errc::no_space_on_device, "на диске нет места"},
        {std::errc::file_too_large, "файл больше, чем позволяет диск"},
        {std::errc::filename_too_long, "слишком длинное имя"},
        {std::errc::is_a_directory, "это папка"},
        {std::errc::read_only_file_system, "диск открыт только для чтения"},
        {std::errc::too_many_symbolic_link_levels, "ссылки замыкаются в круг"},
        {std::errc::io_error, "ошибка ввода-вывода"},
    };
    for (const reason& r : reasons) {
        if (error == static_cast<int>(r.code)) return r.text;
    }
    return outputerrortext(error);
}

void savewav() {
    char path[dialogpathsize] = {};
    if (!filedialog(true, "WAV files", "*.wav", "wav", path)) return;
    path[dialogpathsize - 1] = 0;
    // The stop signal is looked at only after a failed write, and before the error is reported, so
    // a save ended by a signal shows no dialog.
    if (writewav(path)) return;
    // Stopped by a signal: the temporary file is gone; end as the signal
    // would have.
    if (outputstop.load() != 0) endbysignal(outputstop.load());
    // Said on standard error and shown; the player then goes on as it was,
    // playing or paused.
    const int error = outputerror;
    printerror("kravik: %s: cannot save the WAV file: %s\n", path, outputerrortext(error).c_str());
    const std::string text = std::string("Файл не сохранён:\n") + path + "\n\n" + savefailure(error) + ".";
    errordialog("Сохранить WAV", text.c_str());
}
