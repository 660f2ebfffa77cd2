// For the platforms' interrupt handlers: the first guard in force (each
// links to the next). Read only while interrupts are held, or from a
// handler that holds the list.
#pragma once

#include "platform/interrupts.h"

InterruptGuard* guardsInForce();
