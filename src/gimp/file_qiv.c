/* QIV in GIMP 2.10: a file plug-in over libqiv. A QIV opens as one layer
 * with alpha (its colour order as qivtool export decides it); a picture
 * exports to QIV with the bytes qivtool writes for the same pixels, in the
 * colour order chosen (BGRA unless told otherwise). */
#include <libgimp/gimp.h>
#include <libgimp/gimpui.h>

#include <qiv.h>

#include <string.h>

/* Registers a load and an export procedure with GIMP and serves whichever one it is called for.
   GIMP enters through MAIN, which calls query to register and run to do the work; run picks load
   or save by the procedure's name and turns the outcome into a status and, for a load, an image.
   Both directions move pixels through one band of rows in four-byte R'G'B'A, so the band's memory
   follows the picture's width and not its height. The colour order of an export that succeeded is
   kept with gimp_set_data, and a later interactive export begins with it. */
#define LOAD_PROC "file-qiv-load"
#define SAVE_PROC "file-qiv-save"
#define BINARY_NAME "file-qiv"
/* Rows moved at a time: a picture 4000 pixels wide takes a band of 4000 * 4 * 64 = 1,024,000
   bytes, whatever its height. */
#define BAND_ROWS 64

static void query(void);
static void run(const gchar* name, gint nparams, const GimpParam* param, gint* nreturn_vals, GimpParam** return_vals);

const GimpPlugInInfo PLUG_IN_INFO = {NULL, NULL, query, run};

MAIN()

static void query(void) {
    static const GimpParamDef loadArgs[] = {
        {GIMP_PDB_INT32, (gchar*)"run-mode", (gchar*)"The run mode { RUN-INTERACTIVE (0), RUN-NONINTERACTIVE (1) }"},
        {GIMP_PDB_STRING, (gchar*)"filename", (gchar*)"The name of the file to load"},
        {GIMP_PDB_STRING, (gchar*)"raw-filename", (gchar*)"The name entered"}};
    static const GimpParamDef loadValues[] = {{GIMP_PDB_IMAGE, (gchar*)"image", (gchar*)"The image"}};
    /* run reads these by position (1 the image, 2 the drawable, 3 the file name, 5 the order), so
       a change here needs the same change there. The order comes last because run also accepts a
       call with five arguments and then takes BGRA. */
    static const GimpParamDef saveArgs[] = {
        {GIMP_PDB_INT32, (gchar*)"run-mode", (gchar*)"The run mode { RUN-INTERACTIVE (0), RUN-NONINTERACTIVE (1) }"},
        {GIMP_PDB_IMAGE, (gchar*)"image", (gchar*)"The image"},
        {GIMP_PDB_DRAWABLE, (gchar*)"drawable", (gchar*)"The drawable to export"},
        {GIMP_PDB_STRING, (gchar*)"filename", (gchar*)"The name of the file to export to"},
        {GIMP_PDB_STRING, (gchar*)"raw-filename", (gchar*)"The name entered"},
        {GIMP_PDB_INT32, (gchar*)"order", (gchar*)"The colour order { BGRA (0), RGBA (1) }"}};

    gimp_install_procedure(LOAD_PROC, "Loads QIV pictures", "Opens a QIV file as one layer with alpha",
                           "The qivconv developers", "The qivconv developers", "2027", "QIV picture", NULL,
                           GIMP_PLUGIN, G_N_ELEMENTS(loadArgs), G_N_ELEMENTS(loadValues), loadArgs, loadValues);
    gimp_register_file_handler_mime(LOAD_PROC, "image/x-qiv");
    gimp_register_magic_load_handler(LOAD_PROC, "qiv", "", "0,string,QIV");

    gimp_install_procedure(SAVE_PROC, "Exports QIV pictures",
                           "Writes the picture as a QIV file, the bytes qivtool writes for the same pixels",
                           "The qivconv developers", "The qivconv developers", "2027", "QIV picture",
                           "RGB*, GRAY*, INDEXED*", GIMP_PLUGIN, G_N_ELEMENTS(saveArgs), 0, saveArgs, NULL);
    gimp_register_file_handler_mime(SAVE_PROC, "image/x-qiv");
    gimp_register_save_handler(SAVE_PROC, "qiv", "");
}

/* Returns the new image, or -1 with `error` set. The file is opened and the band allocated before
   the image is made, so those failures leave no image behind; a failure while reading rows has to
   delete the half-filled one. */
