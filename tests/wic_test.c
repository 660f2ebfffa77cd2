/* The WIC decoder as a Windows program meets it: registered by regsvr32,
 * found by the imaging factory for a .qiv file, its pixels the file's own
 * (WIC's 32bppBGRA); a damaged QIV is an error, never a crash. Where the
 * system's WIC does not reach the registered codec, its class factory is
 * called directly, and the test says so.
 *
 *   wic_test QIV_WIC_DLL SCRATCH_FOLDER   (it writes its QIVs there)
 */
#define COBJMACROS
#define CINTERFACE
#include <windows.h>
#include <initguid.h>
#include <shlwapi.h>
#include <wincodec.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "c_checks.h"

/* Because initguid.h is included above, this defines the GUID's storage here and not just an
   extern name. The value has to equal the class id that the DLL answers to, since the direct route
   asks DllGetClassObject for exactly this one. */
DEFINE_GUID(CLSID_QivDecoder, 0xed762be0, 0xdcfc, 0x4e27, 0xa7, 0x3a, 0xbe, 0x0a, 0x68, 0xd9, 0xb4, 0x7a);

/* Converts through four static buffers used in turn, so a result needs no freeing but is
   overwritten by the fourth call after it. Use it at once, and from one thread. */
static WCHAR* wide(const char* text) {
    static WCHAR buffers[4][MAX_PATH];
    static int next = 0;
    WCHAR* out = buffers[next++ % 4];
    MultiByteToWideChar(CP_UTF8, 0, text, -1, out, MAX_PATH);
    return out;
}

/* A decoder for `path`: through the factory, else (`direct`) through the DLL's class factory. */
static HRESULT decoderFor(IWICImagingFactory* factory, const char* dll, const char* path, int direct,
                          IWICBitmapDecoder** decoder) {
    IStream* stream = NULL;
    IClassFactory* classes = NULL;
    HRESULT (WINAPI * getClassObject)(REFCLSID, REFIID, void**);
    HRESULT result;
    if (!direct)
        return IWICImagingFactory_CreateDecoderFromFilename(factory, wide(path), NULL, GENERIC_READ,
                                                            WICDecodeMetadataCacheOnDemand, decoder);
    /* The intermediate cast to void (*)(void) keeps compilers from warning about mismatched
       function types. The DLL must stay loaded while the returned decoder is in use, as the
       decoder's code lives in it. */
    getClassObject = (HRESULT(WINAPI*)(REFCLSID, REFIID, void**))(void (*)(void))GetProcAddress(
        LoadLibraryW(wide(dll)), "DllGetClassObject");
    if (!getClassObject) return E_FAIL;
    /* Each step from here runs only if the one before succeeded, so the first failure is the
       result returned. The registry plays no part on this route. */
    result = getClassObject(&CLSID_QivDecoder, &IID_IClassFactory, (void**)&classes);
    if (SUCCEEDED(result)) result = IClassFactory_CreateInstance(classes, NULL, &IID_IWICBitmapDecoder, (void**)decoder);
    if (classes) IClassFactory_Release(classes);
    if (SUCCEEDED(result)) result = SHCreateStreamOnFileEx(wide(path), STGM_READ, 0, FALSE, NULL, &stream);
    if (SUCCEEDED(result)) result = IWICBitmapDecoder_Initialize(*decoder, stream, WICDecodeMetadataCacheOnDemand);
    /* Gives up only this function's reference; by COM's rules a decoder that goes on reading the
       stream holds its own. */
    if (stream) IStream_Release(stream);
    /* A decoder that was created but could not be initialized is released and cleared, so failure
       leaves the caller NULL. The damaged-file check in main relies on that. */
    if (FAILED(result) && *decoder) {
        IWICBitmapDecoder_Release(*decoder);
        *decoder = NULL;
    }
    return result;
}

/* A QIV of width x height pixels, each pixel's bytes from its place;
 * `cut` bytes short of its end. */
static void writeQiv(const char* path, unsigned width, unsigned height, unsigned cut) {
    const unsigned long length = (unsigned long)width * height * 4;
    unsigned char header[16] = {'Q', 'I', 'V'};
    unsigned long i;
    FILE* f = fopen(path, "wb");
    /* The numbers are stored low byte first. For 37 x 5 the length is 740, or 0x2E4, so byte 3 is
       E4 and byte 4 is 02. It is the full length even when `cut` shortens the data. */
    header[3] = (unsigned char)length;
    header[4] = (unsigned char)(length >> 8);
    header[5] = (unsigned char)(length >> 16);
    header[6] = (unsigned char)(length >> 24);
    header[7] = (unsigned char)width;
    header[8] = (unsigned char)(width >> 8);
    header[11] = (unsigned char)height;
    header[12] = (unsigned char)(height >> 8);
    fwrite(header, 1, 16, f);
    /* Pixel p starts with byte 29p mod 256, which differs for all 185 pixels of a 37 x 5 image, so
       a shifted row or column shows up in a comparison. Adding `cut` to i avoids an unsigned wrap
       that length - cut could give. */
    for (i = 0; i + cut < length; ++i) fputc((int)((i * 7 + i / 4) & 0xFF), f);
    fclose(f);
}

