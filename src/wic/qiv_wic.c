/* QIV in Windows Imaging Component: a decoder that Explorer's thumbnails
 * and previews, Photos and every WIC program find once it is registered
 * (regsvr32 qiv_wic.dll: for every user where it may write there, as an
 * administrator may, else for the user alone, under HKEY_CURRENT_USER).
 * The header is read through libqiv; a frame's pixels are the file's own
 * bytes, read from the stream a row at a time: WIC's 32bppBGRA is the
 * order qivtool writes. The COM objects are plain structures whose first
 * member is the interface's table of functions. */
#define COBJMACROS
#define CINTERFACE
#include <windows.h>
#include <initguid.h>
#include <wincodec.h>

#include <qiv.h>

#include <wchar.h>

/* The decoder's class, the QIV container format, and the vendor. */
DEFINE_GUID(CLSID_QivDecoder, 0xed762be0, 0xdcfc, 0x4e27, 0xa7, 0x3a, 0xbe, 0x0a, 0x68, 0xd9, 0xb4, 0x7a);
/* Both decoderGetContainerFormat and the registry's ContainerFormat value give this GUID, so a
   change here needs the DLL registered again. */
DEFINE_GUID(GUID_ContainerFormatQiv, 0x8ddaba23, 0xc8ae, 0x4fea, 0x82, 0xff, 0xaf, 0x27, 0x4b, 0x38, 0x11, 0x79);
DEFINE_GUID(GUID_VendorQivconv, 0x68e95ca7, 0xaa7f, 0x4c82, 0xa8, 0xcb, 0xa9, 0xa3, 0x59, 0xa1, 0x0c, 0xe1);

/* Set in DllMain when the DLL is loaded; DllRegisterServer needs it to get the DLL's own path
   rather than that of the program that loaded it. */
static HINSTANCE module;
/* Changed through Interlocked calls because objects may be made and released on several threads;
   DllCanUnloadNow compares it with zero. */
static LONG objects = 0; /* alive, the class factory's locks among them */

/* ---- The decoder and its one frame ---------------------------------- */

typedef struct Decoder {
    /* Has to stay the first member: decoderOf casts the interface pointer straight back to the
       structure. */
    IWICBitmapDecoder face;
    LONG refs;
    CRITICAL_SECTION lock; /* the stream's position is shared by the frame's reads */
    /* Null until decoderInitialize succeeds, which makes it the mark of an initialised decoder as
       well; a reference is held on it. */
    IStream* stream;
    /* Meaningful once `stream` is set and not written after that, so frames read it without taking
       the lock. */
    qiv_header header;
} Decoder;

typedef struct Frame {
    IWICBitmapFrameDecode face;
    LONG refs;
    /* This reference keeps the stream and the header alive when a caller releases the decoder
       before the frame. */
    Decoder* decoder; /* held */
} Frame;

static Decoder* decoderOf(IWICBitmapDecoder* face) { return (Decoder*)face; }
static Frame* frameOf(IWICBitmapFrameDecode* face) { return (Frame*)face; }

/* What the decoder and its frame alike answer of what a QIV holds none of. */
static HRESULT none(void** out, HRESULT why) {
    /* The caller's pointer is cleared even though the call fails, so that it is not left holding a
       stale value. */
    if (out) *out = NULL;
    return why;
}

static HRESULT noColorContexts(UINT* actual) {
    /* Having no colour contexts is a success with a count of zero, not an error. */
    if (!actual) return E_INVALIDARG;
    *actual = 0;
    return S_OK;
}

static HRESULT STDMETHODCALLTYPE frameQueryInterface(IWICBitmapFrameDecode* face, REFIID iid, void** out) {
    if (!out) return E_INVALIDARG;
    /* IWICBitmapFrameDecode derives from IWICBitmapSource, and that from IUnknown, so one pointer
       and one table serve the three. */
    if (IsEqualIID(iid, &IID_IUnknown) || IsEqualIID(iid, &IID_IWICBitmapSource) ||
        IsEqualIID(iid, &IID_IWICBitmapFrameDecode)) {
        *out = face;
        IWICBitmapFrameDecode_AddRef(face);
        return S_OK;
    }
    *out = NULL;
    return E_NOINTERFACE;
}

