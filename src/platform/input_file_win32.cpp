/*
 * Refuses missing paths and folders by their attributes before opening, then checks the open file
 * itself.
 */
#include "platform/input_file.h"

#include <windows.h>

#include <sys/stat.h>
#include <sys/types.h>

#include "platform/wide_path.h"

std::FILE* openInputFile(const char* path, const char* mode) {
    const std::wstring wide = widePath(path);
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) return nullptr;
    std::FILE* file = _wfopen(wide.c_str(), wideText(mode).c_str());
    if (!file) return nullptr;
    struct _stat64 info;
    // Attributes alone do not rule out a device or pipe; the type of the opened descriptor does.
    if (_fstat64(_fileno(file), &info) != 0 || (info.st_mode & _S_IFREG) == 0) {
        std::fclose(file);
        return nullptr;
    }
    return file;
}
