/* libqiv from C, as another program meets it: for each picture given, its
 * result by the library (into a file, into memory, through a callback) is
 * qivtool's byte for byte; the result read back through the library, and
 * the picture read as rows, give the result's pixels; a bad file and a
 * short QIV give their status and qivtool's reason.
 *
 *   libqiv_test QIVTOOL SCRATCH_FOLDER PICTURE[:MASK]...
 *   libqiv_test --memory SCRATCH_FOLDER   (POSIX: peak memory at 16384 x 16384)
 */
#ifndef _WIN32
#define _POSIX_C_SOURCE 200809L /* truncate, in a strict C99 build */
#endif
#include <qiv.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifndef _WIN32
#include <sys/resource.h>
#include <unistd.h>
#endif

#include "c_checks.h"

/* Runs a command line; its standard error into `errors` (one line kept). */
static int run(const char* command, char* errors, size_t room, const char* scratch) {
    char line[8192];
    char path[4096];
    size_t size = 0;
    unsigned char* text;
    int status;
    /* The error file has one fixed name, so each run writes over the text of the run before it; a
       caller that needs the text takes it through `errors`. */
    snprintf(path, sizeof path, "%s/errors.txt", scratch);
#ifdef _WIN32
    /* cmd takes the whole line in quotes around it. */
    snprintf(line, sizeof line, "\"%s >NUL 2>\"%s\"\"", command, path);
#else
    snprintf(line, sizeof line, "%s >/dev/null 2>\"%s\"", command, path);
#endif
    /* On POSIX this is a wait status and not the plain exit code, so callers compare it with zero
       and nothing else. */
    status = system(line);
    text = readWhole(path, &size);
    if (errors && room > 0) {
        /* One byte of the room is kept for the terminator: with a room of 2048, at most 2047 bytes
           are copied. */
        size_t n = size < room - 1 ? size : room - 1;
        if (text) memcpy(errors, text, n);
        /* The terminator has to be in place before strcspn walks the text; with no text at all,
           `errors` becomes an empty string. */
        errors[text ? n : 0] = '\0';
        /* Without a line break strcspn gives the length, and the terminator is written over
           itself. */
        errors[strcspn(errors, "\r\n")] = '\0';
    }
    free(text);
    return status;
}

/* What `collect` has gathered so far. It must start as {NULL, 0}, and whoever declares it frees
   `bytes`. */
typedef struct Collected {
    unsigned char* bytes;
    size_t size;
} Collected;

/* Appends one piece of the result to the Collected behind `context`. The whole size is not known
   beforehand, so the buffer grows with each piece: after pieces of 16 and 400 bytes the size is
   416, and the second piece lies at offset 16. */
static int collect(void* context, const void* bytes, size_t size) {
    Collected* c = (Collected*)context;
    /* realloc of NULL works as malloc, so the first piece needs no case of its own. */
    c->bytes = realloc(c->bytes, c->size + size);
    if (!c->bytes) return 0;
    memcpy(c->bytes + c->size, bytes, size);
    c->size += size;
    return 1;
}

/* Refuses the first piece it is offered. The zero it returns is what makes the library give up,
   and checkPicture then expects QIV_ERROR_WRITE with the library's own reason. */
static int stopAtOnce(void* context, const void* bytes, size_t size) {
    (void)context;
    (void)bytes;
    (void)size;
    return 0;
}

/* Takes qivtool's result as the reference and holds each of the library's ways against it. `mask`
   may be null. The lib.qiv it leaves in the scratch folder is read again by checkRecordedOrder and
   checkFailures, so it has to run before both. */