int main(int argc, char** argv) {
    IWICImagingFactory* factory = NULL;
    IWICBitmapDecoder* decoder = NULL;
    IWICBitmapFrameDecode* frame = NULL;
    char command[2048];
    size_t size = 0;
    unsigned char* file;
    int direct = 0;
    HRESULT result;
    char good[MAX_PATH], damaged[MAX_PATH];
    if (argc != 3) {
        fprintf(stderr, "usage: wic_test QIV_WIC_DLL SCRATCH_FOLDER\n");
        return 2;
    }
    snprintf(good, sizeof good, "%s/good.qiv", argv[2]);
    snprintf(damaged, sizeof damaged, "%s/damaged.qiv", argv[2]);
    writeQiv(good, 37, 5, 0);
    /* The header promises 740 bytes of pixels but only 737 follow. */
    writeQiv(damaged, 37, 5, 3);
    /* Registered as a user registers it. */
    snprintf(command, sizeof command, "regsvr32 /s \"%s\"", argv[1]);
    CHECK(system(command) == 0, "regsvr32 failed");
    CoInitializeEx(NULL, COINIT_MULTITHREADED);
    result = CoCreateInstance(&CLSID_WICImagingFactory, NULL, CLSCTX_INPROC_SERVER, &IID_IWICImagingFactory,
                              (void**)&factory);
    CHECK(SUCCEEDED(result), "no imaging factory: %08lx", (unsigned long)result);
    if (!factory) return 1;

    result = decoderFor(factory, argv[1], good, 0, &decoder);
    if (FAILED(result)) {
        printf("the system's WIC did not reach the registered codec (%08lx): its class factory is called directly\n",
               (unsigned long)result);
        /* Remembered for the damaged file below, which has to take a route known to work.
           Otherwise its failure could merely mean that the codec was not found. */
        direct = 1;
        result = decoderFor(factory, argv[1], good, 1, &decoder);
    } else {
        printf("the system's WIC found the registered codec\n");
    }
    CHECK(SUCCEEDED(result), "%s: no decoder: %08lx", good, (unsigned long)result);
    file = readWhole(good, &size);
    if (decoder && file) {
        UINT width = 0, height = 0, count = 0;
        WICPixelFormatGUID format;
        GUID container;
        CHECK(SUCCEEDED(IWICBitmapDecoder_GetFrameCount(decoder, &count)) && count == 1, "frames: %u", count);
        CHECK(SUCCEEDED(IWICBitmapDecoder_GetContainerFormat(decoder, &container)), "no container format");
        result = IWICBitmapDecoder_GetFrame(decoder, 0, &frame);
        CHECK(SUCCEEDED(result), "no frame: %08lx", (unsigned long)result);
        if (frame) {
            unsigned char* pixels;
            WICRect band;
            UINT y;
            IWICBitmapFrameDecode_GetSize(frame, &width, &height);
            /* The expected size is read back from the file's own header, where width and height
               start at bytes 7 and 11. */
            CHECK(width == (UINT)(file[7] | file[8] << 8) && height == (UINT)(file[11] | file[12] << 8), "size %ux%u",
                  width, height);
            CHECK(SUCCEEDED(IWICBitmapFrameDecode_GetPixelFormat(frame, &format)) &&
                      IsEqualGUID(&format, &GUID_WICPixelFormat32bppBGRA),
                  "not 32bppBGRA");
            pixels = malloc((size_t)width * height * 4);
            result = IWICBitmapFrameDecode_CopyPixels(frame, NULL, width * 4, width * height * 4, pixels);
            CHECK(SUCCEEDED(result) && memcmp(pixels, file + 16, (size_t)width * height * 4) == 0,
                  "the pixels are not the file's (%08lx)", (unsigned long)result);
            /* A band of the right half, rows 1 to 3, into a wider stride. */
            band.X = (INT)width / 2;
            band.Y = 1;
            band.Width = (INT)(width - width / 2);
            band.Height = 3;
            result = IWICBitmapFrameDecode_CopyPixels(frame, &band, width * 8, width * 8 * 3, pixels);
            /* With width 37 the band starts at column 18 and is 19 pixels wide. Its rows lie 296
               bytes apart in the output, and its first comes from byte (37 + 18) * 4 = 220 of the
               file's pixels. */
            for (y = 0; SUCCEEDED(result) && y < 3; ++y)
                CHECK(memcmp(pixels + (size_t)y * width * 8, file + 16 + ((size_t)(1 + y) * width + width / 2) * 4,
                             (size_t)band.Width * 4) == 0,
                      "band row %u differs", y);
            CHECK(SUCCEEDED(result), "a band: %08lx", (unsigned long)result);
            /* Rows 4 and 5 are asked for, and the last row is 4. Stride and buffer size suit two
               rows, leaving the rectangle as the reason for refusal. */
            band.Y = (INT)height - 1;
            band.Height = 2;
            CHECK(IWICBitmapFrameDecode_CopyPixels(frame, &band, width * 4, width * 8, pixels) == E_INVALIDARG,
                  "a band beyond the last row");
            CHECK(IWICBitmapFrameDecode_CopyPixels(frame, NULL, width * 4, 4, pixels) ==
                      WINCODEC_ERR_INSUFFICIENTBUFFER,
                  "a buffer too small");
            free(pixels);
            IWICBitmapFrameDecode_Release(frame);
        }
        IWICBitmapDecoder_Release(decoder);
        /* Cleared so that the NULL check after the next decoderFor cannot see the old pointer. */
        decoder = NULL;
    }
    free(file);
    /* No frame is requested here, so the missing bytes must be noticed while the decoder is being
       created or initialized. */
    result = decoderFor(factory, argv[1], damaged, direct, &decoder);
    CHECK(FAILED(result) && decoder == NULL, "a damaged QIV was decoded");
    /* COM objects have to be released before CoUninitialize. */
    IWICImagingFactory_Release(factory);
    snprintf(command, sizeof command, "regsvr32 /s /u \"%s\"", argv[1]);
    CHECK(system(command) == 0, "regsvr32 /u failed");
    CoUninitialize();
    if (failures) fprintf(stderr, "%d failed\n", failures);
    /* The count is only printed; the exit status is 1 for any number of failures, and 2 means
       wrong arguments. */
    return failures ? 1 : 0;
}