static ULONG STDMETHODCALLTYPE frameAddRef(IWICBitmapFrameDecode* face) { return InterlockedIncrement(&frameOf(face)->refs); }

static ULONG STDMETHODCALLTYPE frameRelease(IWICBitmapFrameDecode* face) {
    Frame* frame = frameOf(face);
    /* The decision rests on the value the decrement returns: reading `refs` again could see
       another thread's change, or memory already freed. */
    const ULONG left = InterlockedDecrement(&frame->refs);
    if (left == 0) {
        /* Comes before HeapFree because the decoder's pointer lies in the frame. This may be the
           last reference, in which case the decoder and its hold on the stream go too. */
        IWICBitmapDecoder_Release(&frame->decoder->face);
        HeapFree(GetProcessHeap(), 0, frame);
        InterlockedDecrement(&objects);
    }
    return left;
}

static HRESULT STDMETHODCALLTYPE frameGetSize(IWICBitmapFrameDecode* face, UINT* width, UINT* height) {
    if (!width || !height) return E_INVALIDARG;
    *width = (UINT)frameOf(face)->decoder->header.width;
    *height = (UINT)frameOf(face)->decoder->header.height;
    return S_OK;
}

static HRESULT STDMETHODCALLTYPE frameGetPixelFormat(IWICBitmapFrameDecode* face, WICPixelFormatGUID* format) {
    (void)face;
    if (!format) return E_INVALIDARG;
    *format = GUID_WICPixelFormat32bppBGRA;
    return S_OK;
}

static HRESULT STDMETHODCALLTYPE frameGetResolution(IWICBitmapFrameDecode* face, double* x, double* y) {
    (void)face;
    /* A nominal 96 dots per inch is reported for any picture; nothing is looked up in the header. */
    if (!x || !y) return E_INVALIDARG;
    *x = *y = 96.0;
    return S_OK;
}

static HRESULT STDMETHODCALLTYPE frameCopyPalette(IWICBitmapFrameDecode* face, IWICPalette* palette) {
    (void)face;
    (void)palette;
    return WINCODEC_ERR_PALETTEUNAVAILABLE;
}

/* Copies the asked rectangle into `buffer`, one seek and one read a row, without holding the
   picture in memory. The checks come before the lock, so a refused call leaves the stream
   untouched. */