static gint32 load(const gchar* filename, GError** error) {
    qiv_error why;
    qiv_header header;
    qiv_file* file = qiv_open(filename, &why);
    gint32 image, layer;
    GeglBuffer* buffer;
    guchar* band;
    gint y;
    if (!file) {
        /* For a file that cannot be read or does not hold, qiv_open's reason already begins with
           the path. The reasons of qiv_read_rows do not, which is why the path is added to them
           below. */
        g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_FAILED, "%s", why.reason);
        return -1;
    }
    qiv_get_header(file, &header);
    band = g_try_malloc((gsize)header.width * 4 * BAND_ROWS);
    if (!band) {
        qiv_close(file);
        g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_NOMEM, "%s: out of memory for a band of rows", filename);
        return -1;
    }
    image = gimp_image_new(header.width, header.height, GIMP_RGB);
    gimp_image_set_filename(image, filename);
    layer = gimp_layer_new(image, "Background", header.width, header.height, GIMP_RGBA_IMAGE, 100,
                           gimp_image_get_default_new_layer_mode(image));
    gimp_image_insert_layer(image, layer, -1, 0);
    buffer = gimp_drawable_get_buffer(layer);
    for (y = 0; y < header.height; y += BAND_ROWS) {
        /* The last band may be shorter: 150 rows are read as 64, 64 and 22. */
        const gint count = MIN(BAND_ROWS, header.height - y);
        /* RGBA is asked for whatever order the file has, since the library swaps where needed and
           the bytes must match the R'G'B'A format named to GEGL below. */
        if (qiv_read_rows(file, (uint32_t)y, (uint32_t)count, QIV_ORDER_RGBA, band, &why) != QIV_OK) {
            g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_FAILED, "%s: %s", filename, why.reason);
            g_object_unref(buffer);
            gimp_image_delete(image);
            g_free(band);
            qiv_close(file);
            return -1;
        }
        gegl_buffer_set(buffer, GEGL_RECTANGLE(0, y, header.width, count), 0, babl_format("R'G'B'A u8"), band,
                        GEGL_AUTO_ROWSTRIDE);
        gimp_progress_update((gdouble)(y + count) / header.height);
    }
    g_object_unref(buffer);
    g_free(band);
    qiv_close(file);
    return image;
}

/* The colour order, asked for in a dialog; FALSE when the export is cancelled. */
static gboolean askOrder(gint* order) {
    /* `order` is both the choice shown first and the place the radio buttons write to as they are
       clicked. It may therefore have changed even when the dialog is cancelled; run stores it only
       after a save that succeeded. */
    GtkWidget *dialog, *box, *frame;
    gboolean accepted;
    gimp_ui_init(BINARY_NAME, FALSE);
    dialog = gimp_export_dialog_new("QIV", BINARY_NAME, SAVE_PROC);
    box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    gtk_container_set_border_width(GTK_CONTAINER(box), 12);
    gtk_box_pack_start(GTK_BOX(gimp_export_dialog_get_content_area(dialog)), box, TRUE, TRUE, 0);
    frame = gimp_int_radio_group_new(TRUE, "Colour order", G_CALLBACK(gimp_radio_button_update), order, *order,
                                     "BGRA (what qivtool writes)", 0, NULL, "RGBA", 1, NULL, NULL);
    gtk_box_pack_start(GTK_BOX(box), frame, FALSE, FALSE, 0);
    gtk_widget_show_all(dialog);
    accepted = gimp_dialog_run(GIMP_DIALOG(dialog)) == GTK_RESPONSE_OK;
    gtk_widget_destroy(dialog);
    return accepted;
}

/* Writes the drawable as a QIV: the file replaced whole when it is written
 * (GIO writes a new file beside it and renames it over), never half. */
