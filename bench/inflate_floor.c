/* Inflates a PNG's pixels and throws them away: the cost no PNG reader on
 * zlib avoids, against which the tool's conversion is measured. The IDAT
 * chunks are read and inflated as they come, the output into a buffer of a
 * few rows used again and again.
 *   inflate_floor FILE */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

static uint32_t be32(const unsigned char* p) {
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    FILE* f = fopen(argv[1], "rb");
    if (!f) return 1;
    unsigned char head[8];
    if (fread(head, 1, 8, f) != 8) return 1;
    static unsigned char in[1 << 16], out[1 << 18];
    z_stream z;
    memset(&z, 0, sizeof z);
    if (inflateInit(&z) != Z_OK) return 1;
    unsigned long total = 0;
    int status = Z_OK;
    while (status != Z_STREAM_END && fread(head, 1, 8, f) == 8) {
        uint32_t left = be32(head);
        const int idat = memcmp(head + 4, "IDAT", 4) == 0;
        while (left > 0) {
            const size_t n = left < sizeof in ? left : sizeof in;
            if (fread(in, 1, n, f) != n) return 1;
            left -= (uint32_t)n;
            if (!idat) continue;
            z.next_in = in;
            z.avail_in = (uInt)n;
            while (z.avail_in > 0 && status != Z_STREAM_END) {
                z.next_out = out;
                z.avail_out = sizeof out;
                status = inflate(&z, Z_NO_FLUSH);
                if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) return 1;
                total += sizeof out - z.avail_out;
            }
        }
        if (fread(head, 1, 4, f) != 4) return 1; /* the checksum */
    }
    inflateEnd(&z);
    fclose(f);
    return total == 0;
}