static HRESULT STDMETHODCALLTYPE frameCopyPixels(IWICBitmapFrameDecode* face, const WICRect* asked, UINT stride,
                                                 UINT size, BYTE* buffer) {
    Decoder* decoder = frameOf(face)->decoder;
    const INT width = decoder->header.width, height = decoder->header.height;
    WICRect rect = {0, 0, width, height};
    HRESULT result = S_OK;
    INT y;
    /* No rectangle means the whole frame, which `rect` already holds. */
    if (asked) rect = *asked;
    /* The bounds are tested by subtraction because X + Width could overflow. Negative widths are
       ruled out first, so the subtraction cannot overflow either. In a picture 100 wide, a
       rectangle 30 wide may begin at 70 at most. */
    if (!buffer || rect.X < 0 || rect.Y < 0 || rect.Width < 0 || rect.Height < 0 || rect.X > width - rect.Width ||
        rect.Y > height - rect.Height)
        return E_INVALIDARG;
    /* An empty rectangle has to leave here: with a height of 0, the Height - 1 in the size check
       below would become a huge unsigned number. */
    if (rect.Width == 0 || rect.Height == 0) return S_OK;
    /* Computed in 64 bits. As `stride` is a 32-bit number, passing this test also proves that a
       row's byte count fits the ULONG used for reading. */
    if ((ULONGLONG)stride < (ULONGLONG)rect.Width * 4) return E_INVALIDARG;
    /* The last row needs room for its pixels but not for the padding up to the stride: 3 rows of
       10 pixels with a stride of 64 need 2 * 64 + 40 = 168 bytes. */
    if ((ULONGLONG)size < (ULONGLONG)stride * (ULONGLONG)(rect.Height - 1) + (ULONGLONG)rect.Width * 4)
        return WINCODEC_ERR_INSUFFICIENTBUFFER;
    /* Held across the whole loop: another frame's seek between a seek and its read here would
       fetch the wrong row. */
    EnterCriticalSection(&decoder->lock);
    for (y = 0; y < rect.Height && SUCCEEDED(result); ++y) {
        LARGE_INTEGER at;
        ULONG got = 0;
        const ULONG want = (ULONG)rect.Width * 4;
        /* 16 header bytes, then rows without padding, four bytes a pixel. In a picture 100 wide,
           column 10 of row 2 lies at 16 + (2 * 100 + 10) * 4 = 856. The cast comes before the
           multiplication so that large pictures do not overflow 32 bits. */
        at.QuadPart = 16 + ((LONGLONG)(rect.Y + y) * width + rect.X) * 4;
        /* Sought anew for each row, since a rectangle narrower than the picture skips the rest of
           the file's row. */
        result = IStream_Seek(decoder->stream, at, STREAM_SEEK_SET, NULL);
        if (SUCCEEDED(result)) result = IStream_Read(decoder->stream, buffer + (SIZE_T)y * stride, want, &got);
        /* A stream may report success and yet deliver fewer bytes at its end, so the count is
           compared too. */
        if (SUCCEEDED(result) && got != want) result = WINCODEC_ERR_BADIMAGE; /* cut short since it was opened */
    }
    LeaveCriticalSection(&decoder->lock);
    /* Other success codes a stream may return, such as S_FALSE, become plain S_OK. */
    return FAILED(result) ? result : S_OK;
}

static HRESULT STDMETHODCALLTYPE frameGetMetadataQueryReader(IWICBitmapFrameDecode* face, IWICMetadataQueryReader** out) {
    (void)face;
    return none((void**)out, WINCODEC_ERR_UNSUPPORTEDOPERATION);
}

static HRESULT STDMETHODCALLTYPE frameGetColorContexts(IWICBitmapFrameDecode* face, UINT count, IWICColorContext** contexts,
                                                       UINT* actual) {
    (void)face;
    (void)count;
    (void)contexts;
    return noColorContexts(actual);
}

static HRESULT STDMETHODCALLTYPE frameGetThumbnail(IWICBitmapFrameDecode* face, IWICBitmapSource** out) {
    (void)face;
    return none((void**)out, WINCODEC_ERR_CODECNOTHUMBNAIL);
}

/* The entries are matched by position: IUnknown's three, then IWICBitmapSource's, then the frame's
   own. Reordering them would send calls to the wrong function. */
static IWICBitmapFrameDecodeVtbl frameFunctions = {
    frameQueryInterface, frameAddRef,          frameRelease,           frameGetSize,
    frameGetPixelFormat, frameGetResolution,   frameCopyPalette,       frameCopyPixels,
    frameGetMetadataQueryReader, frameGetColorContexts, frameGetThumbnail};

static HRESULT STDMETHODCALLTYPE decoderQueryInterface(IWICBitmapDecoder* face, REFIID iid, void** out) {
    if (!out) return E_INVALIDARG;
    if (IsEqualIID(iid, &IID_IUnknown) || IsEqualIID(iid, &IID_IWICBitmapDecoder)) {
        *out = face;
        IWICBitmapDecoder_AddRef(face);
        return S_OK;
    }
    *out = NULL;
    return E_NOINTERFACE;
}

static ULONG STDMETHODCALLTYPE decoderAddRef(IWICBitmapDecoder* face) { return InterlockedIncrement(&decoderOf(face)->refs); }

