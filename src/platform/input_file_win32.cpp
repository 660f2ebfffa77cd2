#include "platform/input_file.h"

#include <windows.h>

#include <sys/stat.h>
#include <sys/types.h>

std::FILE* openInputFile(const char* path, const char* mode) {
    const DWORD attributes = GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) return nullptr;
    std::FILE* file = std::fopen(path, mode);
    if (!file) return nullptr;
    struct _stat64 info;
    if (_fstat64(_fileno(file), &info) != 0 || (info.st_mode & _S_IFREG) == 0) {
        std::fclose(file);
        return nullptr;
    }
    return file;
}

bool openFileSize(std::FILE* file, std::uint64_t& size) {
    struct _stat64 info;
    if (_fstat64(_fileno(file), &info) != 0 || (info.st_mode & _S_IFREG) == 0 || info.st_size < 0)
        return false;
    size = static_cast<std::uint64_t>(info.st_size);
    return true;
}
