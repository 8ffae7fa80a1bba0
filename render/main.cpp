// kravik-render: MIDI file in, WAV file, PNG frames, a video and a JSON
// summary out, with no window. See renderhelp for the command line.
#include <string>

#include "core/atomicfile.h"
#include "core/globals.h"
#include "core/message.h"
#include "core/platform.h"
#include "core/version.h"
#include "render/render.h"

int main(int argc, char** argv) {
    startprocess(argc, argv);
    programname = "kravik-render";
    renderoptions options;
    const std::string error = parserenderoptions(argc, argv, options);
    if (!error.empty()) {
        printerror("kravik-render: %s\n%s", error.c_str(), renderusage);
        return renderusagestatus;
    }
    if (options.help) {
        writeoutput(renderhelp);
        return 0;
    }
    if (options.version) {
        writeoutput((std::string("kravik-render ") + kravikversion + "\n").c_str());
        return 0;
    }
    // Progress only for a person watching: never into a file or a pipe.
    const bool progress = !options.quiet && stderrterminal();
    renderfigures figures;
    const int status = renderrun(options, progress, figures);
    // Stopped by a signal while a file was written: the writer has removed
    // its temporary file; end as the signal would have.
    if (outputstop.load() != 0) endbysignal(outputstop.load());
    if (options.json && figures.songread) {
        writeoutput(renderjson(figures).c_str());
    }
    return status;
}