static ULONG STDMETHODCALLTYPE decoderRelease(IWICBitmapDecoder* face) {
    Decoder* decoder = decoderOf(face);
    const ULONG left = InterlockedDecrement(&decoder->refs);
    if (left == 0) {
        /* Null when the decoder was never initialised, as when factoryCreateInstance drops one
           whose interface was refused. */
        if (decoder->stream) IStream_Release(decoder->stream);
        DeleteCriticalSection(&decoder->lock);
        HeapFree(GetProcessHeap(), 0, decoder);
        InterlockedDecrement(&objects);
    }
    return left;
}

/* The header of the QIV in `stream`, checked, and that all its pixels are there. */
static HRESULT readHeader(IStream* stream, qiv_header* header) {
    BYTE bytes[16];
    ULONG got = 0;
    LARGE_INTEGER start;
    ULARGE_INTEGER end;
    qiv_error error;
    start.QuadPart = 0;
    /* Seeks to the start first, because the stream may arrive at any position. Fewer than 16 bytes
       counts as a bad header. */
    if (FAILED(IStream_Seek(stream, start, STREAM_SEEK_SET, NULL)) || FAILED(IStream_Read(stream, bytes, 16, &got)) ||
        got != 16)
        return WINCODEC_ERR_BADHEADER;
    /* The particular error is dropped: whatever the parser refuses is reported as a bad header. */
    if (qiv_parse_header(bytes, got, header, &error) != QIV_OK) return WINCODEC_ERR_BADHEADER;
    /* Seeking zero bytes from the end yields the stream's length. Bytes beyond the pixels are
       accepted; a shorter stream is refused now, before frameCopyPixels comes to rely on those
       offsets. */
    if (FAILED(IStream_Seek(stream, start, STREAM_SEEK_END, &end)) || end.QuadPart < 16 + header->pixel_bytes)
        return WINCODEC_ERR_BADIMAGE; /* shorter than its pixels */
    return S_OK;
}

/* Tries the header and keeps nothing of it, so the decoder still has to be initialised. A stream
   that is no QIV is an answer, not a failure: S_OK with a capability of 0. */
static HRESULT STDMETHODCALLTYPE decoderQueryCapability(IWICBitmapDecoder* face, IStream* stream, DWORD* capability) {
    qiv_header header;
    (void)face;
    if (!stream || !capability) return E_INVALIDARG;
    *capability = SUCCEEDED(readHeader(stream, &header))
                      ? WICBitmapDecoderCapabilityCanDecodeAllImages | WICBitmapDecoderCapabilityCanDecodeSomeImages
                      : 0;
    return S_OK;
}

static HRESULT STDMETHODCALLTYPE decoderInitialize(IWICBitmapDecoder* face, IStream* stream, WICDecodeOptions options) {
    Decoder* decoder = decoderOf(face);
    HRESULT result;
    (void)options;
    if (!stream) return E_INVALIDARG;
    /* The test of `stream` and its setting happen under one lock, so two threads initialising
       together cannot both succeed. */
    EnterCriticalSection(&decoder->lock);
    if (decoder->stream) {
        /* A second stream is refused because existing frames depend on the first one and its
           header. */
        result = WINCODEC_ERR_WRONGSTATE;
    } else {
        result = readHeader(stream, &decoder->header);
        if (SUCCEEDED(result)) {
            /* Set once the header has passed, so after a failure the decoder still counts as
               uninitialised and may be given another stream. */
            decoder->stream = stream;
            IStream_AddRef(stream);
        }
    }
    LeaveCriticalSection(&decoder->lock);
    return result;
}

static HRESULT STDMETHODCALLTYPE decoderGetContainerFormat(IWICBitmapDecoder* face, GUID* format) {
    (void)face;
    if (!format) return E_INVALIDARG;
    *format = GUID_ContainerFormatQiv;
    return S_OK;
}

/* Asks WIC itself for the description, which it builds from the registry; this therefore depends
   on what DllRegisterServer wrote. */
