/* libqiv: QIV files inside other programs.
 *
 * A QIV is a 16-byte header ("QIV", the pixel bytes' length, the width and
 * the height) and then four bytes a pixel, the top row first. The library
 * opens one and gives its rows a band at a time, reads any picture qivtool
 * reads (TGA, BMP, PNG) as rows of four bytes, and converts a picture and
 * an optional mask into a QIV file, into memory or into a callback, with
 * the bytes qivtool writes.
 *
 * Errors are values: each call that can fail returns a qiv_status and, where
 * the caller gives a qiv_error, fills it with the status and the reason as
 * qivtool words it. Nothing is printed, nothing ends the process, and there
 * is no global state: handles may be used from several threads, each handle
 * by one thread at a time. Memory stays within a few rows of the picture,
 * whatever size a file announces.
 *
 * Paths are UTF-8 (on Windows too).
 */
#ifndef QIV_H
#define QIV_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32) && !defined(QIV_STATIC)
#ifdef QIV_BUILDING
#define QIV_API __declspec(dllexport)
#else
#define QIV_API __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define QIV_API __attribute__((visibility("default")))
#else
#define QIV_API
#endif

#define QIV_VERSION_MAJOR 1
#define QIV_VERSION_MINOR 0
#define QIV_VERSION_PATCH 0

typedef enum qiv_status {
    QIV_OK = 0,
    QIV_ERROR_ARGUMENT = 1, /* a null handle or pointer, rows out of range, an unknown option */
    QIV_ERROR_READ = 2,     /* a file cannot be opened or read */
    QIV_ERROR_FORMAT = 3,   /* not a file of its kind, damaged, or beyond the pixel limit */
    QIV_ERROR_WRITE = 4,    /* the result cannot be made or written (the earlier one is kept) */
    QIV_ERROR_MEMORY = 5    /* out of memory */
} qiv_status;

/* The reason is cut to the buffer, on a whole UTF-8 character. */
#define QIV_REASON_SIZE 1024
typedef struct qiv_error {
    qiv_status status;
    char reason[QIV_REASON_SIZE];
} qiv_error;

/* The colour bytes of each pixel: blue, green, red, alpha or red first. */
typedef enum qiv_order { QIV_ORDER_BGRA = 0, QIV_ORDER_RGBA = 1 } qiv_order;

/* The most pixels a picture may have where no limit is given (0):
 * 16384 x 16384, as qivtool's default. */
#define QIV_DEFAULT_MAX_PIXELS (16384ull * 16384ull)

/* "1.0.0" */
QIV_API const char* qiv_version(void);

/* ---- An open QIV ------------------------------------------------------ */

typedef struct qiv_file qiv_file;

typedef struct qiv_header {
    int32_t width;
    int32_t height;
    uint64_t pixel_bytes; /* width x height x 4 */
    /* The pixels' colour order, decided as qivtool export decides it: the
     * file does not say it, the record of the run that made it does (a
     * file opened from a path, with the record in its folder or one above:
     * order_known 1); else BGRA, the order qivtool writes unless told
     * otherwise or given a BMP (order_known 0). */
    qiv_order order;
    int order_known;
} qiv_header;

/* Reads a QIV's header from its first `size` bytes (at least 16): the
 * magic, and a picture of at least 1 x 1, checked; its rows are not. For a
 * reader of its own that takes the bytes as they come (the order: BGRA). */
QIV_API qiv_status qiv_parse_header(const void* bytes, size_t size, qiv_header* header, qiv_error* error);

/* Opens a QIV and checks its header and that every pixel byte is there;
 * null on failure (`error` says why). */
QIV_API qiv_file* qiv_open(const char* path, qiv_error* error);
/* The same from bytes in memory, which must outlive the handle. */
QIV_API qiv_file* qiv_open_memory(const void* data, size_t size, qiv_error* error);
QIV_API void qiv_get_header(const qiv_file* file, qiv_header* header);
/* Copies `count` rows from row `first` (0: the top) into `out`, each
 * width x 4 bytes, in `order` (the file's own order swapped where it
 * differs). */
