#include "app/picture_walk.h"

#include <algorithm>

namespace fs = std::filesystem;

void walkFolder(const fs::path& folder, bool (*wanted)(const fs::path&), std::vector<WalkFound>& found) {
    const std::size_t first = found.size();
    std::vector<fs::path> pending = {folder};
    while (!pending.empty()) {
        const fs::path at = std::move(pending.back());
        pending.pop_back();
        std::error_code error;
        fs::directory_iterator it(at, error), end;
        for (; !error && it != end; it.increment(error)) {
            // The entry's own type comes with the listing: a stat only for
            // links and the rare entry of another type.
            std::error_code ignored;
            const bool link = it->is_symlink(ignored);
            if (!link && it->is_directory(ignored)) {
                pending.push_back(it->path());
                continue;
            }
            if (!wanted(it->path())) continue;
            if (!link && it->is_regular_file(ignored)) {
                found.push_back({it->path(), {}});
                continue;
            }
            const fs::file_status target = it->status(ignored);
            if (fs::is_regular_file(target))
                found.push_back({it->path(), {}});
            else if (link && !fs::exists(target))
                found.push_back({it->path(), "a broken symbolic link"});
            else if (!fs::is_directory(target))
                found.push_back({it->path(), "not a regular file"});
        }
        if (error) found.push_back({at, "the folder cannot be read: " + error.message()});
    }
    std::sort(found.begin() + static_cast<std::ptrdiff_t>(first), found.end(),
              [](const WalkFound& a, const WalkFound& b) { return a.path < b.path; });
}
