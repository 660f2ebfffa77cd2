/* QIV in gdk-pixbuf, so that viewers and file managers show results: a
 * loader module that takes the bytes as they come (the header through
 * libqiv, then the rows straight into the pixbuf: nothing but the pixbuf
 * is held, whatever the file's size). A QIV does not say its colour order;
 * its bytes are taken as BGRA, the order qivtool writes unless told
 * otherwise. */
#define GDK_PIXBUF_ENABLE_BACKEND
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gmodule.h>
#undef GDK_PIXBUF_ENABLE_BACKEND

#include <qiv.h>

#include <string.h>

typedef struct {
    GdkPixbufModuleSizeFunc size_func;
    GdkPixbufModulePreparedFunc prepared_func;
    GdkPixbufModuleUpdatedFunc updated_func;
    gpointer user_data;
    guint8 header[16];
    gsize headerBytes;
    qiv_header qiv;
    GdkPixbuf* pixbuf;
    guint64 pixelBytes; /* of the rows, taken so far */
    gboolean failed;
} Loading;

static GQuark errorDomain(void) { return GDK_PIXBUF_ERROR; }

static gpointer beginLoad(GdkPixbufModuleSizeFunc size_func, GdkPixbufModulePreparedFunc prepared_func,
                          GdkPixbufModuleUpdatedFunc updated_func, gpointer user_data, GError** error) {
    Loading* loading = g_try_new0(Loading, 1);
    if (!loading) {
        g_set_error_literal(error, errorDomain(), GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY, "QIV: out of memory");
        return NULL;
    }
    loading->size_func = size_func;
    loading->prepared_func = prepared_func;
    loading->updated_func = updated_func;
    loading->user_data = user_data;
    return loading;
}

/* The header has come: the pixbuf, once the caller agrees to its size. */
static gboolean takeHeader(Loading* loading, GError** error) {
    qiv_error why;
    gint width, height;
    if (qiv_parse_header(loading->header, sizeof loading->header, &loading->qiv, &why) != QIV_OK) {
        g_set_error(error, errorDomain(), GDK_PIXBUF_ERROR_CORRUPT_IMAGE, "QIV: %s", why.reason);
        return FALSE;
    }
    /* The pixbuf is made before any row comes: no larger than qivtool
     * converts by default, whatever a header announces. */
    if ((guint64)loading->qiv.width * (guint64)loading->qiv.height > (guint64)QIV_DEFAULT_MAX_PIXELS) {
        g_set_error(error, errorDomain(), GDK_PIXBUF_ERROR_CORRUPT_IMAGE,
                    "QIV: a picture of %d x %d pixels, more than the %" G_GUINT64_FORMAT " this loader takes",
                    loading->qiv.width, loading->qiv.height, (guint64)QIV_DEFAULT_MAX_PIXELS);
        return FALSE;
    }
    width = loading->qiv.width;
    height = loading->qiv.height;
    if (loading->size_func) {
        (*loading->size_func)(&width, &height, loading->user_data);
        if (width == 0 || height == 0) {
            g_set_error_literal(error, errorDomain(), GDK_PIXBUF_ERROR_FAILED, "QIV: the size was refused");
            return FALSE;
        }
    }
    loading->pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, loading->qiv.width, loading->qiv.height);
    if (!loading->pixbuf) {
        g_set_error(error, errorDomain(), GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                    "QIV: out of memory for a picture of %d x %d pixels", loading->qiv.width, loading->qiv.height);
        return FALSE;
    }
    if (loading->prepared_func) (*loading->prepared_func)(loading->pixbuf, NULL, loading->user_data);
    return TRUE;
}

/* Bytes of the rows into the pixbuf, each pixel's blue and red swapped as
 * it lands. */
