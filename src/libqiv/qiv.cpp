// The C face of the converter: the same readers and writer as qivtool,
// behind handles and error values.
#define QIV_BUILDING
#include "libqiv/qiv.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "common/pixel_limit.h"
#include "common/source_image.h"
#include "convert/picture_file.h"
#include "convert/picture_kinds.h"
#include "convert/qiv_format.h"
#include "convert/qiv_writer.h"
#include "convert/run_record.h"
#include "platform/byte_source.h"
#include "platform/output_file.h"

namespace {

// Wraps the converter's C++ readers and writer in C functions that report through a status and an
// optional error value. A qiv_file gives rows of a finished QIV and a qiv_picture gives rows of a
// source picture; both are made by an open call, and released by their close call. The three
// convert functions share one path: load checks the options and reads picture and mask, a writer
// sends the result to a file, a callback or memory, and tell describes it once that has succeeded.
// A failing call returns its status even where the caller passed no error.
static_assert(QIV_DEFAULT_MAX_PIXELS == kDefaultMaxPixels, "the C face says the tools' default limit");

// Fills in `error` when there is one and hands `status` back, so that a caller can fail and return
// in one statement. A reason longer than the fixed array is cut and always ends in a zero byte.
qiv_status fail(qiv_error* error, qiv_status status, const std::string& reason) {
    if (!error) return status;
    error->status = status;
    std::size_t n = std::min(reason.size(), static_cast<std::size_t>(QIV_REASON_SIZE - 1));
    // Cut on a whole character.
    if (n < reason.size())
        while (n > 0 && (static_cast<unsigned char>(reason[n]) & 0xC0) == 0x80) --n;
    std::memcpy(error->reason, reason.data(), n);
    error->reason[n] = '\0';
    return status;
}

void succeed(qiv_error* error) {
    if (!error) return;
    error->status = QIV_OK;
    error->reason[0] = '\0';
}

// The status a reader's reason stands for.
qiv_status readingStatus(const std::string& why) {
    // The status is told from the wording alone, so rewording a reader's reason can change what a
    // C caller gets. The two reading reasons count only at the very start of the text, so this
    // must be given the bare reason, before a path or other words are put in front of it.
    if (why.find("out of memory") != std::string::npos) return QIV_ERROR_MEMORY;
    if (why.rfind("cannot be read", 0) == 0 || why.rfind("cannot be opened", 0) == 0) return QIV_ERROR_READ;
    return QIV_ERROR_FORMAT;
}

PixelLimit limitOf(std::uint64_t maxPixels) {
    // 0 from the caller picks the default limit, and UINT64_MAX is passed on as 0; any other
    // number is passed as it is.
    return resultLimit(maxPixels == 0 ? kDefaultMaxPixels : maxPixels == UINT64_MAX ? 0 : maxPixels, "max_pixels");
}

// Four-byte pixels of one delivered row of `image`, alpha 255 where it has none.
void fourBytes(const SourceImage& image, const std::uint8_t* row, std::uint8_t* out, qiv_order order) {
    // `image.format` serves as the bytes of a pixel here: below 3 there are no colours to swap.
    // From 3 up the row is swapped only where its order differs from the one asked for: a
    // blue-first row asked for as RGBA is swapped, a red-first one is left alone.
    const std::size_t width = static_cast<std::size_t>(image.width);
    interleavePixels(out, row, image.format, nullptr, 0, 0, width);
    const bool redFirst = image.format >= 3 && image.redFirst;
    // (Grey is the same either way.)
    if (image.format >= 3 && redFirst != (order == QIV_ORDER_RGBA)) swapFirstAndThird(out, width);
}

}  // namespace

// An open QIV. The order stays BGRA and unknown unless qiv_open finds the file in a record; the
// header has passed its checks by the time a caller holds the handle.
struct qiv_file {
    ByteSource source;
    QivHeader header;
    bool orderKnown = false;
    qiv_order order = QIV_ORDER_BGRA;
};