static HRESULT STDMETHODCALLTYPE decoderGetDecoderInfo(IWICBitmapDecoder* face, IWICBitmapDecoderInfo** out) {
    IWICImagingFactory* factory = NULL;
    IWICComponentInfo* info = NULL;
    HRESULT result;
    (void)face;
    if (!out) return E_INVALIDARG;
    *out = NULL;
    result = CoCreateInstance(&CLSID_WICImagingFactory, NULL, CLSCTX_INPROC_SERVER, &IID_IWICImagingFactory, (void**)&factory);
    if (SUCCEEDED(result)) result = IWICImagingFactory_CreateComponentInfo(factory, &CLSID_QivDecoder, &info);
    /* Puts a reference of the caller's own in `out`, so the two releases below are right after
       success and failure alike. */
    if (SUCCEEDED(result)) result = IWICComponentInfo_QueryInterface(info, &IID_IWICBitmapDecoderInfo, (void**)out);
    if (info) IWICComponentInfo_Release(info);
    if (factory) IWICImagingFactory_Release(factory);
    return result;
}

static HRESULT STDMETHODCALLTYPE decoderCopyPalette(IWICBitmapDecoder* face, IWICPalette* palette) {
    (void)face;
    (void)palette;
    return WINCODEC_ERR_PALETTEUNAVAILABLE;
}

static HRESULT STDMETHODCALLTYPE decoderGetMetadataQueryReader(IWICBitmapDecoder* face, IWICMetadataQueryReader** out) {
    (void)face;
    return none((void**)out, WINCODEC_ERR_UNSUPPORTEDOPERATION);
}

static HRESULT STDMETHODCALLTYPE decoderGetPreview(IWICBitmapDecoder* face, IWICBitmapSource** out) {
    (void)face;
    return none((void**)out, WINCODEC_ERR_UNSUPPORTEDOPERATION);
}

static HRESULT STDMETHODCALLTYPE decoderGetColorContexts(IWICBitmapDecoder* face, UINT count, IWICColorContext** contexts,
                                                         UINT* actual) {
    (void)face;
    (void)count;
    (void)contexts;
    return noColorContexts(actual);
}

static HRESULT STDMETHODCALLTYPE decoderGetThumbnail(IWICBitmapDecoder* face, IWICBitmapSource** out) {
    (void)face;
    return none((void**)out, WINCODEC_ERR_CODECNOTHUMBNAIL);
}

static HRESULT STDMETHODCALLTYPE decoderGetFrameCount(IWICBitmapDecoder* face, UINT* count) {
    /* Before initialisation the count is set to 0 and the call also fails, so a caller looking at
       either one learns of it. */
    if (!count) return E_INVALIDARG;
    *count = decoderOf(face)->stream ? 1 : 0;
    return decoderOf(face)->stream ? S_OK : WINCODEC_ERR_NOTINITIALIZED;
}

/* Makes a new frame at each call; frames of one decoder share its stream, lock and header. */
static HRESULT STDMETHODCALLTYPE decoderGetFrame(IWICBitmapDecoder* face, UINT index, IWICBitmapFrameDecode** out) {
    Decoder* decoder = decoderOf(face);
    Frame* frame;
    if (!out) return E_INVALIDARG;
    *out = NULL;
    /* Tested before the index, so an uninitialised decoder says so whatever frame is asked for. */
    if (!decoder->stream) return WINCODEC_ERR_NOTINITIALIZED;
    if (index != 0) return WINCODEC_ERR_FRAMEMISSING;
    frame = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof *frame);
    if (!frame) return E_OUTOFMEMORY;
    frame->face.lpVtbl = &frameFunctions;
    /* This first reference belongs to the caller, who gets it through `out`. */
    frame->refs = 1;
    frame->decoder = decoder;
    /* Matched by the release in frameRelease; without it the frame's `decoder` could be left
       pointing at freed memory. */
    IWICBitmapDecoder_AddRef(face);
    InterlockedIncrement(&objects);
    *out = &frame->face;
    return S_OK;
}

