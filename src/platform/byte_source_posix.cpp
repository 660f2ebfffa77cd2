/*
 * Opens a regular file, keeps its descriptor in the source and reads by offset until the source is
 * closed. Opening also tries to copy a small file into owned memory, after which readBytes no
 * longer needs the descriptor. Otherwise each read goes through readFileBytes, while noteRead
 * watches the offsets and requests the bytes below them when they descend.
 */
#include "platform/byte_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "platform/identify_files_posix.h"
#include "platform/system_error.h"

bool readFileBytes(const ByteSource& source, std::uint64_t offset, std::size_t size, std::uint8_t* out);

ByteSource::~ByteSource() { closeByteSource(*this); }

bool openByteSource(ByteSource& source, const char* path, std::string* why) {
    closeByteSource(source);
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);  // a pipe must not block
    if (fd < 0) {
        if (why) *why = lastSystemError();
        return false;
    }
    struct stat info;
    if (fstat(fd, &info) != 0) {
        if (why) *why = lastSystemError();
        close(fd);
        return false;
    }
    if (!S_ISREG(info.st_mode) || info.st_size <= 0) {
        if (why) *why = S_ISDIR(info.st_mode) ? "is a folder" : S_ISREG(info.st_mode) ? "is empty" : "is not a regular file";
        close(fd);
        return false;
    }
    source.size = static_cast<std::uint64_t>(info.st_size);
    // Stored before the whole read below, since readFileBytes takes the descriptor from the
    // source; from here on closeByteSource closes it.
    source.file = fd;
    source.identity = identityOf(info);
    if (foldsCase(fd)) noteFolderAndName(source.identity, path);
    if (source.size <= kReadWholeUpTo) {
        source.owned.reset(new (std::nothrow) std::uint8_t[static_cast<std::size_t>(source.size)]);
        // Without the memory, or where the file is shorter by now, it is
        // read as it is wanted, as a larger one is.
        if (source.owned && readFileBytes(source, 0, static_cast<std::size_t>(source.size), source.owned.get())) {
            source.memory = source.owned.get();
            source.lasting = true;
        } else {
            source.owned.reset();
        }
    }
    return true;
}

void closeByteSource(ByteSource& source) {
    // Resetting the handle to -1 lets this run again, as the destructor does after an explicit
    // close. Only owned bytes are freed; a caller's block is merely forgotten.
    if (source.file >= 0) close(static_cast<int>(source.file));
    source.memory = nullptr;
    source.owned.reset();
    source.size = 0;
    source.file = -1;
    source.identity = {};
    source.lasting = false;
}

void noteRead(ByteSource& source, std::uint64_t offset) {
    // Measured with the page cache dropped: 8 MiB below the reads did best.
    constexpr std::uint64_t kWindow = 8u << 20;
    const bool backward = source.lastRead != UINT64_MAX && offset < source.lastRead;
    source.lastRead = offset;
    if (source.file < 0 || offset == 0 || !backward) return;
    // Asks again only once reads come within half a window of the lowest offset requested. After a
    // request at 99 MiB reaching down to 91, reads from 95 up return here; one at 94 requests 86
    // to 91.
    if (source.prefetchedFrom != UINT64_MAX && offset >= source.prefetchedFrom + kWindow / 2) return;
    const std::uint64_t end = source.prefetchedFrom < offset ? source.prefetchedFrom : offset;
    const std::uint64_t start = offset > kWindow ? offset - kWindow : 0;
    if (end > start)
        posix_fadvise(static_cast<int>(source.file), static_cast<off_t>(start), static_cast<off_t>(end - start),
                      POSIX_FADV_WILLNEED);
    source.prefetchedFrom = start;
}

bool readFileBytes(const ByteSource& source, std::uint64_t offset, std::size_t size, std::uint8_t* out) {
    if (source.file < 0) return false;
    // pread may deliver less than asked, so the loop continues behind what arrived. On failure
    // `out` may already be partly filled.
    while (size > 0) {
        const std::size_t chunk = size < (std::size_t{1} << 30) ? size : (std::size_t{1} << 30);
        const ssize_t got = pread(static_cast<int>(source.file), out, chunk, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;  // an error, or the file is shorter now
        out += got;
        offset += static_cast<std::uint64_t>(got);
        size -= static_cast<std::size_t>(got);
    }
    return true;
}