// An open source picture. `band` is allocated only where the image does not hold its pixels
// already, and is used again for each row, so one handle must not be read from two threads at
// once.
struct qiv_picture {
    SourceImage image;
    KindDecision kind;
    PixelBuffer band;  // one delivered row
};

extern "C" {

const char* qiv_version(void) { return "1.0.0"; }

// The header's checks, one place for every reader: false with the reason.
static bool headerHolds(const std::uint8_t* bytes, std::size_t size, QivHeader& h, std::string& why) {
    // The size is checked first, so that fewer bytes than a header are never decoded. `h` is
    // written only once the magic holds, and `why` only on failure.
    if (size < kQivHeaderSize || !decodeQivHeader(bytes).magic) {
        why = "not a QIV file";
        return false;
    }
    h = decodeQivHeader(bytes);
    if (h.width <= 0 || h.height <= 0) {
        why = "a QIV of " + std::to_string(h.width) + " x " + std::to_string(h.height) + " pixels has no picture";
        return false;
    }
    return true;
}

// Judges the header alone: unlike the open calls it does not ask whether the pixels follow. The
// order is reported as BGRA but not known, since no record is looked up for bare bytes.
qiv_status qiv_parse_header(const void* bytes, size_t size, qiv_header* header, qiv_error* error) {
    if (!bytes || !header) return fail(error, QIV_ERROR_ARGUMENT, "no bytes or no header");
    QivHeader h;
    std::string why;
    if (!headerHolds(static_cast<const std::uint8_t*>(bytes), size, h, why)) return fail(error, QIV_ERROR_FORMAT, why);
    header->width = h.width;
    header->height = h.height;
    header->pixel_bytes = h.pixels() * 4;
    header->order = QIV_ORDER_BGRA;
    header->order_known = 0;
    succeed(error);
    return QIV_OK;
}

// Takes over `file`: it is returned when the checks pass and deleted when they do not, so a caller
// must not touch it after a null result.
static qiv_file* openChecked(qiv_file* file, qiv_error* error, const char* name) {
    std::uint8_t bytes[kQivHeaderSize] = {};
    std::string why;
    const bool read = file->source.size >= kQivHeaderSize && readBytes(file->source, 0, kQivHeaderSize, bytes);
    // A header that could not be read is passed on with size 0, and so fails as not being a QIV
    // file.
    if (!headerHolds(bytes, read ? kQivHeaderSize : 0, file->header, why)) {
        fail(error, QIV_ERROR_FORMAT, std::string(name) + ": " + why);
        delete file;
        return nullptr;
    }
    const QivHeader& h = file->header;
    // The source must hold the header and four bytes a pixel: 2 x 3 pixels need 24 bytes after the
    // header. A longer file is accepted, and the bytes beyond its pixels are not used.
    if (file->source.size < kQivHeaderSize + h.pixels() * 4) {
        fail(error, QIV_ERROR_FORMAT, std::string(name) + ": shorter than its pixels");
        delete file;
        return nullptr;
    }
    succeed(error);
    return file;
}

qiv_file* qiv_open(const char* path, qiv_error* error) {
    if (!path) return fail(error, QIV_ERROR_ARGUMENT, "no path"), nullptr;
    qiv_file* file = new (std::nothrow) qiv_file;
    if (!file) return fail(error, QIV_ERROR_MEMORY, "out of memory"), nullptr;
    std::string why;
    if (!openByteSource(file->source, path, &why)) {
        fail(error, QIV_ERROR_READ, std::string(path) + ": cannot be read: " + why);
        delete file;
        return nullptr;
    }
    RecordEntry recorded;
    // The order comes from the record of the run that made the file. Without an entry the handle
    // keeps BGRA with orderKnown false, which lets a caller tell a recorded order from an assumed
    // one.
    if (findRecordedResult(path, recorded)) {
        file->orderKnown = true;
        file->order = resultOrder(recorded) == "rgba" ? QIV_ORDER_RGBA : QIV_ORDER_BGRA;
    }
    return openChecked(file, error, path);
}

qiv_file* qiv_open_memory(const void* data, size_t size, qiv_error* error) {
    if (!data && size != 0) return fail(error, QIV_ERROR_ARGUMENT, "no bytes"), nullptr;
    qiv_file* file = new (std::nothrow) qiv_file;
    if (!file) return fail(error, QIV_ERROR_MEMORY, "out of memory"), nullptr;
    // The bytes are not copied here: the handle keeps the caller's pointer, so they must stay in
    // place and unchanged until qiv_close.
    file->source.memory = static_cast<const std::uint8_t*>(data);
    file->source.size = size;
    file->source.lasting = true;
    return openChecked(file, error, "the bytes");
}

void qiv_get_header(const qiv_file* file, qiv_header* header) {
    if (!file || !header) return;
    header->width = file->header.width;
    header->height = file->header.height;
    header->pixel_bytes = file->header.pixels() * 4;
    header->order = file->order;
    header->order_known = file->orderKnown ? 1 : 0;
}

qiv_status qiv_read_rows(qiv_file* file, uint32_t first, uint32_t count, qiv_order order, void* out,
                         qiv_error* error) {
    if (!file || (!out && count != 0)) return fail(error, QIV_ERROR_ARGUMENT, "no file or no room for the rows");
    const std::uint64_t height = static_cast<std::uint64_t>(file->header.height);
    // Added in 64 bits, since 4294967295 + 1 would wrap to 0 in 32 and pass. A count of 0 is
    // allowed up to and including first == height, and then `out` may be null.
    if (std::uint64_t(first) + count > height)
        return fail(error, QIV_ERROR_ARGUMENT,
                    "rows " + std::to_string(first) + " to " + std::to_string(std::uint64_t(first) + count) +
                        " of a picture of " + std::to_string(height));
    const std::uint64_t rowBytes = static_cast<std::uint64_t>(file->header.width) * 4;
    auto* bytes = static_cast<std::uint8_t*>(out);
    if (count != 0 &&
        !readBytes(file->source, kQivHeaderSize + first * rowBytes, static_cast<std::size_t>(count * rowBytes), bytes))
        return fail(error, QIV_ERROR_READ, "cannot be read to its end");
    // Swapped in place in the caller's buffer, and only where the order asked for is not the
    // file's own.
    if (order != file->order) swapFirstAndThird(bytes, static_cast<std::size_t>(count * rowBytes / 4));
    succeed(error);
    return QIV_OK;
}

void qiv_close(qiv_file* file) { delete file; }

qiv_picture* qiv_picture_open(const char* path, uint64_t max_pixels, qiv_error* error) {
    if (!path) return fail(error, QIV_ERROR_ARGUMENT, "no path"), nullptr;
    qiv_picture* picture = new (std::nothrow) qiv_picture;
    if (!picture) return fail(error, QIV_ERROR_MEMORY, "out of memory"), nullptr;
    std::string why;
    if (!loadAnyPicture(path, nullptr, picture->image, picture->kind, &why, limitOf(max_pixels))) {
        fail(error, readingStatus(why), why);
        delete picture;
        return nullptr;
    }
    // An image without its pixels in memory is read a row at a time, which needs room for one row
    // as the reader delivers it: width times the source's bytes a pixel, not the four bytes of the
    // output.
    const SourceImage& image = picture->image;
    if (image.width > 0 && !hasPixels(image.rows.pixels)) {
        picture->band = allocatePixels(static_cast<std::uint64_t>(image.width) * static_cast<std::uint64_t>(image.format));
        if (!hasPixels(picture->band)) {
            fail(error, QIV_ERROR_MEMORY, "out of memory for a row of " + std::to_string(image.width) + " pixels");
            delete picture;
            return nullptr;
        }
    }
    succeed(error);
    return picture;
}

void qiv_picture_get_info(const qiv_picture* picture, qiv_picture_info* info) {
    if (!picture || !info) return;
    info->width = picture->image.width;
    info->height = picture->image.height;
    info->kind = pictureKindName(picture->kind.kind);
    // Points into the handle's own string, so the note is valid only until qiv_picture_close; a
    // caller who needs it longer copies it.
    info->note = picture->kind.note.c_str();
}

qiv_status qiv_picture_read_rows(qiv_picture* picture, uint32_t first, uint32_t count, qiv_order order, void* out,
                                 qiv_error* error) {
    if (!picture || (!out && count != 0)) return fail(error, QIV_ERROR_ARGUMENT, "no picture or no room for the rows");
    const SourceImage& image = picture->image;
    const std::uint64_t height = image.height > 0 ? static_cast<std::uint64_t>(image.height) : 0;
    if (std::uint64_t(first) + count > height)
        return fail(error, QIV_ERROR_ARGUMENT,
                    "rows " + std::to_string(first) + " to " + std::to_string(std::uint64_t(first) + count) +
                        " of a picture of " + std::to_string(height));
    const std::size_t rowBytes = static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.format);
    auto* bytes = static_cast<std::uint8_t*>(out);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint64_t top = first + i;  // from the top
        // Callers count rows from the top, while a source may deliver its bottom row first: of 10
        // such rows, row 0 from the top is delivered row 9.
        const std::uint64_t delivered = image.topRowFirst ? top : height - 1 - top;
        const std::uint8_t* row = fetchRows(image.rows, delivered, 1, rowBytes, picture->band.data.get());
        if (!row) {
            const std::string why = image.rows.failure && !image.rows.failure->empty()
                                        ? *image.rows.failure
                                        : std::string("the file changed since it was opened");
            // The rows before this one are already in `out` by now; after a failure its contents
            // are not a whole answer.
            return fail(error, QIV_ERROR_FORMAT, why);
        }
        fourBytes(image, row, bytes + static_cast<std::size_t>(i) * static_cast<std::size_t>(image.width) * 4, order);
    }
    succeed(error);
    return QIV_OK;
}

