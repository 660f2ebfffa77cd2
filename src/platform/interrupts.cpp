// The guards in force, the same on every platform: a list linked through
// the files' own records, changed only while interrupts are held, walked
// by the platform's handler (interrupts_posix.cpp, interrupts_win32.cpp).
#include "platform/interrupts.h"

namespace {

InterruptGuard* first = nullptr;

// Links `guard` in at the head of the list; interrupts are held.
void enlist(InterruptGuard& guard) {
    if (guard.linked) return;
    guard.previous = nullptr;
    guard.next = first;
    if (first) first->previous = &guard;
    first = &guard;
    guard.linked = true;
}

}  // namespace

InterruptGuard* guardsInForce() { return first; }

void guardTemporaryFile(InterruptGuard& guard, std::intptr_t folder, const char* name) {
    InterruptsHeld held;
    guard.folder = folder;
    guard.name = name;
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
    guard.inPlace = -1;
    guard.name = nullptr;
    guard.previous = nullptr;
    guard.next = nullptr;
    guard.linked = false;
}
