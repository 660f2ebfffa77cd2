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

// The guards in force, under the section.
InterruptGuard* first = nullptr;

InterruptEnding ending = InterruptEnding::AtOnce;
volatile LONG received = 0;

// Links `guard` in at the head of the list; the section is held.
void enlist(InterruptGuard& guard) {
    if (guard.linked) return;
    guard.previous = nullptr;
    guard.next = first;
    if (first) first->previous = &guard;
    first = &guard;
    guard.linked = true;
}

void cleanUpHeld() {
    for (InterruptGuard* g = first; g; g = g->next) {
        if (g->temporary != -1) {
            // Already marked so when it was made: made sure of here.
            FILE_DISPOSITION_INFO disposition{TRUE};
            SetFileInformationByHandle(reinterpret_cast<HANDLE>(g->temporary), FileDispositionInfo, &disposition,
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
                InterlockedCompareExchange(&received, static_cast<LONG>(event) + 1, 0) == 0)
                return TRUE;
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
    EnterCriticalSection(&section());
    cleanUpHeld();
    LeaveCriticalSection(&section());
}

void handleInterrupts(InterruptEnding how) {
    section();
    ending = how;
    SetConsoleCtrlHandler(onControl, TRUE);
}

int interruptReceived() { return static_cast<int>(received); }

void endAsInterrupted() {
    EnterCriticalSection(&section());
    cleanUpHeld();
    // What the console's own handler ends a process with on Ctrl-C.
    ExitProcess(static_cast<UINT>(0xC000013AL));
}

void guardTemporaryFile(InterruptGuard& guard, std::intptr_t handle, const char*) {
    InterruptsHeld held;
    guard.temporary = handle;
    enlist(guard);
}

void guardInPlace(InterruptGuard& guard, std::intptr_t handle) {
    InterruptsHeld held;
    guard.inPlace = handle;
    enlist(guard);
}

void releaseGuard(InterruptGuard& guard) {
    InterruptsHeld held;
    if (guard.linked) {
        if (guard.previous) {
            guard.previous->next = guard.next;
        } else {
            first = guard.next;
        }
        if (guard.next) guard.next->previous = guard.previous;
    }
    guard.folder = -1;
    guard.temporary = -1;
    guard.inPlace = -1;
    guard.name = nullptr;
    guard.previous = nullptr;
    guard.next = nullptr;
    guard.linked = false;
}

InterruptsHeld::InterruptsHeld() { EnterCriticalSection(&section()); }

InterruptsHeld::~InterruptsHeld() { LeaveCriticalSection(&section()); }
