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

HANDLE temporaryHandle = INVALID_HANDLE_VALUE;
HANDLE inPlaceHandle = INVALID_HANDLE_VALUE;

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
    if (temporaryHandle != INVALID_HANDLE_VALUE) {
        // Already marked so when it was made: made sure of here.
        FILE_DISPOSITION_INFO disposition{TRUE};
        SetFileInformationByHandle(temporaryHandle, FileDispositionInfo, &disposition, sizeof disposition);
    }
    if (inPlaceHandle != INVALID_HANDLE_VALUE) {
        LARGE_INTEGER start{};
        SetFilePointerEx(inPlaceHandle, start, nullptr, FILE_BEGIN);
        SetEndOfFile(inPlaceHandle);
    }
}

void handleInterrupts() {
    section();
    SetConsoleCtrlHandler(onControl, TRUE);
}

void guardTemporaryFile(std::intptr_t handle, const char*) {
    EnterCriticalSection(&section());
    temporaryHandle = reinterpret_cast<HANDLE>(handle);
    LeaveCriticalSection(&section());
}

void guardInPlace(std::intptr_t handle) {
    EnterCriticalSection(&section());
    inPlaceHandle = reinterpret_cast<HANDLE>(handle);
    LeaveCriticalSection(&section());
}

void releaseOutputFileGuard() {
    EnterCriticalSection(&section());
    temporaryHandle = INVALID_HANDLE_VALUE;
    inPlaceHandle = INVALID_HANDLE_VALUE;
    LeaveCriticalSection(&section());
}

InterruptsHeld::InterruptsHeld() { EnterCriticalSection(&section()); }

InterruptsHeld::~InterruptsHeld() { LeaveCriticalSection(&section()); }
