/* A stand-in for the file dialog that behaves like one towards the keyboard:
   it shows a window titled "kravik test dialog", takes the input focus, and
   ends as soon as a key goes down in it, as a dialog's default button does:
   Enter (either) prints the contents of ANSWER-FILE and exits 0 (1 when
   the file is missing), Escape exits 1. Any key still held at that moment
   stays held for whoever gets the focus next.
   Usage: dialogwindow ANSWER-FILE */
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <stdio.h>

static int answer(const char* file) {
    FILE* in = fopen(file, "rb");
    if (!in) return 1;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, in)) > 0) fwrite(buffer, 1, n, stdout);
    fclose(in);
    fflush(stdout);
    return 0;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: dialogwindow ANSWER-FILE\n");
        return 2;
    }
    Display* display = XOpenDisplay(NULL);
    if (!display) {
        fprintf(stderr, "dialogwindow: cannot open the display\n");
        return 2;
    }
    const int screen = DefaultScreen(display);
    Window window = XCreateSimpleWindow(display, RootWindow(display, screen), 10, 10, 320, 120, 1,
                                        BlackPixel(display, screen), WhitePixel(display, screen));
    XStoreName(display, window, "kravik test dialog");
    XSelectInput(display, window, KeyPressMask | StructureNotifyMask | FocusChangeMask);
    XMapRaised(display, window);
    for (;;) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == MapNotify) {
            XSetInputFocus(display, window, RevertToPointerRoot, CurrentTime);
        } else if (event.type == KeyPress) {
            const KeySym key = XLookupKeysym(&event.xkey, 0);
            if (key == XK_Return || key == XK_KP_Enter) return answer(argv[1]);
            if (key == XK_Escape) return 1;
        }
    }
}
