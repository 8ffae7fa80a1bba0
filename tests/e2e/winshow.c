/* Minimises or restores the player's window from another Windows process,
 * as the taskbar would: the smoke run has no window manager that could.
 *
 *   winshow.exe minimize|restore
 *
 * Exits 0 when the window of class "test2" was found and is then minimised
 * (or not), 1 otherwise. */
#include <windows.h>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const int minimize = lstrcmpA(argv[1], "minimize") == 0;
    HWND window = FindWindowA("test2", NULL);
    if (!window) return 1;
    ShowWindow(window, minimize ? SW_MINIMIZE : SW_RESTORE);
    for (int i = 0; i < 50; ++i) {
        if ((IsIconic(window) != 0) == minimize) return 0;
        Sleep(100);
    }
    return 1;
}
