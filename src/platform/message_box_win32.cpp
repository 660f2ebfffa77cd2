#include <windows.h>

#include <string>

#include "common/error_line.h"
#include "platform/message_box.h"
#include "platform/message_box_win32.h"
#include "platform/wide_path.h"

namespace {

bool queryWindowStation() {
    HWINSTA station = GetProcessWindowStation();
    USEROBJECTFLAGS flags{};
    if (!station || !GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof flags, nullptr)) return true;
    return (flags.dwFlags & WSF_VISIBLE) != 0;
}

int boxOwnedByFocus(const wchar_t* text) { return MessageBoxW(GetFocus(), text, L"Error", MB_OK); }

}  // namespace

bool (*windowStationIsVisible)() = queryWindowStation;
int (*showMessageBox)(const wchar_t* text) = boxOwnedByFocus;

void showErrorMessage(const char* text) {
    // A service (a build agent) has no desktop that anybody sees: a box
    // there would wait for ever for a click that never comes.
    if (!windowStationIsVisible()) {
        writeErrorLine(ansiText(text).c_str());
        return;
    }
    // A box that was shown returns the button that closed it; anything
    // else (0 where there is no desktop to show it on) means the message
    // was not seen, and it must not be lost.
    const int answer = showMessageBox(wideText(text).c_str());
    if (answer != IDOK && answer != IDCANCEL) writeErrorLine(ansiText(text).c_str());
}
