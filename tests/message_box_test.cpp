// Windows: where nobody can see a message box (a service's window
// station), the reader's failures go to standard error instead.
#ifdef _WIN32

#include "platform/message_box.h"

#include <gtest/gtest.h>
#include <windows.h>

#include "platform/message_box_win32.h"
#include "readers/bmp_reader.h"

namespace {

bool invisible() { return false; }

TEST(ErrorMessage, WithoutAVisibleWindowStationGoesToStandardError) {
    bool (*const real)() = windowStationIsVisible;
    windowStationIsVisible = invisible;
    testing::internal::CaptureStderr();
    DibImage image;
    EXPECT_FALSE(loadDibImage("Z:\\no\\such\\folder\\caf\xc3\xa9.bmp", image));
    const std::string err = testing::internal::GetCapturedStderr();
    windowStationIsVisible = real;
    // The path in the console's code page, as the report shows it.
    const std::string shown = GetACP() == 1252 ? "caf\xe9.bmp." : "";
    EXPECT_NE(err.find("Error: Failed to open DIB file Z:\\no\\such\\folder\\" + shown), std::string::npos) << err;
}

}  // namespace

#endif
