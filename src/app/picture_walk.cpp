/*
 * Walks a folder tree with a stack of relative paths instead of recursion. Each folder taken off
 * is listed: its subfolders go on the stack, and its wanted entries go into `found`, with a reason
 * where one cannot be used. An unreadable folder becomes such an entry too, and the walk goes on.
 * The entries are sorted last, since the stack visits folders in no useful order.
 */
#include "app/picture_walk.h"

#include <algorithm>
#include <type_traits>

#include "platform/folders.h"
#include "platform/native_path.h"

namespace fs = std::filesystem;

void walkFolder(const fs::path& folder, bool (*wanted)(const std::string& name), std::vector<WalkFound>& found,
                std::vector<fs::path>* folders) {
    // Entries already in `found` keep their places; only those added from here on are sorted.
    const std::size_t first = found.size();
    std::vector<fs::path> pending = {fs::path()};  // relative to `folder`
    while (!pending.empty()) {
        const fs::path below = std::move(pending.back());
        pending.pop_back();
        const fs::path at = below.empty() ? folder : folder / below;
        std::vector<FolderEntry> entries;
        std::string why;
        if (!listFolder(utf8Path(at), entries, why)) {
            found.push_back({at, below, "the folder cannot be read: " + why});
            continue;
        }
        if (folders) folders->push_back(at);
        // The entry's own type comes with the listing: a look further only
        // for links.
        for (const FolderEntry& entry : entries) {
            // Folders are entered whatever their name, while links must pass `wanted` before they
            // are looked up.
            if (entry.type != EntryType::Folder && !wanted(entry.name)) continue;
            const fs::path name = nativePath(entry.name);
            fs::path relative = below.empty() ? name : below / name;
            if (entry.type == EntryType::Folder) {
                pending.push_back(std::move(relative));
                continue;
            }
            const fs::path path = folder / relative;
            EntryType target = entry.type;
            if (entry.type == EntryType::Link && !followLink(utf8Path(path), target)) {
                found.push_back({path, relative, "a broken symbolic link"});
                continue;
            }
            if (target == EntryType::File)
                found.push_back({path, relative, {}});
            else if (target != EntryType::Folder)  // a link to a folder is not followed
                found.push_back({path, relative, "not a regular file"});
        }
    }
    // By path, name by name: as the paths' characters with the separator
    // before every other (cheaper than comparing them as paths).
    std::sort(found.begin() + static_cast<std::ptrdiff_t>(first), found.end(), [](const WalkFound& a, const WalkFound& b) {
        const auto& x = a.path.native();
        const auto& y = b.path.native();
        const std::size_t n = std::min(x.size(), y.size());
        for (std::size_t i = 0; i < n; ++i) {
            if (x[i] == y[i]) continue;
            // `a/x` thus comes before `a-x`, although '-' (0x2D) is below '/' (0x2F).
            if (x[i] == fs::path::preferred_separator) return true;
            if (y[i] == fs::path::preferred_separator) return false;
            // Compared unsigned, since a signed char would put UTF-8 bytes from 0x80 up before
            // ASCII.
            return static_cast<std::make_unsigned_t<fs::path::value_type>>(x[i]) <
                   static_cast<std::make_unsigned_t<fs::path::value_type>>(y[i]);
        }
        return x.size() < y.size();
    });
}
