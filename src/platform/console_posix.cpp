#include "platform/console.h"

#include <fcntl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/terminal_guard.h"

#ifdef QIVCONV_HAVE_ALSA
#include <alsa/asoundlib.h>
#include <dlfcn.h>
#include <sys/stat.h>
#endif

namespace {

int boundedDuration(int durationMs) {
    if (durationMs < 0) return 0;
    return durationMs > kMaxBeepMs ? kMaxBeepMs : durationMs;
}

void sleepMs(int ms) {
    timespec rest{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    }
}

#ifdef QIVCONV_HAVE_ALSA
void quietAlsa(const char*, int, const char*, int, const char*, ...) {}

// The sound library is loaded only when a tone is to be played, so that
// runs without a beep, and machines without the library, do not pay for it.
struct Alsa {
    decltype(&snd_pcm_open) open;
    decltype(&snd_pcm_set_params) setParams;
    decltype(&snd_pcm_writei) writei;
    decltype(&snd_pcm_recover) recover;
    decltype(&snd_pcm_drain) drain;
    decltype(&snd_pcm_close) close;
    decltype(&snd_lib_error_set_handler) setErrorHandler;
};

template <typename F>
bool bind(void* library, const char* name, F& function) {
    function = reinterpret_cast<F>(dlsym(library, name));
    return function != nullptr;
}

bool loadAlsa(Alsa& alsa) {
    void* library = dlopen("libasound.so.2", RTLD_NOW | RTLD_LOCAL);
    if (!library) return false;
    return bind(library, "snd_pcm_open", alsa.open) && bind(library, "snd_pcm_set_params", alsa.setParams) &&
           bind(library, "snd_pcm_writei", alsa.writei) && bind(library, "snd_pcm_recover", alsa.recover) &&
           bind(library, "snd_pcm_drain", alsa.drain) && bind(library, "snd_pcm_close", alsa.close) &&
           bind(library, "snd_lib_error_set_handler", alsa.setErrorHandler);
}

// Plays the tone on the default sound device; false when there is none.
bool playTone(int frequencyHz, int durationMs) {
    struct stat info;
    if (stat("/dev/snd", &info) != 0) return false;
    Alsa alsa;
    if (!loadAlsa(alsa)) return false;
    alsa.setErrorHandler(quietAlsa);
    snd_pcm_t* pcm = nullptr;
    if (alsa.open(&pcm, "default", SND_PCM_STREAM_PLAYBACK, 0) < 0) return false;
    constexpr unsigned kRate = 44100;
    bool played = false;
    if (alsa.setParams(pcm, SND_PCM_FORMAT_S16, SND_PCM_ACCESS_RW_INTERLEAVED, 1, kRate, 1, 100000) >= 0) {
        const std::size_t frames = static_cast<std::size_t>(kRate) * static_cast<std::size_t>(durationMs) / 1000;
        std::vector<short> samples(frames);
        const double step = 2.0 * M_PI * frequencyHz / kRate;
        for (std::size_t i = 0; i < frames; ++i)
            samples[i] = static_cast<short>(8000.0 * std::sin(step * static_cast<double>(i)));
        std::size_t done = 0;
        while (done < frames) {
            snd_pcm_sframes_t n = alsa.writei(pcm, samples.data() + done, frames - done);
            if (n < 0) n = alsa.recover(pcm, static_cast<int>(n), 1);
            if (n < 0) break;
            done += static_cast<std::size_t>(n);
        }
        played = done == frames;
        if (played) alsa.drain(pcm);
    }
    alsa.close(pcm);
    return played;
}
#endif

void ringTerminalBell() {
    int tty = open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (tty < 0) return;
    const char bell = '\a';
    ssize_t ignored = write(tty, &bell, 1);
    (void)ignored;
    close(tty);
}

// Reads one key from the terminal on `fd` without waiting for Enter. A key
// may send several bytes (an arrow key, F5): all that the terminal has
// ready after the first byte belongs to it and is consumed with it, so that
// nothing of it reaches the shell's line.
void readKeyFromTerminal(int fd) {
    termios saved;
    bool raw = tcgetattr(fd, &saved) == 0;
    if (raw) {
        termios keyMode = saved;
        keyMode.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        keyMode.c_cc[VMIN] = 1;
        keyMode.c_cc[VTIME] = 0;
        guardTerminal(fd, saved);
        raw = tcsetattr(fd, TCSANOW, &keyMode) == 0;
    }
    char key;
    while (read(fd, &key, 1) < 0 && errno == EINTR) {
    }
    tcflush(fd, TCIFLUSH);
    if (raw) tcsetattr(fd, TCSANOW, &saved);
    releaseTerminalGuard();
}

}  // namespace

std::string consoleText(const char* text) { return text; }

std::size_t leadingCharacterBytes(const char* text) { return *text ? 1 : 0; }

bool isTerminal(std::FILE* stream) { return isatty(fileno(stream)) != 0; }

void clearConsole(std::FILE* report) {
    std::fflush(report);
    // Only a terminal is cleared; a report that goes to a file or a pipe
    // stays exactly the tool's own lines.
    if (!isatty(fileno(report))) return;
    std::fputs("\x1b[H\x1b[2J\x1b[3J", report);
    std::fflush(report);
}

void beep(int frequencyHz, int durationMs) {
    const int ms = boundedDuration(durationMs);
    if (ms == 0) return;
#ifdef QIVCONV_HAVE_ALSA
    if (playTone(frequencyHz, ms)) return;
#else
    (void)frequencyHz;
#endif
    ringTerminalBell();
    sleepMs(ms);
}

void pauseForKey(std::FILE* report) {
    std::fputs("Press any key to continue . . . ", report);
    std::fflush(report);
    if (isatty(STDIN_FILENO)) {
        readKeyFromTerminal(STDIN_FILENO);
    } else {
        // Without a terminal the pause takes one byte of standard input, or
        // its end.
        char byte;
        while (read(STDIN_FILENO, &byte, 1) < 0 && errno == EINTR) {
        }
    }
    std::fputs("\n", report);
    std::fflush(report);
}

bool writeBinaryToStandardOutput(const void* data, std::size_t size) {
    return std::fwrite(data, 1, size, stdout) == size && std::fflush(stdout) == 0;
}

bool consoleIsOwnWindow() { return false; }

bool writeText(std::FILE* stream, const std::string& text) {
    return std::fwrite(text.data(), 1, text.size(), stream) == text.size();
}

bool enableTerminalEscapes(std::FILE*) {
    // A terminal that says it takes none (or says nothing of itself).
    const char* term = std::getenv("TERM");
    return term && *term && std::strcmp(term, "dumb") != 0 && std::strcmp(term, "unknown") != 0;
}

bool writeCodePageText(std::FILE* stream, std::string_view text) {
    return std::fwrite(text.data(), 1, text.size(), stream) == text.size();
}
