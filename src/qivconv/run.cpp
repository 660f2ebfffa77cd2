/*
 * Runs one conversion from the argument list and reports it. With exactly eight arguments, the
 * first decides the pause, the next six fill the request and the last gives the length of the
 * beep. A wrong count skips the conversion but still reaches the closing report, the beep and the
 * pause, as far as arguments exist for them.
 */
#include "qivconv/run.h"

#include "qivconv/command_line.h"
#include "qivconv/number_arg.h"
#include "qivconv/report.h"
#include "qivconv/source_loading.h"
#include "platform/console.h"

namespace {

void echoOption(Report& report, const char* label, const char* value) {
    reportText(report, label);
    reportText(report, consoleText(value));
    reportText(report, "\n");
}

// Needs argv[2] to argv[7], which the caller's count check ensures. The request keeps pointers
// into argv, and paths are decoded there before they are echoed, so the report shows the decoded
// form.
bool convertFromArguments(char** argv, Report& report) {
    ConversionRequest request;
    reportText(report, "| Convert options\n");

    request.compressText = argv[2];
    // Text without a leading number gives 0, and "2.9" gives 2.
    request.compressMethod = truncateToInt32(parseNumber(argv[2]));
    echoOption(report, "-| Compress method:\t", request.compressText);

    decodeSpaces(argv[3]);
    request.resultPath = argv[3];
    echoOption(report, "-| Result file path:\t", request.resultPath);

    request.imageType = argv[4];
    echoOption(report, "-| Image type:\t\t", request.imageType);

    request.imagePath = decodeSourcePath(argv[5]);
    echoOption(report, "-| Image path:\t\t", request.imagePath);

    request.maskType = argv[6];
    echoOption(report, "-| Mask type:\t\t", request.maskType);

    request.maskPath = decodeSourcePath(argv[7]);
    echoOption(report, "-| Mask path:\t\t", request.maskPath);

    return loadAndConvert(request, report);
}

}  // namespace

int runConverter(int argc, char** argv, const RunHooks& hooks) {
    Report report{hooks.report, hooks.errors, hooks.showError};
    const int arguments = argc - 1;

    bool pauseAtEnd = false;
    // Any nonzero number asks for the pause; text that is no number counts as 0.
    if (arguments >= 1) pauseAtEnd = parseNumber(argv[1]) != 0.0;

    hooks.clearConsole(report.out);
    reportText(report, "QIV Image Converter\n");

    bool converted = false;
    if (arguments < kArgumentCount) {
        reportText(report, "| ERROR: Too few arguments!\n");
    } else if (arguments > kArgumentCount) {
        reportText(report, "| ERROR: Too many arguments!\n");
    } else {
        converted = convertFromArguments(argv, report);
    }

    reportText(report, "\n");
    reportText(report, converted ? " DONE: Convert Successful!\n" : " ERROR: Not converted!\n");
    if (arguments >= 1) {
        // The last argument is used whatever the count, so a lone argument sets both pause and
        // duration. A value of 600 gives 600 after a failure and 300 after a success.
        int duration = truncateToInt32(parseNumber(argv[argc - 1]));
        if (converted) duration /= 2;
        // Flushed first, so that the result is written out before the beep starts.
        reportFlush(report);
        hooks.beep(kBeepFrequency, duration);
    }
    reportText(report, "\n");
    reportFlush(report);
    if (pauseAtEnd) hooks.pause(report.out);
    // The status is 1 for success and failure alike; only the report tells them apart.
    return 1;
}
