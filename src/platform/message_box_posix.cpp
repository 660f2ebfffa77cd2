/*
 * Writes the message to standard error; no box is tried here.
 */
#include "common/error_line.h"
#include "platform/message_box.h"

void showErrorMessage(const char* text) { writeErrorLine(text); }