void qiv_picture_close(qiv_picture* picture) { delete picture; }

// -1 keeps the order the picture was read in, 0 takes the default pixel limit, and no type leaves
// the kind for the reader to find. load uses the same values when it gets no options.
void qiv_convert_options_init(qiv_convert_options* options) {
    if (!options) return;
    options->order = -1;
    options->max_pixels = 0;
    options->type = nullptr;
}

}  // extern "C"

namespace {

// The picture and mask loaded as qivtool convert loads them.
struct Loaded {
    SourceImage picture, mask;
    KindDecision kind;
    bool hasMask = false;
    ChannelOrder channels = ChannelOrder::AsRead;
};

// What the conversion of `loaded` made, for its caller.
void tell(const Loaded& loaded, qiv_converted* converted) {
    // Called only after the result is complete, so a failed conversion leaves `converted` as it
    // was.
    if (!converted) return;
    const SourceImage& p = loaded.picture;
    converted->width = p.width;
    converted->height = p.height;
    std::snprintf(converted->kind, sizeof converted->kind, "%s", pictureKindName(loaded.kind.kind));
    converted->order = resultRedFirst(p, loaded.channels) ? QIV_ORDER_RGBA : QIV_ORDER_BGRA;
    converted->bytes = qivFileSize(p.width, p.height);
}

// Checks the options before it opens a file, so a wrong argument is reported as such even when the
// picture is missing too. `loaded` must be fresh: hasMask is set only once a mask has been read
// and its size matched.
qiv_status load(const char* picturePath, const char* maskPath, const qiv_convert_options* options, Loaded& loaded,
                qiv_error* error) {
    qiv_convert_options defaults;
    qiv_convert_options_init(&defaults);
    if (!options) options = &defaults;
    if (!picturePath) return fail(error, QIV_ERROR_ARGUMENT, "no picture");
    if (options->order < -1 || options->order > QIV_ORDER_RGBA)
        return fail(error, QIV_ERROR_ARGUMENT, "no such colour order: " + std::to_string(options->order));
    PictureKind forced = nullptr;
    if (options->type && *options->type) {
        // An empty type counts as none. A type given holds for the mask as well as the picture, so
        // the two cannot be forced to different kinds.
        forced = pictureKindByKeyword(options->type);
        if (forced == nullptr)
            return fail(error, QIV_ERROR_ARGUMENT, std::string("no such type: ") + options->type);
    }
    loaded.channels = options->order == QIV_ORDER_BGRA   ? ChannelOrder::Bgra
                      : options->order == QIV_ORDER_RGBA ? ChannelOrder::Rgba
                                                         : ChannelOrder::AsRead;
    const PixelLimit limit = limitOf(options->max_pixels);
    std::string why;
    if (!loadAnyPicture(picturePath, forced, loaded.picture, loaded.kind, &why, limit))
        return fail(error, readingStatus(why), why);
    if (maskPath) {
        KindDecision maskKind;
        // The status is taken from `why` as the reader gave it; after "its mask ..." is put in
        // front, a reading failure would no longer be recognised.
        if (!loadAnyPicture(maskPath, forced, loaded.mask, maskKind, &why, limit))
            return fail(error, readingStatus(why), "its mask " + std::string(maskPath) + ": " + why);
        const SourceImage& p = loaded.picture;
        const SourceImage& m = loaded.mask;
        if (m.width != p.width || m.height != p.height)
            return fail(error, QIV_ERROR_FORMAT,
                        "its mask " + std::string(maskPath) + " is " + std::to_string(m.width) + " x " +
                            std::to_string(m.height) + ", the picture " + std::to_string(p.width) + " x " +
                            std::to_string(p.height));
        loaded.hasMask = true;
    }
    return QIV_OK;
}

// Remembers that the caller's function ended the writing, so that this can be told from a failure
// of the writer's own.
struct Callback {
    qiv_write_fn write;
    void* context;
    bool stopped = false;
};

// A result in memory, of the size its header gives.
struct Memory {
    std::uint8_t* data = nullptr;
    std::size_t size = 0, capacity = 0;
    bool full = false;
};

bool intoMemory(void* context, const std::uint8_t* bytes, std::size_t size) {
    Memory& m = *static_cast<Memory*>(context);
    // `size` never exceeds `capacity`, so the subtraction cannot wrap, as adding the two sizes
    // could. With 30 of 40 bytes filled, 11 more are refused: `full` is set, false goes back to
    // the writer, and nothing is copied.
    if (m.capacity - m.size < size) return !(m.full = true);
    std::memcpy(m.data + m.size, bytes, size);
    m.size += size;
    return true;
}

}  // namespace

