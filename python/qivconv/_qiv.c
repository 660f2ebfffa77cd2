/* The Python face of libqiv: a few functions and two handle types over the
 * C API. The GIL is let go of while the library reads or converts. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <qiv.h>

#include <string.h>

/* Wraps libqiv for Python by parsing arguments, calling the library and turning its results into
   Python objects. Conversion is one call that ends in a dict or a bytes object, while reading goes
   through a handle: an open function makes a QivFile or Picture, copies the header or info into
   it, and read_rows then fetches bands until close or deallocation gives the library handle up.
   Library failures are filled into a qiv_error on the caller's stack and become a QivError through
   raise(). QivError and the two static type objects are shared by the whole process and must be
   set up by the module's init before anything else runs. */
static PyObject* QivError;

/* Raises QivError(reason) with .status and .reason set. */
static PyObject* raise(const qiv_error* error) {
    /* Returns NULL whatever happens, so a caller can write `return raise(&error)` and hand Python
       the failure in one step. It must run with the GIL held, hence after Py_END_ALLOW_THREADS. */
    PyObject* exception = PyObject_CallFunction(QivError, "s", error->reason);
    if (!exception) return NULL;
    PyObject* status = PyLong_FromLong((long)error->status);
    PyObject* reason = PyUnicode_DecodeUTF8(error->reason, (Py_ssize_t)strlen(error->reason), "surrogateescape");
    /* If either value could not be made, the exception still goes out, only without the two
       attributes. */
    if (status && reason) {
        PyObject_SetAttrString(exception, "status", status);
        PyObject_SetAttrString(exception, "reason", reason);
    }
    Py_XDECREF(status);
    Py_XDECREF(reason);
    /* PyErr_SetObject takes its own reference, so the one from the call above is dropped next. */
    PyErr_SetObject(QivError, exception);
    Py_DECREF(exception);
    return NULL;
}

/* "bgra" / "rgba" / None (the default given) to a qiv_order; -1 on error. */
static int orderOf(PyObject* value, int absent) {
    /* `absent` is what the caller wants for a missing order: convert passes -1, fileReadRows the
       file's own order, pictureReadRows RGBA. */
    if (!value || value == Py_None) return absent;
    if (PyUnicode_Check(value)) {
        if (PyUnicode_CompareWithASCIIString(value, "bgra") == 0) return QIV_ORDER_BGRA;
        if (PyUnicode_CompareWithASCIIString(value, "rgba") == 0) return QIV_ORDER_RGBA;
    }
    /* Reached by an unknown word and by a value that is not a str alike. The failure value is -2,
       because convert already uses -1 for "no order given"; callers test for -2, and the two must
       stay distinct. */
    PyErr_SetString(PyExc_ValueError, "order must be \"bgra\", \"rgba\" or None");
    return -2;
}

/* Every order other than RGBA is named "bgra". */
static const char* orderName(qiv_order order) { return order == QIV_ORDER_RGBA ? "rgba" : "bgra"; }

/* A path (str, bytes or os.PathLike) as the bytes the library takes, or None. */
static int pathOf(PyObject* value, PyObject** bytes) {
    *bytes = NULL;
    /* None counts as success with *bytes left NULL, so the return value alone does not tell
       whether there is a path. Otherwise *bytes is a new reference the caller must release, and
       zero means a Python exception is set. Success is any nonzero value, not necessarily 1. */
    if (!value || value == Py_None) return 1;
    return PyUnicode_FSConverter(value, bytes);
}

/* Borrows the characters inside the bytes object, so the pointer is good only while the caller
   holds its reference. */
static const char* text(PyObject* bytes) { return bytes ? PyBytes_AS_STRING(bytes) : NULL; }

/* ---- convert ----------------------------------------------------------- */

static PyObject* convertedDict(const qiv_converted* made, PyObject* result) {
    /* "result" is the object the caller passed as `out`, not its encoded bytes, so a Path comes
       back as the same Path. Format "O" takes a new reference to it. */
    return Py_BuildValue("{s:i,s:i,s:s,s:s,s:K,s:O}", "width", (int)made->width, "height", (int)made->height, "format",
                         made->kind, "order", orderName(made->order), "bytes", (unsigned long long)made->bytes,
                         "result", result ? result : Py_None);
}

/* Writes to a file when `out` is given, and otherwise returns the converted bytes. The argument
   objects are borrowed, while the encoded paths and type are owned here and released at `done`. */
