/*
 * Decodes arguments in place; the path returned points into the caller's own buffer.
 */
#include "app/command_line.h"

void decodeSpaces(char* text) {
    for (; *text; ++text) {
        if (*text == '*') *text = ' ';
    }
}

char* decodeSourcePath(char* argument) {
    char* path = *argument ? argument + 1 : argument;
    decodeSpaces(path);
    return path;
}