static IWICBitmapDecoderVtbl decoderFunctions = {
    decoderQueryInterface,  decoderAddRef,        decoderRelease,          decoderQueryCapability,
    decoderInitialize,      decoderGetContainerFormat, decoderGetDecoderInfo, decoderCopyPalette,
    decoderGetMetadataQueryReader, decoderGetPreview, decoderGetColorContexts, decoderGetThumbnail,
    decoderGetFrameCount,   decoderGetFrame};

/* ---- The class factory ---------------------------------------------- */

static HRESULT STDMETHODCALLTYPE factoryQueryInterface(IClassFactory* face, REFIID iid, void** out) {
    if (!out) return E_INVALIDARG;
    if (IsEqualIID(iid, &IID_IUnknown) || IsEqualIID(iid, &IID_IClassFactory)) {
        *out = face;
        /* No reference is counted here, as the factory is not allocated and its AddRef and Release
           do nothing. */
        return S_OK;
    }
    *out = NULL;
    return E_NOINTERFACE;
}

/* The factory is static: it lives as long as the DLL. */
static ULONG STDMETHODCALLTYPE factoryAddRef(IClassFactory* face) {
    (void)face;
    /* Fixed numbers stand in for a count: 2 after adding and 1 after releasing, so that it does
       not appear to have reached zero. */
    return 2;
}

static ULONG STDMETHODCALLTYPE factoryRelease(IClassFactory* face) {
    (void)face;
    return 1;
}

static HRESULT STDMETHODCALLTYPE factoryCreateInstance(IClassFactory* face, IUnknown* outer, REFIID iid, void** out) {
    Decoder* decoder;
    HRESULT result;
    (void)face;
    if (!out) return E_INVALIDARG;
    *out = NULL;
    /* The decoder cannot be made part of another object, so an outer object is refused. */
    if (outer) return CLASS_E_NOAGGREGATION;
    /* The zeroed memory leaves `stream` null, which is the uninitialised state. */
    decoder = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof *decoder);
    if (!decoder) return E_OUTOFMEMORY;
    decoder->face.lpVtbl = &decoderFunctions;
    decoder->refs = 1;
    InitializeCriticalSection(&decoder->lock);
    /* Counted before the release below, which counts down again if it destroys the decoder. */
    InterlockedIncrement(&objects);
    /* The decoder starts with one reference held by this function. If `iid` is known the count
       goes 1, 2 and, after the release, 1, which is the caller's; if not, it goes from 1 to 0 and
       the release frees the decoder. */
    result = IWICBitmapDecoder_QueryInterface(&decoder->face, iid, out);
    IWICBitmapDecoder_Release(&decoder->face);
    return result;
}

static HRESULT STDMETHODCALLTYPE factoryLockServer(IClassFactory* face, BOOL lock) {
    (void)face;
    /* A lock counts like a living object, which keeps the DLL loaded while a client holds the
       factory but no decoder. */
    if (lock)
        InterlockedIncrement(&objects);
    else
        InterlockedDecrement(&objects);
    return S_OK;
}

static IClassFactoryVtbl factoryFunctions = {factoryQueryInterface, factoryAddRef, factoryRelease,
                                             factoryCreateInstance, factoryLockServer};
static IClassFactory factory = {&factoryFunctions};

/* ---- The DLL's entry points ----------------------------------------- */

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    (void)reserved;
    if (reason == DLL_PROCESS_ATTACH) {
        module = instance;
        /* Thread starts and ends are of no use here, so Windows is told not to report them. */
        DisableThreadLibraryCalls(instance);
    }
    return TRUE;
}

__declspec(dllexport) HRESULT WINAPI DllGetClassObject(REFCLSID clsid, REFIID iid, void** out) {
    if (!out) return E_INVALIDARG;
    *out = NULL;
    /* The decoder is the one class served; the static factory answers for it and checks the
       interface itself. */
    if (!IsEqualCLSID(clsid, &CLSID_QivDecoder)) return CLASS_E_CLASSNOTAVAILABLE;
    return IClassFactory_QueryInterface(&factory, iid, out);
}