static PyObject* convert(PyObject* self, PyObject* args, PyObject* kwargs) {
    static char* names[] = {"picture", "mask", "out", "order", "max_pixels", "type", NULL};
    PyObject *pictureArg, *maskArg = Py_None, *outArg = Py_None, *orderArg = Py_None, *typeArg = Py_None;
    unsigned long long maxPixels = 0;
    /* All start as NULL so that `done` can release them with Py_XDECREF however far the function
       got, and so that `answer` already means failure. */
    PyObject *picture = NULL, *mask = NULL, *out = NULL, *type = NULL, *answer = NULL;
    qiv_convert_options options;
    qiv_converted made;
    qiv_error error;
    qiv_status status;
    (void)self;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OOOKO", names, &pictureArg, &maskArg, &outArg, &orderArg,
                                     &maxPixels, &typeArg))
        return NULL;
    qiv_convert_options_init(&options);
    /* -1 stands for no order asked for, and is passed on to the library as it is. */
    options.order = orderOf(orderArg, -1);
    options.max_pixels = maxPixels;
    /* Nothing is owned yet, so a plain return is enough; from the next line on, failures have to
       go through `done`. */
    if (options.order == -2) return NULL;
    /* The conversions stop at the first failure. If the mask's fails, the picture's bytes are
       already held and `done` frees them. */
    if (!pathOf(pictureArg, &picture) || !pathOf(maskArg, &mask) || !pathOf(outArg, &out)) goto done;
    if (typeArg != Py_None) {
        if (!PyUnicode_Check(typeArg)) {
            PyErr_SetString(PyExc_TypeError, "type must be a str or None");
            goto done;
        }
        type = PyUnicode_AsUTF8String(typeArg);
        if (!type) goto done;
        /* options.type points into `type`, which therefore has to live until the conversion has
           returned. */
        options.type = PyBytes_AS_STRING(type);
    }
    /* A NULL here means `out` was None, as pathOf left it. */
    if (out) {
        /* No Python object may be touched between these macros. text() only reads pointers out of
           bytes objects this call owns, so they cannot go away meanwhile. */
        Py_BEGIN_ALLOW_THREADS
        status = qiv_convert(text(picture), text(mask), text(out), &options, &made, &error);
        Py_END_ALLOW_THREADS
        answer = status == QIV_OK ? convertedDict(&made, outArg) : raise(&error);
    } else {
        void* data = NULL;
        size_t size = 0;
        Py_BEGIN_ALLOW_THREADS
        status = qiv_convert_to_memory(text(picture), text(mask), &options, &data, &size, &made, &error);
        Py_END_ALLOW_THREADS
        if (status == QIV_OK) {
            /* The bytes object gets a copy, so the library's buffer is freed right after, even
               when making the copy failed and answer is NULL. */
            answer = PyBytes_FromStringAndSize((const char*)data, (Py_ssize_t)size);
            qiv_free(data);
        } else {
            /* The returned NULL can be ignored, since `answer` is still NULL and the exception is
               set. */
            raise(&error);
        }
    }
/* Success and failure both end here; with a NULL answer the exception is already set. */
done:
    Py_XDECREF(picture);
    Py_XDECREF(mask);
    Py_XDECREF(out);
    Py_XDECREF(type);
    return answer;
}

static PyObject* makeHeader(PyObject* self, PyObject* args) {
    int width, height;
    uint8_t header[16];
    qiv_error error;
    (void)self;
    if (!PyArg_ParseTuple(args, "ii", &width, &height)) return NULL;
    /* The library fills the 16 bytes on the stack, and they are copied into a new bytes object on
       return. */
    if (qiv_make_header(width, height, header, &error) != QIV_OK) return raise(&error);
    return PyBytes_FromStringAndSize((const char*)header, 16);
}

/* `with` for both handle types: the handle itself, closed at the end
 * through its own close(). */
static PyObject* enter(PyObject* self, PyObject* unused) {
    (void)unused;
    /* The caller of __enter__ receives a new reference, so self needs one more. */
    Py_INCREF(self);
    return self;
}

static PyObject* leave(PyObject* self, PyObject* args) {
    /* Looked up by name, so one function serves both types. If close() fails, its exception is
       passed on. */
    PyObject* closed = PyObject_CallMethod(self, "close", NULL);
    (void)args;
    if (!closed) return NULL;
    Py_DECREF(closed);
    /* False tells `with` not to swallow an exception raised in its body. */
    Py_RETURN_FALSE;
}

