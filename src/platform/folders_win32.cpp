/*
 * Lists, inspects and creates folders through the wide-character Windows API, with UTF-8 names on
 * the caller's side. The listing reports a link as a link and leaves resolving it to followLink,
 * which isFolder and, through it, makeFolders build on. The component-by-component path check does
 * the opposite and refuses links. Listing and creation put the system's error text in the caller's
 * string when they fail.
 */
#include "platform/folders.h"

#include <windows.h>

#include "platform/system_error.h"
#include "platform/wide_path.h"

// Entries are appended without clearing the vector, and those found before a failure stay in it.
bool listFolder(const std::string& folder, std::vector<FolderEntry>& entries, std::string& why) {
    std::string pattern = folder;
    // No separator goes after a colon: "C:" becomes "C:*", the drive's current folder, where
    // "C:\*" would be its root.
    if (!pattern.empty() && pattern.back() != '\\' && pattern.back() != '/' && pattern.back() != ':') pattern += '\\';
    pattern += '*';
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileExW(widePath(pattern.c_str()).c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                                     nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (search == INVALID_HANDLE_VALUE) {
        // An empty folder has no entries to find; any other failure is one.
        if (GetLastError() == ERROR_FILE_NOT_FOUND) return true;
        why = lastSystemError();
        return false;
    }
    do {
        const std::wstring name = found.cFileName;
        if (name == L"." || name == L"..") continue;
        FolderEntry entry{utf8Text(name.c_str()), EntryType::File};
        // Tested first because a link to a folder carries the directory attribute as well.
        if (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
            entry.type = EntryType::Link;
        else if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            entry.type = EntryType::Folder;
        else if (found.dwFileAttributes & FILE_ATTRIBUTE_DEVICE)
            entry.type = EntryType::Other;
        entries.push_back(std::move(entry));
    } while (FindNextFileW(search, &found));
    // Saved before FindClose, which may overwrite it.
    const DWORD error = GetLastError();
    FindClose(search);
    if (error != ERROR_NO_MORE_FILES) {
        SetLastError(error);
        why = lastSystemError();
        return false;
    }
    return true;
}

bool followLink(const std::string& path, EntryType& type) {
    // Opening follows the link to what it names.
    HANDLE h = CreateFileW(widePath(path.c_str()).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info;
    const bool known = GetFileInformationByHandle(h, &info) != 0;
    CloseHandle(h);
    if (!known) return false;
    type = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? EntryType::Folder : EntryType::File;
    return true;
}

bool isFolder(const std::string& path) {
    EntryType type;
    return followLink(path, type) && type == EntryType::Folder;
}

// True only when every component of the relative path exists as a real folder, the last included;
// an empty path passes.
bool staysInside(const std::string& folder, const std::string& relative) {
    std::string path = folder;
    for (std::size_t from = 0; from < relative.size();) {
        std::size_t slash = relative.find('/', from);
        if (slash == std::string::npos) slash = relative.size();
        const std::string name = relative.substr(from, slash - from);
        if (name.empty() || name == "..") return false;
        path += "\\" + name;
        // Reads the attributes of the name itself, so a link shows as a reparse point instead of
        // as its target.
        const DWORD attributes = GetFileAttributesW(widePath(path.c_str()).c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
            (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
            return false;
        from = slash + 1;
    }
    return true;
}

bool makeFolders(const std::string& path, std::string& why) {
    if (path.empty() || isFolder(path)) return true;
    // The parent first, then this one.
    const std::size_t cut = path.find_last_of("\\/");
    // The recursion stops below a root: "C:\a\b" first makes "C:\a", whose own cut follows the
    // colon, so "C:" is never tried.
    if (cut != std::string::npos && cut > 0 && path[cut - 1] != ':' && path[cut - 1] != '\\' && path[cut - 1] != '?' &&
        !makeFolders(path.substr(0, cut), why))
        return false;
    // A folder that another process made since the isFolder check counts as success.
    if (CreateDirectoryW(widePath(path.c_str()).c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS) return true;
    why = lastSystemError();
    return false;
}

bool syncFolderOf(const std::string&, std::string&) { return true; }
