#include "platform/interrupts.h"

#include <windows.h>

namespace {

// The console's control handler runs on a thread of its own: the section
// keeps it from cleaning up while a file is being created or moved.
struct Section {
    CRITICAL_SECTION lock;
    Section() { InitializeCriticalSection(&lock); }
};

// Made on first use: the tests write files without the handler.
CRITICAL_SECTION& section() {
    static Section instance;
    return instance.lock;
}

HANDLE outputHandle = INVALID_HANDLE_VALUE;
bool outputIsTemporary = false;

BOOL WINAPI onControl(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            break;
        default:
            return FALSE;
    }
    EnterCriticalSection(&section());
    cleanUpForInterrupt();
    // The section stays taken: the run must not go on to move the file.
    // The default handler ends the process as the event always does.
    return FALSE;
}

}  // namespace

void cleanUpForInterrupt() {
    if (outputHandle == INVALID_HANDLE_VALUE) return;
    if (outputIsTemporary) {
        FILE_DISPOSITION_INFO disposition{TRUE};
        SetFileInformationByHandle(outputHandle, FileDispositionInfo, &disposition, sizeof disposition);
    } else {
        LARGE_INTEGER start{};
        SetFilePointerEx(outputHandle, start, nullptr, FILE_BEGIN);
        SetEndOfFile(outputHandle);
    }
}

void handleInterrupts() {
    section();
    SetConsoleCtrlHandler(onControl, TRUE);
}

void guardOutputFile(std::intptr_t handle, const char* tempPath) {
    EnterCriticalSection(&section());
    outputHandle = reinterpret_cast<HANDLE>(handle);
    outputIsTemporary = tempPath != nullptr;
    LeaveCriticalSection(&section());
}

void releaseOutputFileGuard() {
    EnterCriticalSection(&section());
    outputHandle = INVALID_HANDLE_VALUE;
    outputIsTemporary = false;
    LeaveCriticalSection(&section());
}

InterruptsHeld::InterruptsHeld() { EnterCriticalSection(&section()); }

InterruptsHeld::~InterruptsHeld() { LeaveCriticalSection(&section()); }
