/*
 * Answers the questions a walk through folders asks, directly from the system's calls, and makes
 * folders and flushes them. Listing reports links as links without following them; followLink and
 * isFolder look at what a path leads to. staysInside checks a relative path by opening it name by
 * name, so that a link on the way is refused.
 */
#include "platform/folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/system_error.h"

namespace {

// Pipes, sockets and devices are Other. Link can only come from a call that does not follow links,
// so followLink, which uses stat, does not give it.
EntryType typeOf(mode_t mode) {
    return S_ISREG(mode) ? EntryType::File : S_ISDIR(mode) ? EntryType::Folder : S_ISLNK(mode) ? EntryType::Link : EntryType::Other;
}

}  // namespace

// Entries are appended to what the vector already holds, and those read before an error stay in
// it.
bool listFolder(const std::string& folder, std::vector<FolderEntry>& entries, std::string& why) {
    DIR* listing = opendir(folder.c_str());
    if (!listing) {
        why = lastSystemError();
        return false;
    }
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared again after each entry, as the work in between may have set it.
    errno = 0;
    while (const dirent* entry = readdir(listing)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        FolderEntry found{entry->d_name, EntryType::Other};
        switch (entry->d_type) {
            case DT_REG: found.type = EntryType::File; break;
            case DT_DIR: found.type = EntryType::Folder; break;
            case DT_LNK: found.type = EntryType::Link; break;
            case DT_UNKNOWN: {
                // The listing does not say: asked of the entry itself.
                struct stat info;
                // If the entry has gone in the meantime it is still listed, as Other.
                if (fstatat(dirfd(listing), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0) found.type = typeOf(info.st_mode);
                break;
            }
            default: break;
        }
        entries.push_back(std::move(found));
        errno = 0;
    }
    // Kept before closedir, which may change errno, and put back for lastSystemError.
    const int error = errno;
    closedir(listing);
    if (error != 0) {
        errno = error;
        why = lastSystemError();
        return false;
    }
    return true;
}

bool followLink(const std::string& path, EntryType& type) {
    struct stat info;
    // `type` is left untouched when the link leads nowhere.
    if (stat(path.c_str(), &info) != 0) return false;
    type = typeOf(info.st_mode);
    return true;
}

bool isFolder(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool staysInside(const std::string& folder, const std::string& relative) {
    int at = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    for (std::size_t from = 0; at >= 0 && from < relative.size();) {
        // For "a/b" the slash is at 1, then the search finds none and the size, 3, stands in;
        // `from` becomes 4 and the loop ends.
        const std::size_t slash = std::min(relative.find('/', from), relative.size());
        const std::string name = relative.substr(from, slash - from);
        // An empty name ("a//b", or a leading '/') and ".." give -1, which ends the loop and is
        // the verdict. "." is let through, as it stays in the same folder.
        const int next = name.empty() || name == ".." ? -1 : openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(at);
        at = next;
        from = slash + 1;
    }
    if (at < 0) return false;
    close(at);
    return true;
}

bool makeFolders(const std::string& path, std::string& why) {
    std::error_code error;
    // create_directories returns false without an error when the folder is already there, which
    // counts as success.
    if (std::filesystem::create_directories(path, error) || !error) return true;
    why = error.message();
    return false;
}

bool syncFolderOf(const std::string& path, std::string& why) {
    const std::size_t slash = path.rfind('/');
    // "a/b/c" gives "a/b", "/c" gives "/" and a bare "c" the current folder.
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return true;
    // EINVAL comes from file systems that cannot flush a folder, and counts as done.
    const bool synced = fsync(fd) == 0 || errno == EINVAL;
    if (!synced) why = lastSystemError();
    close(fd);
    return synced;
}
