#include "platform/message_box.h"

#include <windows.h>

void showErrorMessage(const char* text) { MessageBoxA(GetFocus(), text, "Error", MB_OK); }