/* ---- QivFile ----------------------------------------------------------- */

typedef struct {
    /* The object comes from PyObject_New, which does not clear these fields. `file` and
       `holdsMemory` must therefore be set before any Py_DECREF can reach fileDealloc. */
    PyObject_HEAD
    qiv_file* file;
    /* Copied once at opening, so the getters still answer after close(). */
    qiv_header header;
    Py_buffer memory; /* the bytes of one opened from memory, held */
    /* Nonzero exactly while `memory` holds a buffer that has to be released. */
    int holdsMemory;
} QivFile;

/* Used by close(), by `with` through it, and by deallocation. Each part clears its mark once done,
   so a second call does nothing. */
static void fileClose(QivFile* self) {
    /* The handle was opened over the bytes of `memory` when there are any, so it is closed before
       they are let go. */
    if (self->file) {
        qiv_close(self->file);
        self->file = NULL;
    }
    if (self->holdsMemory) {
        PyBuffer_Release(&self->memory);
        self->holdsMemory = 0;
    }
}

/* Also runs for half-opened objects, when an open function drops its only reference after a
   failure. */
static void fileDealloc(QivFile* self) {
    fileClose(self);
    Py_TYPE(self)->tp_free((PyObject*)self);
}

/* Declared ahead of its contents because the open functions need its address, while its tables
   need the methods defined below. */
static PyTypeObject QivFileType;

static PyObject* openPath(PyObject* self, PyObject* args) {
    PyObject* pathArg;
    PyObject* path = NULL;
    qiv_error error;
    QivFile* opened;
    (void)self;
    /* The parsed argument is borrowed, but `path` is a new reference, dropped as soon as the open
       has returned. */
    if (!PyArg_ParseTuple(args, "O", &pathArg) || !pathOf(pathArg, &path)) return NULL;
    opened = PyObject_New(QivFile, &QivFileType);
    if (!opened) {
        Py_DECREF(path);
        return NULL;
    }
    /* Set before the open, so that a failed one can be deallocated without releasing a buffer that
       was never taken. */
    opened->holdsMemory = 0;
    /* The new object is not yet visible to other threads, so its field may be filled without the
       GIL. */
    Py_BEGIN_ALLOW_THREADS
    opened->file = qiv_open(PyBytes_AS_STRING(path), &error);
    Py_END_ALLOW_THREADS
    Py_DECREF(path);
    if (!opened->file) {
        /* Deallocation finds a NULL file and no buffer, and only frees the object. The reason
           lives in `error` on the stack, so raising afterwards is fine. */
        Py_DECREF(opened);
        return raise(&error);
    }
    qiv_get_header(opened->file, &opened->header);
    return (PyObject*)opened;
}

static PyObject* openBytes(PyObject* self, PyObject* args) {
    PyObject* data;
    qiv_error error;
    QivFile* opened;
    (void)self;
    if (!PyArg_ParseTuple(args, "O", &data)) return NULL;
    opened = PyObject_New(QivFile, &QivFileType);
    if (!opened) return NULL;
    /* Both fields are cleared first, because a failed PyObject_GetBuffer below already drops the
       object and runs fileClose. */
    opened->file = NULL;
    opened->holdsMemory = 0;
    /* PyBUF_SIMPLE asks for plain contiguous bytes. The view keeps its owner alive until released,
       and a bytearray, for one, refuses to be resized meanwhile. */
    if (PyObject_GetBuffer(data, &opened->memory, PyBUF_SIMPLE) != 0) {
        Py_DECREF(opened);
        return NULL;
    }
    /* Set only once the buffer is held; from here on deallocation releases it, which covers the
       failed open below. */
    opened->holdsMemory = 1;
    opened->file = qiv_open_memory(opened->memory.buf, (size_t)opened->memory.len, &error);
    if (!opened->file) {
        Py_DECREF(opened);
        return raise(&error);
    }
    qiv_get_header(opened->file, &opened->header);
    return (PyObject*)opened;
}

