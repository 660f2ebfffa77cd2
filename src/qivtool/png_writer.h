// PNG encoding through zlib, a band of rows at a time: what it holds is a
// row, the row above it and zlib's window, whatever the picture's size.
// Each row is filtered by Up (the cheapest filter that still gains on
// smooth pictures) and deflated at zlib's fastest level, or stored where
// the picture does not compress (noise: deflating it costs several times
// storing it, for a few per cent): told from its first rows' spread of
// bytes, else from what its first 64 KiB deflated to. The compressed bytes
// go to the sink in IDAT chunks of at most 256 KiB.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Takes the PNG's bytes in order; false stops the encoding (the sink says
// why in its own terms).
using PngSink = bool (*)(void* context, const char* bytes, std::size_t size);

struct PngZlib;  // zlib's stream, ended with the record
struct PngZlibEnd {
    void operator()(PngZlib* z) const;
};

struct PngStream {
    std::unique_ptr<PngZlib, PngZlibEnd> zlib;
    std::uint32_t width = 0, height = 0, rowsDone = 0;
    int channels = 4;                      // 4: red, green, blue, alpha; 3: no alpha
    std::vector<std::uint8_t> above, row;  // the last row as given; this one, filtered
    std::vector<char> chunk;               // an IDAT chunk being filled: length, type, data
    PngSink sink = nullptr;
    void* context = nullptr;
    bool sinkFailed = false;  // a false from the sink, not the encoder
    bool judged = false;      // whether it was told yet if the picture compresses
};

// Starts a PNG of `width` x `height` pixels (each 1 to 2^31 - 1) of
// `channels` bytes each (3 or 4), writing its signature and header.
bool beginPng(PngStream& png, std::uint32_t width, std::uint32_t height, int channels, PngSink sink, void* context);
// The next `count` rows, top first, packed (width x channels bytes each).
bool addPngRows(PngStream& png, const std::uint8_t* rows, std::uint32_t count);
// Ends the picture once every row is in: the last chunk and IEND.
bool endPng(PngStream& png);

// A whole picture of `channels` bytes a pixel (red, green, blue, and
// alpha where there are 4), the top row first, as a PNG file's bytes.
bool encodePng(const std::uint8_t* pixels, int width, int height, int channels, std::string& png);