static gboolean save(const gchar* filename, gint32 drawable, gint order, GError** error) {
    const gint width = gimp_drawable_width(drawable), height = gimp_drawable_height(drawable);
    uint8_t header[16];
    qiv_error why;
    GFile* file;
    GFileOutputStream* out;
    GeglBuffer* buffer;
    guchar* band;
    gboolean written = TRUE;
    gint y;
    /* Made before the output is opened, so that a size the format cannot hold is refused without
       touching a file already there. */
    if (qiv_make_header(width, height, header, &why) != QIV_OK) {
        g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_FAILED, "%s", why.reason);
        return FALSE;
    }
    band = g_try_malloc((gsize)width * 4 * BAND_ROWS);
    if (!band) {
        g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_NOMEM, "out of memory for a band of rows");
        return FALSE;
    }
    file = g_file_new_for_path(filename);
    out = g_file_replace(file, NULL, FALSE, G_FILE_CREATE_NONE, NULL, error);
    g_object_unref(file);
    if (!out) {
        g_free(band);
        return FALSE;
    }
    buffer = gimp_drawable_get_buffer(drawable);
    written = g_output_stream_write_all(G_OUTPUT_STREAM(out), header, sizeof header, NULL, NULL, error);
    for (y = 0; written && y < height; y += BAND_ROWS) {
        const gint count = MIN(BAND_ROWS, height - y);
        const gsize size = (gsize)width * 4 * (gsize)count;
        gsize i;
        /* GEGL converts whatever the drawable holds to eight-bit R'G'B'A here, so grey and indexed
           drawables need no path of their own. */
        gegl_buffer_get(buffer, GEGL_RECTANGLE(0, y, width, count), 1.0, babl_format("R'G'B'A u8"), band,
                        GEGL_AUTO_ROWSTRIDE, GEGL_ABYSS_NONE);
        /* The band arrives red first, so only BGRA needs work: the bytes 10 20 30 255 become 30 20
           10 255, green and alpha staying in place. */
        if (order == QIV_ORDER_BGRA)
            for (i = 0; i < size; i += 4) {
                const guchar red = band[i];
                band[i] = band[i + 2];
                band[i + 2] = red;
            }
        written = g_output_stream_write_all(G_OUTPUT_STREAM(out), band, size, NULL, NULL, error);
        gimp_progress_update((gdouble)(y + count) / height);
    }
    g_object_unref(buffer);
    g_free(band);
    if (!written) {
        /* Closed after a cancel: the earlier file stays as it was. */
        GCancellable* cancel = g_cancellable_new();
        g_cancellable_cancel(cancel);
        g_output_stream_close(G_OUTPUT_STREAM(out), cancel, NULL);
        g_object_unref(cancel);
        g_object_unref(out);
        return FALSE;
    }
    /* Closing is what puts the new file in the old one's place, so its outcome, not that of the
       last write, decides whether the export succeeded. */
    written = g_output_stream_close(G_OUTPUT_STREAM(out), NULL, error);
    g_object_unref(out);
    return written;
}

static void run(const gchar* name, gint nparams, const GimpParam* param, gint* nreturn_vals, GimpParam** return_vals) {
    /* Static because GIMP reads the returned values after run has ended. */
    static GimpParam values[2];
    const GimpRunMode mode = (GimpRunMode)param[0].data.d_int32;
    GError* error = NULL;
    GimpPDBStatusType status = GIMP_PDB_SUCCESS;
    gegl_init(NULL, NULL);
    *nreturn_vals = 1;
    *return_vals = values;
    values[0].type = GIMP_PDB_STATUS;
    if (strcmp(name, LOAD_PROC) == 0 && nparams >= 2) {
        const gint32 image = load(param[1].data.d_string, &error);
        if (image != -1) {
            *nreturn_vals = 2;
            values[1].type = GIMP_PDB_IMAGE;
            values[1].data.d_image = image;
        } else {
            status = GIMP_PDB_EXECUTION_ERROR;
        }
    } else if (strcmp(name, SAVE_PROC) == 0 && nparams >= 5) {
        gint32 image = param[1].data.d_int32, drawable = param[2].data.d_int32;
        gint order = QIV_ORDER_BGRA;
        GimpExportReturn exported = GIMP_EXPORT_IGNORE;
        /* Leaves `order` at BGRA when no export has stored one yet. A noninteractive call
           overrides it next, so a script's result does not depend on an earlier export. */
        gimp_get_data(SAVE_PROC, &order);
        if (mode == GIMP_RUN_NONINTERACTIVE) {
            order = nparams >= 6 ? param[5].data.d_int32 : QIV_ORDER_BGRA;
        } else {
            gimp_ui_init(BINARY_NAME, FALSE);
            /* May put the IDs of a converted copy into `image` and `drawable`; `exported`
               remembers that, for the deletion at the end. */
            exported = gimp_export_image(&image, &drawable, "QIV", GIMP_EXPORT_CAN_HANDLE_RGB | GIMP_EXPORT_CAN_HANDLE_ALPHA);
            if (exported == GIMP_EXPORT_CANCEL) status = GIMP_PDB_CANCEL;
            else if (mode == GIMP_RUN_INTERACTIVE && !askOrder(&order)) status = GIMP_PDB_CANCEL;
        }
        if (order != QIV_ORDER_BGRA && order != QIV_ORDER_RGBA) status = GIMP_PDB_CALLING_ERROR;
        if (status == GIMP_PDB_SUCCESS) {
            if (save(param[3].data.d_string, drawable, order, &error))
                gimp_set_data(SAVE_PROC, &order, sizeof order);
            else
                status = GIMP_PDB_EXECUTION_ERROR;
        }
        /* Only the copy is deleted, never the user's own image, and it goes after a cancelled
           dialog or a failed save too. */
        if (exported == GIMP_EXPORT_EXPORT) gimp_image_delete(image);
    } else {
        status = GIMP_PDB_CALLING_ERROR;
    }
    if (status != GIMP_PDB_SUCCESS && error) {
        *nreturn_vals = 2;
        values[1].type = GIMP_PDB_STRING;
        values[1].data.d_string = error->message;
    }
    values[0].data.d_status = status;
}
