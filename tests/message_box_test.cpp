// Windows: where nobody can see a message box (a service's window
// station) or it cannot be shown, a message for the user goes to standard
// error instead.
#ifdef _WIN32

#include "platform/message_box.h"

#include <gtest/gtest.h>
#include <windows.h>

#include "platform/message_box_win32.h"
#include "readers/bmp_reader.h"

namespace {

bool invisible() { return false; }
bool visible() { return true; }
int boxFails(const wchar_t*) { return 0; }
int boxOddAnswer(const wchar_t*) { return -1; }
int boxShown(const wchar_t*) { return IDOK; }

// Where nobody can see a box, or the box cannot be shown, the message goes
// to standard error; a box that was shown is not repeated there.
TEST(ErrorMessage, WithoutABoxGoesToStandardError) {
    const struct {
        const char* name;
        bool (*station)();
        int (*box)(const wchar_t*);
        bool onStandardError;
    } cases[] = {
        {"no visible window station", invisible, boxShown, true},
        {"a box that cannot be shown", visible, boxFails, true},
        {"a box that answers with no button", visible, boxOddAnswer, true},
        {"a box shown", visible, boxShown, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool (*const realStation)() = windowStationIsVisible;
        int (*const realBox)(const wchar_t*) = showMessageBox;
        windowStationIsVisible = c.station;
        showMessageBox = c.box;
        testing::internal::CaptureStderr();
        showErrorMessage(dibFailureMessage(DibStatus::OpenFailed, "Z:\\no\\such\\folder\\caf\xc3\xa9.bmp").c_str());
        const std::string err = testing::internal::GetCapturedStderr();
        windowStationIsVisible = realStation;
        showMessageBox = realBox;
        // The path in the console's code page, as the report shows it.
        const std::string shown = GetACP() == 1252 ? "caf\xe9.bmp." : "";
        EXPECT_EQ(err.find("Error: Failed to open DIB file Z:\\no\\such\\folder\\" + shown) != std::string::npos,
                  c.onStandardError)
            << err;
    }
}

}  // namespace

#endif