extern "C" {

qiv_status qiv_convert(const char* picture, const char* mask, const char* result, const qiv_convert_options* options,
                       qiv_converted* converted, qiv_error* error) {
    if (!result) return fail(error, QIV_ERROR_ARGUMENT, "no result path");
    Loaded loaded;
    if (const qiv_status s = load(picture, mask, options, loaded, error); s != QIV_OK) return s;
    OutputFile file;
    file.pipesWait = true;
    std::string why;
    if (writeQivUncommitted(loaded.picture, loaded.hasMask ? &loaded.mask : nullptr, result, file,
                            ResultRows::Upright, &why, loaded.channels) != QivWrite::Written)
        return fail(error, QIV_ERROR_WRITE, std::string(result) + ": " + why);
    // Writing and committing are separate steps that can each fail; success is reported, and
    // `converted` filled in, only after the commit.
    if (!commitOutputFile(file)) return fail(error, QIV_ERROR_WRITE, std::string(result) + ": " + file.error);
    tell(loaded, converted);
    succeed(error);
    return QIV_OK;
}

qiv_status qiv_convert_to_callback(const char* picture, const char* mask, const qiv_convert_options* options,
                                   qiv_write_fn write, void* context, qiv_converted* converted, qiv_error* error) {
    if (!write) return fail(error, QIV_ERROR_ARGUMENT, "no write callback");
    Loaded loaded;
    if (const qiv_status s = load(picture, mask, options, loaded, error); s != QIV_OK) return s;
    Callback callback{write, context};
    std::string why;
    const QivBytesSink sink = [](void* c, const std::uint8_t* bytes, std::size_t size) {
        Callback& cb = *static_cast<Callback*>(c);
        // A return of 0 from the caller's function stops the writing. Bytes it was given earlier
        // cannot be taken back, so after any failure the caller has to discard them.
        cb.stopped = cb.write(cb.context, bytes, size) == 0;
        return !cb.stopped;
    };
    if (writeQivToStream(loaded.picture, loaded.hasMask ? &loaded.mask : nullptr, sink, &callback, ResultRows::Upright,
                         &why, loaded.channels) != QivWrite::Written)
        return fail(error, QIV_ERROR_WRITE, callback.stopped ? "the callback stopped the writing" : why);
    tell(loaded, converted);
    succeed(error);
    return QIV_OK;
}

qiv_status qiv_convert_to_memory(const char* picture, const char* mask, const qiv_convert_options* options,
                                 void** data, size_t* size, qiv_converted* converted, qiv_error* error) {
    if (!data || !size) return fail(error, QIV_ERROR_ARGUMENT, "no place for the bytes");
    *data = nullptr;
    *size = 0;
    Loaded loaded;
    if (const qiv_status s = load(picture, mask, options, loaded, error); s != QIV_OK) return s;
    // The whole result at once, where it can be had: it is all in memory at the end.
    Memory memory;
    const std::uint64_t bytes = qivFileSize(loaded.picture.width, loaded.picture.height);
    // A result beyond SIZE_MAX is refused before the cast, which would otherwise cut it to a small
    // allocation on a 32-bit system. The block comes from malloc because qiv_free gives it to
    // free.
    if (bytes > SIZE_MAX || !(memory.data = static_cast<std::uint8_t*>(std::malloc(static_cast<std::size_t>(bytes)))))
        return fail(error, QIV_ERROR_MEMORY, "out of memory for a result of " + std::to_string(bytes) + " bytes");
    memory.capacity = static_cast<std::size_t>(bytes);
    std::string why;
    if (writeQivToStream(loaded.picture, loaded.hasMask ? &loaded.mask : nullptr, intoMemory, &memory,
                         ResultRows::Upright, &why, loaded.channels) != QivWrite::Written) {
        // The block belongs to this function until `*data` is set. On failure it is freed here,
        // and the caller keeps the null pointer and size 0 set at the start.
        std::free(memory.data);
        // (A result larger than its header says would be the writer's fault.)
        return fail(error, memory.full ? QIV_ERROR_WRITE : readingStatus(why),
                    memory.full ? "the result outgrew its size" : why);
    }
    *data = memory.data;
    *size = memory.size;
    tell(loaded, converted);
    succeed(error);
    return QIV_OK;
}

void qiv_free(void* data) { std::free(data); }

qiv_status qiv_make_header(int32_t width, int32_t height, uint8_t header[16], qiv_error* error) {
    // Both sides are known to be positive before they are cast and multiplied in 64 bits. 65536 x
    // 32768 is exactly 2^31 pixels and is refused; 46340 x 46341 is just below it and passes.
    if (!header || width < 1 || height < 1 || std::uint64_t(width) * std::uint64_t(height) >= (1ull << 31))
        return fail(error, QIV_ERROR_ARGUMENT,
                    "no QIV of " + std::to_string(width) + " x " + std::to_string(height) + " pixels");
    std::memcpy(header, kQivMagic, kQivMagicSize);
    encodeQivHeaderFields(header, width, height);
    succeed(error);
    return QIV_OK;
}

}  // extern "C"
