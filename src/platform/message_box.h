// Showing a failure to the user: a message box where the platform has
// them and someone can see it, one line on standard error elsewhere.
#pragma once

void showErrorMessage(const char* text);
