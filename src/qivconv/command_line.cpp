/*
 * Both functions edit the caller's text, and the returned path points into it.
 */
#include "qivconv/command_line.h"

#include "platform/console.h"

void decodeSpaces(char* text) {
    for (; *text; ++text) {
        if (*text == '*') *text = ' ';
    }
}

char* decodeSourcePath(char* argument) {
    char* path = argument + leadingCharacterBytes(argument);
    decodeSpaces(path);
    return path;
}
