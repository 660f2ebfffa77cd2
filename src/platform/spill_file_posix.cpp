/*
 * Opening stores a descriptor in the SpillFile, writes and reads work through it at explicit
 * offsets, and the destructor closes it. No shared file position is used, so calls need not follow
 * each other in offset order. Failures put a short phrase and the system's error text into `why`.
 */
#include "platform/spill_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/system_error.h"

namespace {

// TMPDIR where it names a folder by an absolute path, else /tmp.
std::string temporaryFolder() {
    const char* folder = std::getenv("TMPDIR");
    if (folder && folder[0] == '/') return folder;
    return "/tmp";
}

bool failed(std::string& why, const char* what) {
    why = std::string(what) + ": " + lastSystemError();
    return false;
}

}  // namespace

SpillFile::~SpillFile() {
    // Descriptor 0 is valid, so only negative values mean that nothing is open.
    if (handle >= 0) ::close(static_cast<int>(handle));
}

// Pass a SpillFile that holds no descriptor: an earlier one would be overwritten here without
// being closed.
bool openSpillFile(SpillFile& file, std::string& why) {
    const std::string folder = temporaryFolder();
    int fd = -1;
#ifdef O_TMPFILE
    fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
#endif
    if (fd < 0) {
        // No unnamed files here: a named one, unnamed at once.
        std::string name = folder + "/qivtool-spill-XXXXXX";
        // mkostemp replaces the X characters in `name` itself, which is how the unlink below gets
        // the real path.
        fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd < 0) return failed(why, "no scratch file for its pixels");
        ::unlink(name.c_str());
    }
    file.handle = fd;
    return true;
}

bool writeSpillFile(SpillFile& file, std::uint64_t offset, const std::uint8_t* data, std::size_t size,
                    std::string& why) {
    while (size > 0) {
        const ssize_t n = ::pwrite(static_cast<int>(file.handle), data, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return failed(why, "its pixels do not fit in the scratch file");
        // A call may take only part: after 4096 of 10000 bytes, the next one starts 4096 further
        // on with 5904 left.
        data += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

bool readSpillFile(const SpillFile& file, std::uint64_t offset, std::uint8_t* out, std::size_t size,
                   std::string& why) {
    while (size > 0) {
        const ssize_t n = ::pread(static_cast<int>(file.handle), out, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return failed(why, "its pixels cannot be read back from the scratch file");
        out += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}