QIV_API qiv_status qiv_read_rows(qiv_file* file, uint32_t first, uint32_t count, qiv_order order, void* out,
                                 qiv_error* error);
QIV_API void qiv_close(qiv_file* file);

/* ---- Any picture qivtool reads ---------------------------------------- */

typedef struct qiv_picture qiv_picture;

typedef struct qiv_picture_info {
    int32_t width;
    int32_t height;
    const char* kind; /* "TGA", "BMP", "PNG" */
    const char* note; /* what qivtool notes of the file ("" for nothing) */
} qiv_picture_info;

/* Opens a picture, its kind decided as qivtool decides it; one of more than
 * `max_pixels` pixels is refused at its header (0: qivtool's default,
 * 16384 x 16384; UINT64_MAX: no limit). */
QIV_API qiv_picture* qiv_picture_open(const char* path, uint64_t max_pixels, qiv_error* error);
QIV_API void qiv_picture_get_info(const qiv_picture* picture, qiv_picture_info* info);
/* Rows of four bytes a pixel (alpha 255 where the picture has none), from
 * row `first` (0: the top). Rows read in order, top to bottom or bottom to
 * top, are read the fastest. */
QIV_API qiv_status qiv_picture_read_rows(qiv_picture* picture, uint32_t first, uint32_t count, qiv_order order,
                                         void* out, qiv_error* error);
QIV_API void qiv_picture_close(qiv_picture* picture);

/* ---- Conversion ------------------------------------------------------- */

typedef struct qiv_convert_options {
    /* The result's colour order: -1 the picture's own (as qivtool convert
     * without --order), else a qiv_order. */
    int order;
    uint64_t max_pixels; /* as qiv_picture_open */
    const char* type;    /* "tga", "bmp", "png" for picture and mask; null: each file's own */
} qiv_convert_options;

/* What a conversion made, as qivtool convert's JSON row says it. */
typedef struct qiv_converted {
    int32_t width;
    int32_t height;
    char kind[8];    /* the picture's: "TGA", "BMP", "PNG" */
    qiv_order order; /* the result's colour order */
    uint64_t bytes;  /* the result's length */
} qiv_converted;

/* Options as qivtool convert's defaults. */
QIV_API void qiv_convert_options_init(qiv_convert_options* options);

/* Converts `picture` and `mask` (null: none) into the QIV file `result`:
 * never written over either source; the result is durable and named when
 * the call returns QIV_OK; on failure an earlier result is left as it was and
 * nothing of the call's is left behind. `options` and `converted` (filled
 * on success) may be null. */
QIV_API qiv_status qiv_convert(const char* picture, const char* mask, const char* result,
                               const qiv_convert_options* options, qiv_converted* converted, qiv_error* error);

/* Takes the next `size` bytes of a result; returns 0 to stop (the call then
 * fails with QIV_ERROR_WRITE). */
typedef int (*qiv_write_fn)(void* context, const void* bytes, size_t size);
/* The same, the result's bytes given to `write` from first to last. */
QIV_API qiv_status qiv_convert_to_callback(const char* picture, const char* mask, const qiv_convert_options* options,
                                           qiv_write_fn write, void* context, qiv_converted* converted,
                                           qiv_error* error);
/* The same into memory: `*data` (freed with qiv_free) holds `*size` bytes. */
QIV_API qiv_status qiv_convert_to_memory(const char* picture, const char* mask, const qiv_convert_options* options,
                                         void** data, size_t* size, qiv_converted* converted, qiv_error* error);
QIV_API void qiv_free(void* data);

/* The 16 header bytes of a QIV of `width` x `height` pixels (both at least
 * 1, their product below 2^31): what a writer of its own puts before its
 * rows, top first, four bytes a pixel. */
QIV_API qiv_status qiv_make_header(int32_t width, int32_t height, uint8_t header[16], qiv_error* error);

#ifdef __cplusplus
}
#endif

#endif /* QIV_H */