static void checkPicture(const char* qivtool, const char* scratch, const char* picture, const char* mask) {
    char command[8192], toolPath[4096], libPath[4096], errors[2048];
    unsigned char *tool, *lib, *rows;
    size_t toolSize = 0, libSize = 0;
    qiv_error error;
    qiv_file* file;
    qiv_header header;
    void* memory = NULL;
    size_t memorySize = 0;
    Collected called = {NULL, 0};
    qiv_converted made;
    int order;

    snprintf(toolPath, sizeof toolPath, "%s/tool.qiv", scratch);
    snprintf(libPath, sizeof libPath, "%s/lib.qiv", scratch);
    /* With a mask the three middle pieces join to ` --mask "m.tga"`; without one they are all
       empty and the option is left out. */
    snprintf(command, sizeof command, "\"%s\" convert \"%s\"%s%s%s -o \"%s\"", qivtool, picture,
             mask ? " --mask \"" : "", mask ? mask : "", mask ? "\"" : "", toolPath);
    CHECK(run(command, errors, sizeof errors, scratch) == 0, "%s: qivtool failed: %s", picture, errors);
    tool = readWhole(toolPath, &toolSize);
    CHECK(tool != NULL, "%s: no result from qivtool", picture);
    /* Everything below compares with these bytes, so there is nothing to go on with. */
    if (!tool) return;

    CHECK(qiv_convert(picture, mask, libPath, NULL, &made, &error) == QIV_OK, "%s: %s", picture, error.reason);
    /* A result is a header of 16 bytes and 4 bytes for each pixel: 3 x 2 pixels make 16 + 24 = 40.
       The casts come before the product, so it is worked out in 64 bits. */
    CHECK(made.bytes == toolSize && (uint64_t)made.width * (uint64_t)made.height * 4 + 16 == toolSize,
          "%s: what qiv_convert says it made", picture);
    {
        uint8_t header[16];
        /* The header built from the two sides alone must be the first 16 bytes of qivtool's file. */
        CHECK(qiv_make_header(made.width, made.height, header, &error) == QIV_OK && memcmp(header, tool, 16) == 0,
              "%s: qiv_make_header", picture);
    }
    lib = readWhole(libPath, &libSize);
    /* The sizes are compared first, so memcmp does not read past the end of a shorter result. */
    CHECK(lib && libSize == toolSize && memcmp(lib, tool, toolSize) == 0, "%s: qiv_convert wrote other bytes", picture);
    CHECK(qiv_convert_to_memory(picture, mask, NULL, &memory, &memorySize, NULL, &error) == QIV_OK, "%s: %s", picture,
          error.reason);
    CHECK(memorySize == toolSize && memory && memcmp(memory, tool, toolSize) == 0, "%s: into memory, other bytes",
          picture);
    /* How the library divides the result into pieces is left open: what counts is the bytes once
       `collect` has joined them. */
    CHECK(qiv_convert_to_callback(picture, mask, NULL, collect, &called, NULL, &error) == QIV_OK, "%s: %s", picture,
          error.reason);
    CHECK(called.size == toolSize && memcmp(called.bytes, tool, toolSize) == 0, "%s: through a callback, other bytes",
          picture);
    /* The context may be NULL here because stopAtOnce does not look at it. */
    CHECK(qiv_convert_to_callback(picture, mask, NULL, stopAtOnce, NULL, NULL, &error) == QIV_ERROR_WRITE &&
              strcmp(error.reason, "the callback stopped the writing") == 0,
          "%s: a callback that stops: %d %s", picture, (int)error.status, error.reason);

    /* Read back a band of three rows at a time, in both orders. */
    file = qiv_open(libPath, &error);
    CHECK(file != NULL, "%s: qiv_open: %s", picture, error.reason);
    if (file) {
        qiv_get_header(file, &header);
        /* `pixel_bytes` leaves out the header, hence the 16. */
        CHECK(16 + header.pixel_bytes == toolSize, "%s: header", picture);
        /* Room for the largest band, three rows; the last band may use less of it. */
        rows = malloc((size_t)header.width * 4 * 3);
        /* This counts from one enumerator to the other, so it relies on QIV_ORDER_BGRA having the
           lower value; the other way round the loop would not run at all. */
        for (order = QIV_ORDER_BGRA; order <= QIV_ORDER_RGBA; ++order) {
            uint32_t first;
            /* A height of 7 gives bands starting at 0, 3 and 6, with 3, 3 and 1 rows. */
            for (first = 0; first < (uint32_t)header.height; first += 3) {
                uint32_t count = (uint32_t)header.height - first < 3 ? (uint32_t)header.height - first : 3;
                size_t i, n = (size_t)count * (size_t)header.width * 4;
                /* Where the band starts in the reference: past the header and the rows before it.
                   With a width of 10 and `first` at 3 that is 16 + 120 = 136. */
                const unsigned char* at = tool + 16 + (size_t)first * (size_t)header.width * 4;
                int same = 1;
                CHECK(qiv_read_rows(file, first, count, (qiv_order)order, rows, &error) == QIV_OK, "%s: %s", picture,
                      error.reason);
                /* One pixel a step, up to the first difference. Green and alpha keep their places
                   in both orders, while bytes 0 and 2 change places for RGBA: stored 10 20 30 ff
                   must be read as 30 20 10 ff. The file has no record of its order, so its bytes
                   count as BGRA even when it came from a BMP. */
                for (i = 0; i < n && same; i += 4)
                    same = rows[i + 1] == at[i + 1] && rows[i + 3] == at[i + 3] &&
                           rows[i] == at[order == QIV_ORDER_BGRA ? i : i + 2] &&
                           rows[i + 2] == at[order == QIV_ORDER_BGRA ? i + 2 : i];
                CHECK(same, "%s: rows from %u read back otherwise", picture, (unsigned)first);
            }
        }
        /* Rows are counted from 0, so the height itself is the number of the first row that does
           not exist. */
        CHECK(qiv_read_rows(file, (uint32_t)header.height, 1, QIV_ORDER_BGRA, rows, &error) == QIV_ERROR_ARGUMENT,
              "%s: a row beyond the last", picture);
        free(rows);
        qiv_close(file);
    }

    /* Without a mask, the picture's rows are the result's pixels, in the
     * result's order (qivtool's: the picture's own). */
    if (!mask) {
        qiv_picture* source = qiv_picture_open(picture, 0, &error);
        CHECK(source != NULL, "%s: qiv_picture_open: %s", picture, error.reason);
        if (source) {
            qiv_picture_info info;
            uint32_t row;
            qiv_picture_get_info(source, &info);
            /* A BMP's result is red first, every other's blue first. */
            order = strcmp(info.kind, "BMP") == 0 ? QIV_ORDER_RGBA : QIV_ORDER_BGRA;
            rows = malloc((size_t)info.width * 4 + 1);
            /* Bottom to top: the way many files store them. */
            for (row = (uint32_t)info.height; row-- > 0;) {
                /* The loop compares before it lowers `row`, so the body sees height - 1 down to 0,
                   and the unsigned counter does not wrap while it is in use. */
                const unsigned char* at = tool + 16 + (size_t)row * (size_t)info.width * 4;
                /* Asked for in the result's own order, the row can be compared as plain bytes with
                   no channels to swap. */
                CHECK(qiv_picture_read_rows(source, row, 1, (qiv_order)order, rows, &error) == QIV_OK, "%s: %s",
                      picture, error.reason);
                CHECK(memcmp(rows, at, (size_t)info.width * 4) == 0, "%s: picture row %u differs from the result's",
                      picture, (unsigned)row);
            }
            free(rows);
            qiv_picture_close(source);
        }
    }
    free(tool);
    free(lib);
    /* This block came from the library and goes back through it; the others here come from malloc
       or realloc, or are freed as readWhole's text is everywhere in this test. */
    qiv_free(memory);
    free(called.bytes);
}