/* S_OK lets COM unload the DLL, so it may be given only when no object or lock still needs this
   code. */
__declspec(dllexport) HRESULT WINAPI DllCanUnloadNow(void) { return objects == 0 ? S_OK : S_FALSE; }

/* `text` must hold 39 characters: 32 hexadecimal digits, 4 hyphens, 2 braces and the ending null. */
static void guidText(const GUID* guid, WCHAR* text) { StringFromGUID2(guid, text, 39); }

static LONG setString(HKEY key, const WCHAR* name, const WCHAR* value) {
    /* The registry wants the size in bytes with the ending null: ".qiv" is 5 characters, so 10
       bytes. A null `name` sets the key's default value. */
    return RegSetValueExW(key, name, 0, REG_SZ, (const BYTE*)value, (DWORD)((wcslen(value) + 1) * sizeof(WCHAR)));
}

static LONG setDword(HKEY key, const WCHAR* name, DWORD value) {
    return RegSetValueExW(key, name, 0, REG_DWORD, (const BYTE*)&value, sizeof value);
}

/* Where the registration goes: HKEY_LOCAL_MACHINE or HKEY_CURRENT_USER. */
static HKEY root;

/* <root>\Software\Classes\<path>, made. */
static LONG makeKey(const WCHAR* path, HKEY* key) {
    WCHAR full[512];
    swprintf(full, 512, L"Software\\Classes\\%ls", path);
    /* Missing parent keys are made too, and an existing key is opened. `root` must be chosen
       beforehand, and the caller closes the key. The result is a Win32 error code, not an HRESULT. */
    return RegCreateKeyExW(root, full, 0, NULL, 0, KEY_WRITE, NULL, key, NULL);
}

