// BMP files and bare device-independent bitmaps with a 12- or 40-byte
// header (and, where asked for, a 52-, 56-, 108- or 124-byte one), of any depth and
// compression the bitmap conversion handles.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/pixel_limit.h"
#include "common/source_image.h"
#include "readers/dib_render.h"

struct DibImage {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t format = 3;  // bytes a pixel: 3, or 4 with the alpha of a 56-, 108- or 124-byte header's mask
    RowSource rows;  // width x format bytes a row: red, green, blue (, alpha); bottom row first
    FileIdentity file;  // the file it was read from
};

// The DIB headers read: those of the eight-argument tool (12 and 40 bytes),
// or those and the 52-, 56-, 108- and 124-byte ones (bit-field masks from the header,
// its alpha mask the picture's alpha; colour spaces and profiles ignored).
enum class DibHeaders { Plain, All };

// Reads the bitmap at `path`. On failure returns false; `why`, where given,
// gets the reason in words, with what the reader knows beyond its message
// for the user, which `message` gets (dibFailureMessage), to be shown where
// the front-end shows such messages.
bool loadDibImage(const char* path, DibImage& image, std::string* why = nullptr, std::string* message = nullptr,
                  DibHeaders headers = DibHeaders::Plain, const PixelLimit& limit = {});

// A decoded bitmap as a picture: its rows taken over, red first.
void takeDibImage(DibImage& dib, SourceImage& image);

// Decodes the bitmap that `file` holds. The image's rows may take the file
// over, to read them when they are wanted. `why` as for loadDibImage.
DibStatus decodeDib(std::unique_ptr<ByteSource>& file, DibImage& image, std::string* why = nullptr,
                    DibHeaders headers = DibHeaders::Plain, const PixelLimit& limit = {});

// The message shown for a failure; `path` fills the open failure's text.
std::string dibFailureMessage(DibStatus status, const char* path);

// The file header, the largest DIB header, the bit-field masks and the
// largest colour table (65535 entries) fit in this many leading bytes.
constexpr std::size_t kDibHeadBytes = 14 + 124 + 12 + 4 * 65535;
// What is read first: enough for the headers and a table of 256 entries.
constexpr std::size_t kDibShortHeadBytes = 4096;

// Parses the headers of the bitmap whose first `size` bytes are `file`
// (all of it, or at least its first kDibHeadBytes) into `source`;
// `fileSize` is the size of the whole file.
DibStatus describeDib(const std::uint8_t* file, std::size_t size, std::uint64_t fileSize, DibSource& source,
                      DibHeaders headers = DibHeaders::Plain);