/* Rows into a buffer the caller gives, or a new bytes object. */
static PyObject* fileReadRows(QivFile* self, PyObject* args, PyObject* kwargs) {
    static char* names[] = {"first", "count", "order", "into", NULL};
    unsigned int first, count;
    PyObject *orderArg = Py_None, *into = Py_None, *answer = NULL;
    int order;
    qiv_error error;
    qiv_status status;
    size_t size;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "II|OO", names, &first, &count, &orderArg, &into)) return NULL;
    /* A closed file keeps its header but has a NULL handle, so this must come before the read. */
    if (!self->file) {
        PyErr_SetString(PyExc_ValueError, "the QIV is closed");
        return NULL;
    }
    /* With no order given, rows come in the order the header names. */
    order = orderOf(orderArg, (int)self->header.order);
    if (order == -2) return NULL;
    /* The casts make the product a size_t: on a 64-bit system 70000 rows of 20000 pixels give
       5600000000 bytes, more than 32 bits hold. */
    size = (size_t)count * (size_t)self->header.width * 4;
    if (into == Py_None) {
        /* A NULL source makes a bytes object with unset contents. Writing into it is allowed only
           because nobody else has seen it yet; on failure it is dropped, never returned. */
        answer = PyBytes_FromStringAndSize(NULL, (Py_ssize_t)size);
        if (!answer) return NULL;
        Py_BEGIN_ALLOW_THREADS
        status = qiv_read_rows(self->file, first, count, (qiv_order)order, PyBytes_AS_STRING(answer), &error);
        Py_END_ALLOW_THREADS
        if (status != QIV_OK) {
            Py_DECREF(answer);
            return raise(&error);
        }
        return answer;
    } else {
        Py_buffer view;
        /* Read-only or non-contiguous objects are refused here with Python's own exception. */
        if (PyObject_GetBuffer(into, &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) != 0) return NULL;
        /* view.len counts bytes, not items. A longer buffer is accepted; 2 rows of 100 pixels need
           at least 800 bytes. */
        if ((size_t)view.len < size) {
            PyBuffer_Release(&view);
            PyErr_SetString(PyExc_ValueError, "the buffer is smaller than the rows");
            return NULL;
        }
        /* The view is still held during the read, which keeps view.buf valid without the GIL. It
           is released before the status is looked at, so both outcomes give it back. */
        Py_BEGIN_ALLOW_THREADS
        status = qiv_read_rows(self->file, first, count, (qiv_order)order, view.buf, &error);
        Py_END_ALLOW_THREADS
        PyBuffer_Release(&view);
        if (status != QIV_OK) return raise(&error);
        Py_RETURN_NONE;
    }
}

static PyObject* fileCloseMethod(QivFile* self, PyObject* unused) {
    (void)unused;
    fileClose(self);
    Py_RETURN_NONE;
}


static PyObject* fileGet(QivFile* self, void* which) {
    /* `which` is the last column of fileGetters, not the attribute's name: order_known passes
       "known" and is answered by the final return. A new getter needs its own branch, or it would
       return that bool too. */
    const char* name = (const char*)which;
    if (strcmp(name, "width") == 0) return PyLong_FromLong(self->header.width);
    if (strcmp(name, "height") == 0) return PyLong_FromLong(self->header.height);
    if (strcmp(name, "order") == 0) return PyUnicode_FromString(orderName(self->header.order));
    return PyBool_FromLong(self->header.order_known);
}

/* read_rows takes a third argument for keywords, so it is cast through a bare function pointer,
   and METH_KEYWORDS tells Python to call it with three. The NULL row ends the table. */
static PyMethodDef fileMethods[] = {
    {"read_rows", (PyCFunction)(void (*)(void))fileReadRows, METH_VARARGS | METH_KEYWORDS,
     "read_rows(first, count, order=None, into=None): rows from `first` (0: the top), four bytes a pixel, in the "
     "file's order or the one given; into a writable buffer, or as bytes"},
    {"close", (PyCFunction)fileCloseMethod, METH_NOARGS, "lets go of the file"},
    {"__enter__", enter, METH_NOARGS, NULL},
    {"__exit__", leave, METH_VARARGS, NULL},
    {NULL, NULL, 0, NULL}};

/* The NULL setters make the attributes read-only. */
static PyGetSetDef fileGetters[] = {
    {"width", (getter)fileGet, NULL, "pixels a row", "width"},
    {"height", (getter)fileGet, NULL, "rows", "height"},
    {"order", (getter)fileGet, NULL, "\"bgra\" or \"rgba\", as qivtool export decides it", "order"},
    {"order_known", (getter)fileGet, NULL, "whether the record of the run that made it said the order", "known"},
    {NULL, NULL, NULL, NULL, NULL}};

