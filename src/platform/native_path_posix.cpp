#include "platform/native_path.h"

// Names are bytes here, whatever their encoding.
std::filesystem::path nativePath(const std::string& utf8) { return std::filesystem::path(utf8); }

std::string utf8Path(const std::filesystem::path& path) { return path.native(); }