__declspec(dllexport) HRESULT WINAPI DllRegisterServer(void) {
    WCHAR decoder[39], container[39], vendor[39], category[39], format[39], path[MAX_PATH], key[512];
    HKEY k;
    LONG e = ERROR_SUCCESS;
    /* The bytes a QIV file begins with; a mask of 0xFF makes every bit of each byte count. */
    static const BYTE pattern[3] = {'Q', 'I', 'V'}, mask[3] = {0xFF, 0xFF, 0xFF};
    if (!GetModuleFileNameW(module, path, MAX_PATH)) return HRESULT_FROM_WIN32(GetLastError());
    guidText(&CLSID_QivDecoder, decoder);
    guidText(&GUID_ContainerFormatQiv, container);
    guidText(&GUID_VendorQivconv, vendor);
    guidText(&CATID_WICBitmapDecoders, category);
    guidText(&GUID_WICPixelFormat32bppBGRA, format);

    swprintf(key, 512, L"CLSID\\%ls", decoder);
    /* The first key decides the place: if it cannot be made for the whole machine, `root` changes
       to the current user, and the keys made after it follow. */
    root = HKEY_LOCAL_MACHINE;
    if (makeKey(key, &k) != ERROR_SUCCESS) {
        root = HKEY_CURRENT_USER;
        if ((e = makeKey(key, &k)) != ERROR_SUCCESS) return HRESULT_FROM_WIN32(e);
    }
    setString(k, NULL, L"QIV Decoder");
    setString(k, L"FriendlyName", L"QIV Decoder");
    setString(k, L"Author", L"The qivconv developers");
    setString(k, L"Vendor", vendor);
    setString(k, L"Version", L"1.0.0");
    setString(k, L"ContainerFormat", container);
    setString(k, L"FileExtensions", L".qiv");
    setString(k, L"MimeTypes", L"image/x-qiv");
    setDword(k, L"SupportAnimation", 0);
    setDword(k, L"SupportChromakey", 0);
    setDword(k, L"SupportLossless", 1);
    setDword(k, L"SupportMultiframe", 0);
    RegCloseKey(k);

    swprintf(key, 512, L"CLSID\\%ls\\InprocServer32", decoder);
    if ((e = makeKey(key, &k)) != ERROR_SUCCESS) return HRESULT_FROM_WIN32(e);
    setString(k, NULL, path);
    /* COM may call the decoder from any kind of apartment directly, which is why counts are
       interlocked and stream reads take a lock. */
    setString(k, L"ThreadingModel", L"Both");
    RegCloseKey(k);

    /* The key's name is the whole message: it lists the pixel format the decoder delivers and has
       to agree with frameGetPixelFormat. */
    swprintf(key, 512, L"CLSID\\%ls\\Formats\\%ls", decoder, format);
    if ((e = makeKey(key, &k)) != ERROR_SUCCESS) return HRESULT_FROM_WIN32(e);
    RegCloseKey(k);

    swprintf(key, 512, L"CLSID\\%ls\\Patterns\\0", decoder);
    if ((e = makeKey(key, &k)) != ERROR_SUCCESS) return HRESULT_FROM_WIN32(e);
    /* WIC picks a decoder by content: 3 bytes at position 0, counted from the start because
       EndOfStream is 0, are compared with the pattern. */
    setDword(k, L"Position", 0);
    setDword(k, L"Length", 3);
    RegSetValueExW(k, L"Pattern", 0, REG_BINARY, pattern, sizeof pattern);
    RegSetValueExW(k, L"Mask", 0, REG_BINARY, mask, sizeof mask);
    setDword(k, L"EndOfStream", 0);
    RegCloseKey(k);

    /* WIC finds decoders by listing the instances under this category; without this entry the
       class would be registered with COM yet not found by WIC. */
    swprintf(key, 512, L"CLSID\\%ls\\Instance\\%ls", category, decoder);
    if ((e = makeKey(key, &k)) != ERROR_SUCCESS) return HRESULT_FROM_WIN32(e);
    setString(k, L"CLSID", decoder);
    setString(k, L"FriendlyName", L"QIV Decoder");
    RegCloseKey(k);

    /* The file type: a picture, its thumbnails made by Windows' own WIC
     * thumbnail provider. */
    if ((e = makeKey(L".qiv", &k)) != ERROR_SUCCESS) return HRESULT_FROM_WIN32(e);
    setString(k, L"Content Type", L"image/x-qiv");
    setString(k, L"PerceivedType", L"image");
    RegCloseKey(k);
    if ((e = makeKey(L".qiv\\ShellEx\\{e357fccd-a995-4576-b01f-234630154e96}", &k)) != ERROR_SUCCESS)
        return HRESULT_FROM_WIN32(e);
    /* Names the thumbnail handler's class, which is not this DLL's; the handler reaches the
       decoder through WIC. */
    setString(k, NULL, L"{C7657C4A-9F68-40fa-A8DF-96C7096F5D8B}");
    RegCloseKey(k);
    return S_OK;
}

/* Removed from both places it may have been registered in. */
static void removeKey(const WCHAR* path) {
    WCHAR full[512];
    swprintf(full, 512, L"Software\\Classes\\%ls", path);
    /* Deletes the key with everything below it. The results are ignored since the key is commonly
       absent from one of the two places. */
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, full);
    RegDeleteTreeW(HKEY_CURRENT_USER, full);
}

__declspec(dllexport) HRESULT WINAPI DllUnregisterServer(void) {
    WCHAR decoder[39], category[39], key[512];
    guidText(&CLSID_QivDecoder, decoder);
    guidText(&CATID_WICBitmapDecoders, category);
    /* The category's entry goes first, so that WIC does not list a decoder whose class is already
       gone. */
    swprintf(key, 512, L"CLSID\\%ls\\Instance\\%ls", category, decoder);
    removeKey(key);
    /* Takes the InprocServer32, Formats and Patterns keys below it along. */
    swprintf(key, 512, L"CLSID\\%ls", decoder);
    removeKey(key);
    removeKey(L".qiv\\ShellEx\\{e357fccd-a995-4576-b01f-234630154e96}");
    removeKey(L".qiv");
    return S_OK;
}