/* There is no tp_new, so Python code cannot construct one and instances come from open and
   open_bytes. Without Py_TPFLAGS_BASETYPE it cannot be subclassed either. */
static PyTypeObject QivFileType = {
    PyVarObject_HEAD_INIT(NULL, 0).tp_name = "qivconv.QivFile",
    .tp_basicsize = sizeof(QivFile),
    .tp_dealloc = (destructor)fileDealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = "An open QIV: its header, and its rows a band at a time.",
    .tp_methods = fileMethods,
    .tp_getset = fileGetters,
};

/* ---- Picture ------------------------------------------------------------ */

typedef struct {
    /* As with QivFile, PyObject_New leaves the fields unset; readPicture fills `picture` before
       any path can deallocate the object. */
    PyObject_HEAD
    qiv_picture* picture;
    /* Filled once at opening; pictureReadRows sizes its result from the width kept here. */
    qiv_picture_info info;
} Picture;

/* Clearing the pointer makes repeated closing harmless and is what pictureReadRows checks. */
static void pictureClose(Picture* self) {
    if (self->picture) {
        qiv_picture_close(self->picture);
        self->picture = NULL;
    }
}

static void pictureDealloc(Picture* self) {
    pictureClose(self);
    Py_TYPE(self)->tp_free((PyObject*)self);
}

static PyTypeObject PictureType;

static PyObject* readPicture(PyObject* self, PyObject* args, PyObject* kwargs) {
    static char* names[] = {"path", "max_pixels", NULL};
    PyObject* pathArg;
    PyObject* path = NULL;
    unsigned long long maxPixels = 0;
    qiv_error error;
    Picture* opened;
    (void)self;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|K", names, &pathArg, &maxPixels) || !pathOf(pathArg, &path))
        return NULL;
    opened = PyObject_New(Picture, &PictureType);
    if (!opened) {
        Py_DECREF(path);
        return NULL;
    }
    /* The path's bytes are still owned here and the new object is unshared, so neither needs the
       GIL. */
    Py_BEGIN_ALLOW_THREADS
    opened->picture = qiv_picture_open(PyBytes_AS_STRING(path), maxPixels, &error);
    Py_END_ALLOW_THREADS
    Py_DECREF(path);
    if (!opened->picture) {
        Py_DECREF(opened);
        return raise(&error);
    }
    qiv_picture_get_info(opened->picture, &opened->info);
    return (PyObject*)opened;
}

static PyObject* pictureReadRows(Picture* self, PyObject* args, PyObject* kwargs) {
    static char* names[] = {"first", "count", "order", NULL};
    unsigned int first, count;
    PyObject *orderArg = Py_None, *answer;
    int order;
    qiv_error error;
    qiv_status status;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "II|O", names, &first, &count, &orderArg)) return NULL;
    if (!self->picture) {
        PyErr_SetString(PyExc_ValueError, "the picture is closed");
        return NULL;
    }
    /* Unlike a QivFile, the default is a fixed RGBA rather than an order taken from the file. */
    order = orderOf(orderArg, QIV_ORDER_RGBA);
    if (order == -2) return NULL;
    /* Four bytes a pixel whatever the picture's kind, so 3 rows of 50 pixels make 600 bytes. The
       contents are unset until the read fills them. */
    answer = PyBytes_FromStringAndSize(NULL, (Py_ssize_t)((size_t)count * (size_t)self->info.width * 4));
    if (!answer) return NULL;
    Py_BEGIN_ALLOW_THREADS
    status = qiv_picture_read_rows(self->picture, first, count, (qiv_order)order, PyBytes_AS_STRING(answer), &error);
    Py_END_ALLOW_THREADS
    if (status != QIV_OK) {
        Py_DECREF(answer);
        return raise(&error);
    }
    return answer;
}

static PyObject* pictureCloseMethod(Picture* self, PyObject* unused) {
    (void)unused;
    pictureClose(self);
    Py_RETURN_NONE;
}


static PyObject* pictureGet(Picture* self, void* which) {
    /* The closure string from pictureGetters picks the field, and whatever matches no branch gets
       the note. */
    const char* name = (const char*)which;
    if (strcmp(name, "width") == 0) return PyLong_FromLong(self->info.width);
    if (strcmp(name, "height") == 0) return PyLong_FromLong(self->info.height);
    if (strcmp(name, "kind") == 0) return PyUnicode_FromString(self->info.kind);
    return PyUnicode_FromString(self->info.note);
}

