// A whole run of the tool on a fuzzed picture and mask. The input's first
// byte picks the types, the next two where the picture ends and the mask
// begins.
#include <cstring>

#include "qivconv/run.h"
#include "fuzz_common.h"

namespace {

// Whether a BMP announces more pixels than a run should write: the result
// goes to the disk, and a run-length picture of a few bytes can announce
// gigabytes of them (the readers' own memory is fuzzed by the other targets).
bool announcesTooManyPixels(const std::uint8_t* data, std::size_t size) {
    constexpr std::uint64_t kMostPixels = 1u << 22;
    DibSource source;
    if (describeDib(data, size, size, source, DibHeaders::All) != DibStatus::Ok) return false;
    return source.width > 0 && static_cast<std::uint64_t>(source.width) * dibRows(source.height) > kMostPixels;
}

void quiet(std::FILE*) {}
void noBeep(int, int) {}
void noBox(const char*) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    static const char* kTypes[] = {"TGA", "BMP", "<NOONE>", "TGA"};
    const char* pictureType = kTypes[data[0] & 1];
    const char* maskType = kTypes[(data[0] >> 1) & 3];
    std::size_t split = static_cast<std::size_t>(data[1] | (data[2] << 8));
    const char* compress = (data[0] & 8) ? "1" : "0";
    data += 3;
    size -= 3;
    if (split > size) split = size;
    if (announcesTooManyPixels(data, split) || announcesTooManyPixels(data + split, size - split)) return 0;

    static const std::string picture = scratchPath("picture");
    static const std::string mask = scratchPath("mask");
    static const std::string result = scratchPath("result.qiv");
    if (!writeScratch(picture, data, split) || !writeScratch(mask, data + split, size - split)) return 0;

    std::string args[] = {"qivconv", "0", compress, result, pictureType, "#" + picture,
                          maskType, "#" + mask, "0"};
    char* argv[10];
    for (int i = 0; i < 9; ++i) argv[i] = args[i].data();
    argv[9] = nullptr;

    static std::FILE* report = std::fopen("/dev/null", "w");
    RunHooks hooks;
    hooks.report = report;
    hooks.clearConsole = quiet;
    hooks.beep = noBeep;
    hooks.pause = quiet;
    hooks.showError = noBox;
    if (runConverter(9, argv, hooks) != 1) __builtin_trap();
    std::remove(result.c_str());
    return 0;
}