/* A result qivtool made into an output folder opens with the colour order
 * its record says: red first from a BMP, else blue first; one made
 * elsewhere opens as BGRA, its order not known. */
static void checkRecordedOrder(const char* qivtool, const char* scratch, const char* picture) {
    char command[8192], folder[4096], path[4096], errors[2048], stem[1024];
    /* The part after the last slash, or the whole path when it has none: "pics/a.tga" gives
       "a.tga", the stem "a" and the result recorded/a.qiv. */
    const char* name = strrchr(picture, '/') ? strrchr(picture, '/') + 1 : picture;
    qiv_error error;
    qiv_file* file;
    qiv_header header;
    qiv_picture_info info;
    qiv_picture* source = qiv_picture_open(picture, 0, &error);
    if (!source) return;
    qiv_picture_get_info(source, &info);
    snprintf(stem, sizeof stem, "%s", name);
    /* Cut at the last dot alone, so "a.b.tga" becomes "a.b". */
    if (strrchr(stem, '.')) *strrchr(stem, '.') = '\0';
    snprintf(folder, sizeof folder, "%s/recorded", scratch);
    /* The record comes with --out-dir; the -o used in checkPicture would not do here. */
    snprintf(command, sizeof command, "\"%s\" convert \"%s\" --out-dir \"%s\"", qivtool, picture, folder);
    CHECK(run(command, errors, sizeof errors, scratch) == 0, "%s: qivtool failed: %s", picture, errors);
    snprintf(path, sizeof path, "%s/%s.qiv", folder, stem);
    file = qiv_open(path, &error);
    CHECK(file != NULL, "%s: %s", path, error.reason);
    if (file) {
        qiv_get_header(file, &header);
        size_t size = 0;
        unsigned char* stored = readWhole(path, &size);
        unsigned char* row = malloc((size_t)header.width * 4);
        CHECK(header.order_known == 1 &&
                  header.order == (strcmp(info.kind, "BMP") == 0 ? QIV_ORDER_RGBA : QIV_ORDER_BGRA),
              "%s: order %d (known %d) from its record", path, (int)header.order, header.order_known);
        /* Rows asked for in the file's own order are its bytes as stored. */
        CHECK(stored && row && qiv_read_rows(file, 0, 1, header.order, row, &error) == QIV_OK &&
                  memcmp(row, stored + 16, (size_t)header.width * 4) == 0,
              "%s: a row in its own order is not as stored", path);
        free(row);
        free(stored);
        qiv_close(file);
    }
    snprintf(path, sizeof path, "%s/lib.qiv", scratch);
    file = qiv_open(path, &error);
    /* No failure is counted when this does not open, since checkPicture has already checked the
       opening of the same file. */
    if (file) {
        qiv_get_header(file, &header);
        CHECK(header.order_known == 0 && header.order == QIV_ORDER_BGRA, "%s: an order without a record", path);
        qiv_close(file);
    }
    qiv_picture_close(source);
}

