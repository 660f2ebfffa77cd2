// Writing the QIV file from a loaded picture and an optional mask.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/source_image.h"
#include "convert/content_digest.h"
#include "platform/output_file.h"

enum class QivWrite { Written, CannotCreate, CannotWrite };

// Which row a result holds first. Upright: the picture's top row, whichever
// way its file stores them. AsStoredTga: the eight-argument tool's rows,
// the picture's top row first except for a TGA stored top row first, whose
// rows keep the stored order (its result is upside down). Either way a
// mask's rows are matched to the picture's by each file's own order.
enum class ResultRows { Upright, AsStoredTga };

// Which colour bytes a result holds first. AsRead: as the picture's reader
// delivers them (blue first, but red first from a BMP); else blue or red
// first whatever the picture.
enum class ChannelOrder { AsRead, Bgra, Rgba };

// Writes `picture` (and `mask`, which may be null and otherwise has the
// picture's size) to `path`, and commits it. On failure `why`, where
// given, says why in words.
QivWrite writeQiv(const SourceImage& picture, const SourceImage* mask, const char* path, std::string* why = nullptr,
                  ResultRows order = ResultRows::AsStoredTga);

// Creates the result file for `picture` at `path`, never over the picture
// or the mask (or the report's streams): Written means it is open.
QivWrite createQivFile(const SourceImage& picture, const SourceImage* mask, const char* path, OutputFile& file,
                       std::string* why = nullptr);

// CRC-32 of a result's first row and of its last, as written: what tells
// later that the rows of a file of that result run the other way.
struct QivRowChecks {
    bool known = false;
    std::uint32_t first = 0, last = 0;
    // The whole result's digest, where its bytes went out in their order
    // (else unknown: the caller reads the file for it).
    ContentDigest digest;
};

// Writes all of it into `file`, but leaves the commit to the caller (who
// may commit many files at once, see OutputGroup): Written means it is
// ready, with its rows' checks in `checks` where given.
QivWrite writeQivUncommitted(const SourceImage& picture, const SourceImage* mask, const char* path, OutputFile& file,
                             ResultRows order, std::string* why = nullptr, ChannelOrder channels = ChannelOrder::AsRead,
                             QivRowChecks* checks = nullptr);

// Takes the next `size` bytes of a result written as a stream; false to
// stop the writing.
using QivBytesSink = bool (*)(void* context, const std::uint8_t* bytes, std::size_t size);
// Writes the result from its first byte to its last into `stream` (a
// buffer in memory, a caller's callback): nothing is committed anywhere.
// (Where the stream refused bytes, its owner knows why better than `why`.)
QivWrite writeQivToStream(const SourceImage& picture, const SourceImage* mask, QivBytesSink stream, void* context,
                          ResultRows order, std::string* why = nullptr, ChannelOrder channels = ChannelOrder::AsRead);
// Whether a result of `picture` written with `channels` holds red first.
bool resultRedFirst(const SourceImage& picture, ChannelOrder channels);
