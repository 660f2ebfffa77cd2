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

// One guard a result file being written.
struct Guard {
    bool used = false;
    HANDLE temporary = INVALID_HANDLE_VALUE;
    HANDLE inPlace = INVALID_HANDLE_VALUE;
};
constexpr int kGuards = 64;
Guard guards[kGuards];

int claimGuard() {
    for (int i = 0; i < kGuards; ++i) {
        if (!guards[i].used) {
            guards[i] = Guard{};
            guards[i].used = true;
            return i;
        }
    }
    return -1;
}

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
    for (const Guard& g : guards) {
        if (!g.used) continue;
        if (g.temporary != INVALID_HANDLE_VALUE) {
            // Already marked so when it was made: made sure of here.
            FILE_DISPOSITION_INFO disposition{TRUE};
            SetFileInformationByHandle(g.temporary, FileDispositionInfo, &disposition, sizeof disposition);
        }
        if (g.inPlace != INVALID_HANDLE_VALUE) {
            LARGE_INTEGER start{};
            SetFilePointerEx(g.inPlace, start, nullptr, FILE_BEGIN);
            SetEndOfFile(g.inPlace);
        }
    }
}

void handleInterrupts() {
    section();
    SetConsoleCtrlHandler(onControl, TRUE);
}

int guardTemporaryFile(std::intptr_t handle, const char*) {
    EnterCriticalSection(&section());
    const int i = claimGuard();
    if (i >= 0) guards[i].temporary = reinterpret_cast<HANDLE>(handle);
    LeaveCriticalSection(&section());
    return i;
}

int guardInPlace(std::intptr_t handle) {
    EnterCriticalSection(&section());
    const int i = claimGuard();
    if (i >= 0) guards[i].inPlace = reinterpret_cast<HANDLE>(handle);
    LeaveCriticalSection(&section());
    return i;
}

void releaseOutputFileGuard(int guard) {
    if (guard < 0 || guard >= kGuards) return;
    EnterCriticalSection(&section());
    guards[guard] = Guard{};
    LeaveCriticalSection(&section());
}

InterruptsHeld::InterruptsHeld() { EnterCriticalSection(&section()); }

InterruptsHeld::~InterruptsHeld() { LeaveCriticalSection(&section()); }