/* A bad picture and a QIV cut short: their status, and qivtool's reason. */
static void checkFailures(const char* qivtool, const char* scratch, const char* picture) {
    char path[4096], command[8192], errors[2048], expected[2048];
    FILE* f;
    qiv_error error;
    unsigned char* bytes;
    size_t size = 0;

    snprintf(path, sizeof path, "%s/bad.tga", scratch);
    f = fopen(path, "wb");
    fputs("not a picture", f);
    fclose(f);
    snprintf(command, sizeof command, "\"%s\" convert \"%s\" -o \"%s/bad.qiv\"", qivtool, path, scratch);
    /* `run` leaves qivtool's line in `errors`. For a path of 9 characters the reason starts at 7 +
       9 + 2 = 18, past "failed ", the path and ": ". */
    CHECK(run(command, errors, sizeof errors, scratch) != 0, "qivtool converted a bad file");
    /* "failed PATH: REASON" */
    snprintf(expected, sizeof expected, "%s", errors + strlen("failed ") + strlen(path) + 2);
    CHECK(qiv_picture_open(path, 0, &error) == NULL && error.status == QIV_ERROR_FORMAT, "a bad picture opened");
    CHECK(strcmp(error.reason, expected) == 0, "reason \"%s\", qivtool's \"%s\"", error.reason, expected);
    /* `command` serves as a plain path from here on: the result of conversions that are all
       expected to fail. */
    snprintf(command, sizeof command, "%s/never.qiv", scratch);
    CHECK(qiv_convert(path, NULL, command, NULL, NULL, &error) == QIV_ERROR_FORMAT && strcmp(error.reason, expected) == 0,
          "qiv_convert of a bad picture: %s", error.reason);
    /* The bad picture now stands in the mask's place, beside a good picture. */
    CHECK(qiv_convert(picture, path, command, NULL, NULL, &error) == QIV_ERROR_FORMAT, "qiv_convert with a bad mask");
    /* The result path is the picture itself, which must be refused before the source is
       overwritten. */
    CHECK(qiv_convert(picture, NULL, picture, NULL, NULL, &error) == QIV_ERROR_WRITE, "qiv_convert over its picture");

    snprintf(path, sizeof path, "%s/missing.tga", scratch);
    /* A file that is not there gives the read status and one with bad content the format status,
       so a caller can tell the two apart. */
    CHECK(qiv_picture_open(path, 0, &error) == NULL && error.status == QIV_ERROR_READ, "a missing picture: %d %s",
          (int)error.status, error.reason);

    /* A QIV short of its last byte. */
    snprintf(path, sizeof path, "%s/lib.qiv", scratch);
    bytes = readWhole(path, &size);
    CHECK(bytes && size > 16, "no result to cut short");
    if (!bytes) return;
    /* The header is whole and still promises every pixel, but one byte is missing: a 1 x 1 result
       of 20 bytes is passed as 19. */
    CHECK(qiv_open_memory(bytes, size - 1, &error) == NULL && error.status == QIV_ERROR_FORMAT &&
              strcmp(error.reason, "the bytes: shorter than its pixels") == 0,
          "a short QIV: %d %s", (int)error.status, error.reason);
    CHECK(qiv_open_memory("QIX", 3, &error) == NULL && error.status == QIV_ERROR_FORMAT, "not a QIV");
    free(bytes);
}

#ifndef _WIN32
/* Counts the bytes and keeps none, so a large result adds nothing of the test's own to the peak.
   `context` must point to a uint64_t. */
static int discard(void* context, const void* bytes, size_t size) {
    (void)bytes;
    *(uint64_t*)context += size;
    return 1;
}

/* The highest resident size of the whole process so far. It does not go down when memory is freed,
   which is why `main` measures the small picture first. Linux gives it in KiB. */