static PyMethodDef pictureMethods[] = {
    {"read_rows", (PyCFunction)(void (*)(void))pictureReadRows, METH_VARARGS | METH_KEYWORDS,
     "read_rows(first, count, order=\"rgba\"): rows from `first` (0: the top), four bytes a pixel"},
    {"close", (PyCFunction)pictureCloseMethod, METH_NOARGS, "lets go of the file"},
    {"__enter__", enter, METH_NOARGS, NULL},
    {"__exit__", leave, METH_VARARGS, NULL},
    {NULL, NULL, 0, NULL}};

static PyGetSetDef pictureGetters[] = {
    {"width", (getter)pictureGet, NULL, "pixels a row", "width"},
    {"height", (getter)pictureGet, NULL, "rows", "height"},
    {"kind", (getter)pictureGet, NULL, "\"TGA\", \"BMP\" or \"PNG\"", "kind"},
    {"note", (getter)pictureGet, NULL, "what qivtool notes of the file", "note"},
    {NULL, NULL, NULL, NULL, NULL}};

/* Like QivFileType it has no tp_new, so instances come from read_picture. */
static PyTypeObject PictureType = {
    PyVarObject_HEAD_INIT(NULL, 0).tp_name = "qivconv.Picture",
    .tp_basicsize = sizeof(Picture),
    .tp_dealloc = (destructor)pictureDealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = "A picture qivtool reads, its rows four bytes a pixel.",
    .tp_methods = pictureMethods,
    .tp_getset = pictureGetters,
};

/* ---- The module ------------------------------------------------------- */

static PyMethodDef functions[] = {
    {"convert", (PyCFunction)(void (*)(void))convert, METH_VARARGS | METH_KEYWORDS,
     "convert(picture, mask=None, out=None, order=None, max_pixels=0, type=None): into the file `out` (a dict of "
     "what was made), or as bytes"},
    {"open", openPath, METH_VARARGS, "open(path): a QivFile"},
    {"open_bytes", openBytes, METH_VARARGS, "open_bytes(data): a QivFile over bytes in memory"},
    {"read_picture", (PyCFunction)(void (*)(void))readPicture, METH_VARARGS | METH_KEYWORDS,
     "read_picture(path, max_pixels=0): a Picture"},
    {"make_header", makeHeader, METH_VARARGS, "make_header(width, height): a QIV's 16 header bytes"},
    {NULL, NULL, 0, NULL}};

/* The -1 says the module keeps its state in C globals, here QivError and the two types, and so
   does not support separate copies in sub-interpreters. */
static struct PyModuleDef module = {PyModuleDef_HEAD_INIT, "_qiv", "QIV files through libqiv.", -1, functions,
                                    NULL, NULL, NULL, NULL};

PyMODINIT_FUNC PyInit__qiv(void) {
    PyObject* m;
    /* Readying fills in inherited slots, among them the tp_free both deallocators call, so it has
       to precede the first instance. */
    if (PyType_Ready(&QivFileType) < 0 || PyType_Ready(&PictureType) < 0) return NULL;
    m = PyModule_Create(&module);
    if (!m) return NULL;
    QivError = PyErr_NewExceptionWithDoc("qivconv.QivError",
                                         "A picture or QIV that cannot be read, converted or written: .status (the "
                                         "library's), .reason (qivtool's words).",
                                         NULL, NULL);
    /* PyModule_AddObject takes over a reference when it succeeds, so this extra one keeps the
       static pointer valid even if the name is deleted from the module. The X form allows for a
       failed creation, which the next line then reports. */
    Py_XINCREF(QivError);
    if (PyModule_AddObject(m, "QivError", QivError) < 0 || PyModule_AddStringConstant(m, "version", qiv_version()) < 0) {
        Py_DECREF(m);
        return NULL;
    }
    /* Again a reference for the module to take over, so that the static type's own count is not
       used up. */
    Py_INCREF(&QivFileType);
    PyModule_AddObject(m, "QivFile", (PyObject*)&QivFileType);
    Py_INCREF(&PictureType);
    PyModule_AddObject(m, "Picture", (PyObject*)&PictureType);
    return m;
}
