// The BMP reader and our bitmap conversion on any file, from memory and
// from a file (where large bits are read in bands).
#include "fuzz_common.h"

namespace {

void check(const DibImage& image) {
    const std::uint64_t expected = static_cast<std::uint64_t>(image.width) * static_cast<std::uint64_t>(image.height) * 3;
    if (image.width <= 0 || image.height <= 0 || image.pixels.size != expected) __builtin_trap();
    volatile std::uint8_t sink = image.pixels.data[0] ^ image.pixels.data[expected - 1];
    (void)sink;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    errorBoxesEnabled = false;
    if (announcesTooManyPixels(data, size)) return 0;
    ByteSource bytes;
    useMemory(bytes, data, size);
    DibImage image;
    if (decodeDib(bytes, image) == DibStatus::Ok) check(image);

    static const std::string path = scratchPath("in.bmp");
    if (!writeScratch(path, data, size)) return 0;
    DibImage fromFile;
    if (loadDibImage(path.c_str(), fromFile)) {
        check(fromFile);
        if (fromFile.pixels.size != image.pixels.size) __builtin_trap();
    }
    return 0;
}