static long peakKib(void) {
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

/* A TGA of side x side 24-bit pixels, all zero, its pixels a hole of the file. */
static void sparseTga(const char* path, int side) {
    unsigned char header[18] = {0, 0, 2};
    FILE* f = fopen(path, "wb");
    /* The sides are stored low byte first: 16384 is 0x4000, so 0x00 and then 0x40. */
    header[12] = (unsigned char)(side & 0xFF);
    header[13] = (unsigned char)(side >> 8);
    header[14] = (unsigned char)(side & 0xFF);
    header[15] = (unsigned char)(side >> 8);
    header[16] = 24;
    fwrite(header, 1, sizeof header, f);
    fclose(f);
    /* Three bytes a pixel after the 18 of the header. Lengthening the file this way gives zero
       bytes without writing them: 805306386 bytes for a side of 16384. */
    CHECK(truncate(path, 18 + (off_t)side * side * 3) == 0, "%s cannot be made", path);
}

/* Reads a picture's rows one at a time and converts it through a callback:
 * what memory that took at its peak, in KiB. */
static long peakFor(const char* scratch, int side) {
    char path[4096];
    qiv_error error;
    qiv_picture* picture;
    uint64_t bytes = 0;
    snprintf(path, sizeof path, "%s/side%d.tga", scratch, side);
    sparseTga(path, side);
    picture = qiv_picture_open(path, 0, &error);
    CHECK(picture != NULL, "%s: %s", path, error.reason);
    if (picture) {
        /* Four bytes a pixel, though the file has three, because the rows are asked for as RGBA. */
        unsigned char* row = malloc((size_t)side * 4);
        uint32_t y;
        for (y = 0; y < (uint32_t)side; ++y)
            if (qiv_picture_read_rows(picture, y, 1, QIV_ORDER_RGBA, row, &error) != QIV_OK) break;
        /* A failed read leaves `y` at the row that failed, so only a full pass ends with `y` equal
           to the side. */
        CHECK(y == (uint32_t)side, "%s: row %u: %s", path, (unsigned)y, error.reason);
        free(row);
        qiv_picture_close(picture);
    }
    CHECK(qiv_convert_to_callback(path, NULL, NULL, discard, &bytes, NULL, &error) == QIV_OK &&
              bytes == 16 + (uint64_t)side * side * 4,
          "%s: %s", path, error.reason);
    remove(path);
    return peakKib();
}
#endif

int main(int argc, char** argv) {
    int i;
#ifndef _WIN32
    if (argc == 3 && strcmp(argv[1], "--memory") == 0) {
        /* The 1 x 1 picture gives the baseline of the process and the library. It has to come
           first, because a peak taken after the large one would already contain it. */
        const long small = peakFor(argv[2], 1);
        const long large = peakFor(argv[2], 16384);
        printf("peak %ld KiB at 1 x 1, %ld KiB at 16384 x 16384\n", small, large);
        /* The large result is 1 GiB and one of its rows 64 KiB, so 8 MiB leaves room for working
           buffers but not for the whole picture. */
        CHECK(large - small < 8 * 1024, "16384 x 16384 took %ld KiB more than 1 x 1", large - small);
        return failures ? 1 : 0;
    }
#endif
    if (argc < 4) {
        fprintf(stderr, "usage: libqiv_test QIVTOOL SCRATCH PICTURE[:MASK]...\n");
        return 2;
    }
    CHECK(strcmp(qiv_version(), "1.0.0") == 0, "version %s", qiv_version());
    for (i = 3; i < argc; ++i) {
        char picture[4096];
        char* colon;
        /* The colon is cut out of a copy: argv must stay whole, since argv[3] is taken apart once
           more after the loop. */
        snprintf(picture, sizeof picture, "%s", argv[i]);
        colon = strchr(picture + 2, ':'); /* (past a drive's) */
        if (colon) *colon = '\0';
        /* The mask points into the same buffer, right behind the terminator that has just replaced
           the colon. */
        checkPicture(argv[1], argv[2], picture, colon ? colon + 1 : NULL);
        checkRecordedOrder(argv[1], argv[2], picture);
    }
    {
        char picture[4096];
        snprintf(picture, sizeof picture, "%s", argv[3]);
        if (strchr(picture + 2, ':')) *strchr(picture + 2, ':') = '\0';
        /* Comes last because it cuts short the lib.qiv that the loop left behind. */
        checkFailures(argv[1], argv[2], picture);
    }
    if (failures) fprintf(stderr, "%d failed\n", failures);
    return failures ? 1 : 0;
}
