/* Decodes a PNG row by row with libspng (Linux only) and throws the rows
 * away, as png_decode does with the tool's reader: for comparison.
 *   spng_decode FILE */
#include <spng.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    FILE* f = fopen(argv[1], "rb");
    if (!f) return 1;
    spng_ctx* ctx = spng_ctx_new(0);
    spng_set_png_file(ctx, f);
    size_t size = 0;
    struct spng_ihdr ihdr;
    if (spng_get_ihdr(ctx, &ihdr) || spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &size)) return 1;
    if (spng_decode_image(ctx, NULL, 0, SPNG_FMT_RGBA8, SPNG_DECODE_PROGRESSIVE)) return 1;
    size_t row = size / ihdr.height;
    unsigned char* buffer = malloc(row);
    int status;
    do {
        status = spng_decode_row(ctx, buffer, row);
    } while (status == 0);
    free(buffer);
    spng_ctx_free(ctx);
    fclose(f);
    return status == SPNG_EOI ? 0 : 1;
}
