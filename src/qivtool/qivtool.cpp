/*
 * Declares the command line with CLI11, parses it and hands over to the one command chosen. Each
 * option is bound to a field or variable that lives in runQivtool, which the parse fills and the
 * command function then receives. What a validator can judge alone is refused during the parse;
 * the share, the cache size and the environment's cache folder are settled after it, before
 * convert starts. Usage errors end with status 2; otherwise the command's own status is returned.
 */
#include "qivtool/qivtool.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>

#include "common/escaped_text.h"
#include "convert/picture_kinds.h"
#include "qivtool/convert_command.h"
#include "qivtool/export_command.h"
#include "qivtool/info_command.h"
#include "qivtool/result_cache.h"
#include "qivtool/shares.h"
#include "qivtool/sheet_command.h"
#include "qivtool/watch_command.h"

namespace {

// -j: a number of threads, said in words when it is not one.
CLI::Validator threadCount() {
    // CLI11 runs the check on the text as typed, before it converts it to a number. An empty
    // string returned accepts it; other text is the error shown. The "N" describes the value in
    // the help.
    return CLI::Validator(
        [](std::string& text) {
            char* end = nullptr;
            const long n = std::strtol(text.c_str(), &end, 10);
            // Text without digits leaves `end` at the start, and "8x" leaves it at the x: both are
            // refused. A number too large for long comes back as the largest long and fails the
            // upper bound. 0 is refused as well, so one thread a core is had by leaving the option
            // out.
            return end != text.c_str() && *end == '\0' && n >= 1 && n <= 4096
                       ? std::string()
                       : "-j wants a number of threads from 1 to 4096, not " + text;
        },
        "N");
}

// --max-pixels: a number of pixels, 0 for no limit.
CLI::Validator pixelCount() {
    return CLI::Validator(
        [](std::string& text) {
            char* end = nullptr;
            const unsigned long long n = std::strtoull(text.c_str(), &end, 10);
            // strtoull takes a minus sign and wraps: "-18446744073709551615" would come back as 1,
            // so the sign is refused by itself. The bound of 2^62 also catches a number too large
            // for the type, which comes back as the largest value.
            return end != text.c_str() && *end == '\0' && text[0] != '-' && n <= (1ull << 62)
                       ? std::string()
                       : "--max-pixels wants a number of pixels (0 for no limit), not " + text;
        },
        "N");
}

// --max-pixels for a command that reads pictures, into `most`.
void addMaxPixels(CLI::App* command, std::uint64_t& most, const char* text) {
    // default_str only sets the text the help shows and assigns nothing: `most` must hold the
    // default before the parse, or the help and the behaviour part ways.
    command->add_option("--max-pixels", most, text)
        ->option_text("N")
        ->default_str(std::to_string(kDefaultMaxPixels))
        ->check(pixelCount());
}

}  // namespace