static void takeRows(Loading* loading, const guint8* bytes, gsize size) {
    const guint64 rowBytes = (guint64)loading->qiv.width * 4;
    const int stride = gdk_pixbuf_get_rowstride(loading->pixbuf);
    guint8* pixels = gdk_pixbuf_get_pixels(loading->pixbuf);
    const guint64 firstRow = loading->pixelBytes / rowBytes;
    guint64 row, end;
    while (size > 0 && loading->pixelBytes < loading->qiv.pixel_bytes) {
        const guint64 at = loading->pixelBytes;
        const guint64 y = at / rowBytes, x = at % rowBytes;
        guint64 n = rowBytes - x;
        guint8* out = pixels + y * (guint64)stride + x;
        guint64 i;
        if (n > size) n = size;
        memcpy(out, bytes, (size_t)n);
        /* Swapped a whole pixel at a time: one cut across a pixel waits. */
        for (i = (4 - x % 4) % 4; i + 4 <= n; i += 4) {
            const guint8 blue = out[i];
            out[i] = out[i + 2];
            out[i + 2] = blue;
        }
        if (x % 4 != 0 && x - x % 4 + 4 <= x + n) {
            guint8* pixel = out - x % 4;
            const guint8 blue = pixel[0];
            pixel[0] = pixel[2];
            pixel[2] = blue;
        }
        loading->pixelBytes += n;
        bytes += n;
        size -= (gsize)n;
    }
    end = loading->pixelBytes / rowBytes;
    row = firstRow;
    if (end > row && loading->updated_func)
        (*loading->updated_func)(loading->pixbuf, 0, (int)row, loading->qiv.width, (int)(end - row), loading->user_data);
}

static gboolean loadIncrement(gpointer context, const guchar* buf, guint size, GError** error) {
    Loading* loading = context;
    if (loading->failed) return FALSE;
    if (loading->headerBytes < sizeof loading->header) {
        gsize n = sizeof loading->header - loading->headerBytes;
        if (n > size) n = size;
        memcpy(loading->header + loading->headerBytes, buf, n);
        loading->headerBytes += n;
        buf += n;
        size -= (guint)n;
        if (loading->headerBytes < sizeof loading->header) return TRUE;
        if (!takeHeader(loading, error)) {
            loading->failed = TRUE;
            return FALSE;
        }
    }
    if (size > 0) takeRows(loading, buf, size);
    return TRUE;
}

static gboolean stopLoad(gpointer context, GError** error) {
    Loading* loading = context;
    gboolean whole = !loading->failed;
    if (whole && loading->headerBytes < sizeof loading->header) {
        g_set_error_literal(error, errorDomain(), GDK_PIXBUF_ERROR_CORRUPT_IMAGE, "QIV: not a QIV file");
        whole = FALSE;
    } else if (whole && loading->pixelBytes < loading->qiv.pixel_bytes) {
        g_set_error_literal(error, errorDomain(), GDK_PIXBUF_ERROR_CORRUPT_IMAGE, "QIV: shorter than its pixels");
        whole = FALSE;
    }
    if (loading->pixbuf) g_object_unref(loading->pixbuf);
    g_free(loading);
    return whole;
}

G_MODULE_EXPORT void fill_vtable(GdkPixbufModule* module);
G_MODULE_EXPORT void fill_info(GdkPixbufFormat* info);

G_MODULE_EXPORT void fill_vtable(GdkPixbufModule* module) {
    module->begin_load = beginLoad;
    module->stop_load = stopLoad;
    module->load_increment = loadIncrement;
}

G_MODULE_EXPORT void fill_info(GdkPixbufFormat* info) {
    static GdkPixbufModulePattern signature[] = {{(char*)"QIV", NULL, 100}, {NULL, NULL, 0}};
    static gchar* mimeTypes[] = {(gchar*)"image/x-qiv", NULL};
    static gchar* extensions[] = {(gchar*)"qiv", NULL};
    info->name = (gchar*)"qiv";
    info->signature = signature;
    info->description = (gchar*)"QIV picture";
    info->mime_types = mimeTypes;
    info->extensions = extensions;
    info->flags = GDK_PIXBUF_FORMAT_THREADSAFE;
    info->license = (gchar*)"MIT";
}
