#include "platform/native_path.h"

#include "platform/wide_path.h"

std::filesystem::path nativePath(const std::string& utf8) { return std::filesystem::path(wideText(utf8.c_str())); }

std::string utf8Path(const std::filesystem::path& path) { return utf8Text(path.native().c_str()); }