int runQivtool(int argc, char** argv) {
    const std::string pictures = kindNamesText(true, "and");
    CLI::App app{"Converts " + pictures + " pictures into QIV files, says why when it cannot, and looks at the files.",
                 "qivtool"};
    // The two literals are joined by the preprocessor's rules, so QIVCONV_VERSION has to be a
    // string literal and not a number or a variable.
    app.set_version_flag("--version", "qivtool " QIVCONV_VERSION);
    // Exactly one subcommand: none at all is a usage error. The end of this function relies on it
    // when it takes export as the command left over.
    app.require_subcommand(1);
    // Options begin with - on every platform; /x is a path (Windows asks for
    // help with /?, which the Windows front-end turns into --help).
    app.allow_windows_style_options(false);
    app.footer("Exit status: 0 when everything was done, 1 when anything failed, 2 for a usage error.");

    // The options below keep references to these fields, so the record has to outlive app.parse;
    // the same holds for the other commands' records and strings.
    ConvertOptions convert;
    CLI::App* convertCommand = app.add_subcommand(
        "convert", "Convert pictures (" + kindNamesText(true, "or") + ", each told by its content, else its name) into QIV files");
    // Not marked required, unlike the paths of info, watch and sheet: the paths may come from
    // --files-from alone.
    convertCommand->add_option(
        "paths", convert.paths,
        "Pictures, and folders to walk for " + pictureEndingsText("and") + " files (any case); each path given or found "
        "gets a line");
    convertCommand->add_option("--files-from", convert.filesFrom,
                               "Read more paths from FILE (- for standard input), one a line");
    convertCommand->add_flag("-0,--null", convert.nulSeparated,
                             "--files-from's paths end in NUL bytes (find -print0), not at line ends");
    convertCommand->add_flag("-L,--follow", convert.follow,
                             "Walk the folders symbolic links lead to, each folder once (else each such link gets a "
                             "line, not followed)");
    convertCommand->add_option("--mask", convert.mask, "The picture's mask (one picture only)");
    // No option here is tied to another by needs or excludes: -o with several pictures, or --prune
    // without --out-dir, passes the parse and reaches convertPictures as given.
    convertCommand->add_option("-o,--output", convert.output,
                               "The result (one picture only); default: the picture's path ending in .qiv");
    convertCommand->add_option("--out-dir", convert.outDir,
                               "Where the results go, a folder's tree mirrored; made when missing");
    convertCommand->add_option("--base", convert.base,
                               "With --out-dir: mirror each picture's path relative to this folder");
    // The option itself is kept, as its count after the parse tells a suffix that was given from
    // the field's starting value.
    CLI::Option* maskSuffix = convertCommand->add_option("--mask-suffix", convert.maskSuffix,
                               "Pair NAME.tga with NAME<SUFFIX> and a picture ending (any case) as its mask (e.g. _a)");
    // A word outside the list is refused during the parse, so convertPictures gets one of the
    // keywords or the field as it started.
    convertCommand
        ->add_option("--type", convert.type,
                     "Read every picture and mask as this kind, whatever its content or name says")
        ->check(CLI::IsMember(pictureKeywords()));
    convertCommand
        ->add_option("--order", convert.order,
                     "Write every result's colour bytes in this order, whatever its picture: bgra (blue first, "
                     "as from " + kindNamesByOrder(false) + " pictures) or rgba (red first, as from " +
                         kindNamesByOrder(true) + " pictures); default: each picture's own, as qivconv writes it")
        ->check(CLI::IsMember({"bgra", "rgba"}));
    convertCommand->add_option("-j,--jobs", convert.jobs, "Threads converting; default: one a core")->check(threadCount());
    addMaxPixels(convertCommand, convert.maxPixels,
                 "Refuse a picture of more pixels than N at its header, before anything is read (0: no limit)");
    convertCommand->add_flag("-u,--update", convert.update,
                             "Skip a picture whose result the record in --out-dir says is up to date: the same "
                             "picture and mask, unchanged, the same options, the result as made");
    convertCommand->add_flag("--prune", convert.prune,
                             "Remove the results the record made whose pictures are gone or not given (with --out-dir)");
    convertCommand->add_option("--depfile", convert.depfile,
                               "Write a Make/Ninja dependency file: FILE without .d, made from every picture, mask "
                               "and folder the run read")
        ->option_text("FILE");
    // 0 is accepted; a negative number is a usage error.
    convertCommand->add_option("--lock-wait", convert.lockWait,
                               "Wait at most this long for another run holding the record in --out-dir, then fail "
                               "(default: until it ends, or an interrupt)")
        ->option_text("SECONDS")
        ->check(CLI::NonNegativeNumber);
    // Held as text, since one word stands for two numbers: parseShare splits it into shardIndex
    // and shardCount after the parse.
    std::string shard;
    convertCommand->add_option("--shard", shard,
                               "Convert only the K-th of N fixed shares of the pictures (masks follow theirs); auto: "
                               "the share of the Slurm job array task, or of the CI job (CI_NODE_INDEX of CI_NODE_TOTAL)")
        ->option_text("K/N|auto");
    // Held as text too, because of the size's unit letter; parseCacheSize turns it into
    // convert.cacheMost after the parse.
    std::string cacheMost;
    convertCommand
        ->add_option("--cache", convert.cache,
                     "Keep results in this folder, shared by runs and machines, by what makes them, and make a "
                     "result found there from it without converting; default: QIVTOOL_CACHE")
        ->option_text("DIR");
    convertCommand
        ->add_option("--cache-max", cacheMost,
                     "Bound the cache's size (500M, 20G, ...), the entries used least recently removed first")
        ->option_text("SIZE");
    convertCommand->add_flag("-n,--dry-run", convert.dryRun, "Say what would be done; write nothing");
    convertCommand->add_flag("-q,--quiet", convert.quiet, "Print failures only");
    convertCommand->add_flag("--no-progress", convert.noProgress,
                             "No progress line, even where standard error is a terminal");
    convertCommand->add_flag("--json", convert.json,
                             "One JSON object a path on standard output (path, mask, result, width, height, "
                             "format, order, bytes, milliseconds, skipped, note, error); the summary on standard error");
    convertCommand->footer(
        "Converted lines go to standard output, failures and the summary to standard error. Exit status: 0 when "
        "every path was converted (or is up to date), 1 when anything was not.");

    InfoOptions info;
    // InfoOptions starts at 0, which means no limit. Without this line, info run without
    // --max-pixels would read pictures of any size while its help names a default.
    info.maxPixels = kDefaultMaxPixels;
    CLI::App* infoCommand = app.add_subcommand(
        "info", "Say what " + kindNamesText(false, "and") + " files are, and whether (and if not, why) they are read; "
                "exit status 1 when any is not");
    infoCommand->add_option("files", info.files, "Files to look at, and folders to walk for them")->required();
    infoCommand->add_flag("-L,--follow", info.follow, "Walk the folders symbolic links lead to, each folder once");
    infoCommand->add_flag("--json", info.json,
                          "One JSON object a file: path, kind, width, height, depth, compression, row_order, detail, "
                          "read_by_qivtool, read_by_qivconv, fine, reason, advice, note");
    infoCommand->add_flag("--problems", info.problems, "Only the files that are not fine");
    infoCommand->add_option("--mask-suffix", info.maskSuffix,
                            "Check each mask (NAME<SUFFIX>, any case) against its picture NAME: its size, and that "
                            "there is one");
    infoCommand->add_option("-j,--jobs", info.jobs, "Threads at work; default: one a core")->check(threadCount());
    addMaxPixels(infoCommand, info.maxPixels,
                 "Do not read a picture of more pixels than N, as convert does not (0: no limit)");

    // Watch fills the convert options nested in its own, with the same checks. Options it does not
    // declare, such as --shard, --cache or --depfile, leave their fields as they start, and
    // QIVTOOL_CACHE is not looked up for it here.
    WatchOptions watch;
    CLI::App* watchCommand = app.add_subcommand(
        "watch", "Bring --out-dir up to date as convert --update does, then convert each picture again as it is "
                 "saved, until interrupted");
    watchCommand->add_option("paths", watch.convert.paths, "Folders (and pictures) to watch")->required();
    // Required here, where convert leaves it optional: watch is about keeping this folder up to
    // date.
    watchCommand->add_option("--out-dir", watch.convert.outDir, "Where the results go, a folder's tree mirrored")
        ->required();
    watchCommand->add_option("--base", watch.convert.base, "As for convert");
    // Kept for the same question after the parse as convert's; each command has its own option,
    // and counting the other one would give 0.
    CLI::Option* watchMaskSuffix = watchCommand->add_option("--mask-suffix", watch.convert.maskSuffix, "As for convert");
    watchCommand->add_option("--type", watch.convert.type, "As for convert")->check(CLI::IsMember(pictureKeywords()));
    watchCommand->add_option("--order", watch.convert.order, "As for convert")->check(CLI::IsMember({"bgra", "rgba"}));
    watchCommand->add_option("-j,--jobs", watch.convert.jobs, "As for convert")->check(threadCount());
    addMaxPixels(watchCommand, watch.convert.maxPixels, "As for convert");
    watchCommand->add_flag("-L,--follow", watch.convert.follow, "As for convert");
    watchCommand->add_flag("--prune", watch.convert.prune,
                           "Remove a result the record made when its picture is removed or renamed");
    watchCommand->add_option("--lock-wait", watch.convert.lockWait, "As for convert")
        ->option_text("SECONDS")
        ->check(CLI::NonNegativeNumber);
    watchCommand->add_flag("-q,--quiet", watch.convert.quiet, "Print failures only");
    watchCommand->add_flag("--json", watch.convert.json,
                           "One JSON object a result made, failure or removal, with an event field (converted, "
                           "failed, removed), the moment it is durable");
    // Both ends are allowed: 0 asks for no stillness, 600000 is ten minutes.
    watchCommand->add_option("--settle", watch.settleMilliseconds,
                             "Convert once the files have been still this long (milliseconds)")
        ->check(CLI::Range(0, 600000));
    watchCommand->add_flag("--once", watch.once, "End after the first pass, which brings --out-dir up to date");

    SheetOptions sheet;
    CLI::App* sheetCommand = app.add_subcommand(
        "sheet", "Make one page of QIV results to look at in a browser: thumbnails over a checkerboard, what the "
                 "record knows of each, problems marked");
    sheetCommand->add_option("paths", sheet.paths, "QIV files, and folders to walk for them")->required();
    sheetCommand->add_option("-o,--output", sheet.output,
                             "The page (sheet.html); its thumbnails go in a folder beside it (sheet_files/)")
        ->required();
    // No default is set in the field: the order stays as it started when not given, so that
    // makeSheet can tell this from an order asked for.
    sheetCommand
        ->add_option("--order", sheet.order,
                     "The results' colour byte order: bgra or rgba; default: each result's record, else bgra")
        ->check(CLI::IsMember({"bgra", "rgba"}));
    sheetCommand->add_option("--mask-suffix", sheet.maskSuffix,
                             "The run's mask suffix: a result whose name ends in it is a mask that did not pair");
    sheetCommand->add_option("-j,--jobs", sheet.jobs, "Threads at work; default: one a core")->check(threadCount());

    // Export has no options record: these three go to exportPng as they are, and `order` stays
    // empty when not given.
    std::string qiv, png, order;
    CLI::App* exportCommand = app.add_subcommand("export", "Write a QIV file as a PNG picture, alpha kept");
    exportCommand->add_option("qiv", qiv, "The QIV file")->required();
    exportCommand->add_option("-o,--output", png, "The PNG file (- for standard output); its folder is made when missing")
        ->required();
    exportCommand
        ->add_option("--order", order,
                     "The QIV's colour byte order: bgra (blue first) or rgba (red first); default: what the "
                     "record of the run that made it says, else bgra (a QIV itself does not say)")
        ->check(CLI::IsMember({"bgra", "rgba"}));

    // CLI11 reports help and version by exception as well. app.exit prints the text that belongs
    // to each and returns 0 for those two; its various error codes are all turned into 2, as the
    // footer promises.
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // Help and version are not errors; anything else is a usage error.
        return app.exit(error) == 0 ? 0 : 2;
    }
    if (convertCommand->parsed()) {
        std::string why;
        // Without --shard nothing is parsed, and the index and count keep the values
        // ConvertOptions gave them. A share that cannot be read ends the run before a picture is
        // touched, since converting the wrong share would go unnoticed.
        if (!shard.empty() && !parseShare(shard, convert.shardIndex, convert.shardCount, why)) {
            std::fprintf(stderr, "qivtool convert: %s\n", printableText(why).c_str());
            return 2;
        }
        convert.maskSuffixGiven = maskSuffix->count() > 0;
        // The option wins over the environment. getenv returns null for a variable that is not
        // set, which must not be assigned to a string; the cache then stays empty.
        if (convert.cache.empty()) {
            const char* fromEnvironment = std::getenv("QIVTOOL_CACHE");
            if (fromEnvironment) convert.cache = fromEnvironment;
        }
        // Checked even when no cache folder is set, so a mistyped size is a usage error either
        // way.
        if (!cacheMost.empty() && !parseCacheSize(cacheMost, convert.cacheMost)) {
            std::fprintf(stderr, "qivtool convert: --cache-max wants a size (500M, 20G, or bytes), not %s\n",
                         printableText(cacheMost).c_str());
            return 2;
        }
        return convertPictures(convert);
    }
    // From here on the command's own status is the program's: info returns 0 or 1, never the 2 of
    // a usage error.
    if (infoCommand->parsed()) return describeFiles(info);
    if (watchCommand->parsed()) {
        // To be set before watchPictures is called, as convert does before convertPictures: the
        // parse fills in the suffix, not this flag.
        watch.convert.maskSuffixGiven = watchMaskSuffix->count() > 0;
        return watchPictures(watch);
    }
    if (sheetCommand->parsed()) return makeSheet(sheet);
    // No test is needed: the parse let exactly one subcommand through, and the other four have
    // returned above.
    return exportPng(qiv, png, order);
}
