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

InterruptEnding ending = InterruptEnding::AtOnce;
volatile LONG received = 0;
// Set by the handler: what a waiting thread waits on.
HANDLE wakeEvent = nullptr;

void cleanUpHeld() {
    for (InterruptGuard* g = guardsInForce(); g; g = g->next) {
        if (g->name && g->folder != -1) {
            // Already marked so when it was made: made sure of here.
            FILE_DISPOSITION_INFO disposition{TRUE};
            SetFileInformationByHandle(reinterpret_cast<HANDLE>(g->folder), FileDispositionInfo, &disposition,
                                       sizeof disposition);
        }
        if (g->inPlace != -1) {
            HANDLE h = reinterpret_cast<HANDLE>(g->inPlace);
            LARGE_INTEGER start{};
            SetFilePointerEx(h, start, nullptr, FILE_BEGIN);
            SetEndOfFile(h);
        }
    }
}

BOOL WINAPI onControl(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            // The first one, where the run says what it did before it ends.
            if (ending == InterruptEnding::AfterSummary &&
                InterlockedCompareExchange(&received, static_cast<LONG>(event) + 1, 0) == 0) {
                if (wakeEvent) SetEvent(wakeEvent);
                return TRUE;
            }
            break;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            break;
        default:
            return FALSE;
    }
    EnterCriticalSection(&section());
    cleanUpHeld();
    // The section stays taken: the run must not go on to move a file.
    // The default handler ends the process as the event always does.
    return FALSE;
}

}  // namespace

void cleanUpForInterrupt() {
    InterruptsHeld held;
    cleanUpHeld();
}

void handleInterrupts(InterruptEnding how) {
    section();
    ending = how;
    if (how == InterruptEnding::AfterSummary && !wakeEvent) wakeEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(onControl, TRUE);
}

std::intptr_t interruptWaitHandle() { return wakeEvent ? reinterpret_cast<std::intptr_t>(wakeEvent) : -1; }

int interruptReceived() { return static_cast<int>(received); }

void endAsInterrupted() {
    EnterCriticalSection(&section());
    cleanUpHeld();
    // What the console's own handler ends a process with on Ctrl-C.
    ExitProcess(static_cast<UINT>(0xC000013AL));
}

InterruptsHeld::InterruptsHeld() { EnterCriticalSection(&section()); }

InterruptsHeld::~InterruptsHeld() { LeaveCriticalSection(&section()); }
