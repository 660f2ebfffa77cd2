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
    // A box that cannot be shown (no desktop to show it on) returns 0: the
    // message must not be lost.
    if (showMessageBox(wideText(text).c_str()) == 0) writeErrorLine(ansiText(text).c_str());
}
