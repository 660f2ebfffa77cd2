#include "qivtool/picture_walk.h"

#include <algorithm>
#include <map>

#include "platform/folders.h"
#include "platform/identify_files.h"
#include "platform/native_path.h"

namespace fs = std::filesystem;

namespace {

// A folder being walked: its entries sorted by name, and the next one.
struct Level {
    fs::path below;  // relative to the folder walked
    std::vector<std::pair<fs::path, EntryType>> entries;
    std::size_t next = 0;
};

// The folders a walk that follows links has entered, by identity.
using Entered = std::map<std::pair<std::uint64_t, std::uint64_t>, fs::path>;

// Lists `below` into a new level on `levels`, or notes why it cannot be read.
// With `entered`, a folder already walked is passed over.
void enter(const fs::path& folder, fs::path below, bool (*wanted)(const std::string& name),
           std::vector<Level>& levels, std::vector<WalkFound>& found, std::vector<std::string>* folders,
           Entered* entered) {
    const fs::path at = below.empty() ? folder : folder / below;
    if (entered) {
        const FileIdentity identity = identifyPath(utf8Path(at).c_str());
        if (identity.known) {
            const auto [where, fresh] = entered->emplace(std::make_pair(identity.volume, identity.file), at);
            if (!fresh) {
                found.push_back({at, below, "the folder " + utf8Path(where->second) + ", walked already",
                                 true});
                return;
            }
        }
    }
    std::vector<FolderEntry> entries;
    std::string why;
    if (!listFolder(utf8Path(at), entries, why)) {
        found.push_back({at, below, "the folder cannot be read: " + why});
        return;
    }
    if (folders) folders->push_back(utf8Path(at));
    Level level;
    level.below = std::move(below);
    level.entries.reserve(entries.size());
    for (const FolderEntry& entry : entries)
        if (entry.type == EntryType::Folder || entry.type == EntryType::Link || wanted(entry.name))
            level.entries.emplace_back(nativePath(entry.name), entry.type);
    std::sort(level.entries.begin(), level.entries.end(),
              [](const auto& a, const auto& b) { return a.first.native() < b.first.native(); });
    levels.push_back(std::move(level));
}

}  // namespace

void walkFolder(const fs::path& folder, bool (*wanted)(const std::string& name), std::vector<WalkFound>& found,
                std::vector<std::string>* folders, bool follow) {
    Entered entered;
    Entered* const once = follow ? &entered : nullptr;
    // Depth first, each folder's names in order and a folder's files where
    // its name falls: the paths come sorted name by name without sorting
    // them whole.
    std::vector<Level> levels;
    enter(folder, fs::path(), wanted, levels, found, folders, once);
    while (!levels.empty()) {
        Level& level = levels.back();
        if (level.next == level.entries.size()) {
            levels.pop_back();
            continue;
        }
        const auto& [name, type] = level.entries[level.next++];
        fs::path relative = level.below.empty() ? name : level.below / name;
        if (type == EntryType::Folder) {
            enter(folder, std::move(relative), wanted, levels, found, folders, once);  // `level` moves
            continue;
        }
        fs::path path = folder / relative;
        // The entry's own type comes with the listing: a look further only
        // for links, which are kept whatever their names in case they lead
        // to folders.
        const bool named = type != EntryType::Link || wanted(utf8Path(name));
        EntryType target = type;
        if (type == EntryType::Link && !followLink(utf8Path(path), target)) {
            if (named) found.push_back({std::move(path), std::move(relative), "a broken symbolic link"});
        } else if (target == EntryType::Folder && follow) {
            enter(folder, std::move(relative), wanted, levels, found, folders, once);  // `level` moves
        } else if (target == EntryType::Folder) {
            found.push_back({std::move(path), std::move(relative), kLinkNotFollowed, true});
        } else if (!named) {
            continue;
        } else if (target == EntryType::File) {
            found.push_back({std::move(path), std::move(relative), {}, false, type == EntryType::Link});
        } else
            found.push_back({std::move(path), std::move(relative), "not a regular file"});
    }
}
