#include "platform/folder_watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "platform/interrupts.h"

struct FolderWatchState {
    int fd = -1;
    bool follow = false;
    std::unordered_map<int, std::string> folders;  // watch descriptor -> its folder's path
    bool limitSaid = false;                        // the limit of watches was reached, and said
    std::vector<WatchEvent> pending;               // found while starting: given by the first wait
    // The folders given, and a watch on each one's parent for its name: a
    // folder given that is replaced (removed, or moved away, and made
    // again) is watched again when it comes back.
    std::vector<std::string> roots;
    std::unordered_map<int, std::vector<std::string>> parents;  // watch descriptor -> the roots in that folder
    // Closing the descriptor drops all its watches, so none is removed singly.
    ~FolderWatchState() {
        if (fd >= 0) close(fd);
    }
};

FolderWatch::FolderWatch() = default;
FolderWatch::~FolderWatch() = default;
FolderWatch::FolderWatch(FolderWatch&&) noexcept = default;
FolderWatch& FolderWatch::operator=(FolderWatch&&) noexcept = default;

namespace {

// IN_ONLYDIR makes the call fail on anything but a folder, so a path that became a file after it
// was listed gets no watch.
constexpr std::uint32_t kFolderEvents = IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                        IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

std::string limitText() {
    unsigned long limit = 0;
    if (std::FILE* f = std::fopen("/proc/sys/fs/inotify/max_user_watches", "r")) {
        // A limit that cannot be read stays 0, and the text then leaves the number out.
        if (std::fscanf(f, "%lu", &limit) != 1) limit = 0;
        std::fclose(f);
    }
    return "the system's limit of watched folders" +
           (limit ? " (fs.inotify.max_user_watches = " + std::to_string(limit) + ")" : std::string()) +
           " is reached; raise it, as root: sysctl fs.inotify.max_user_watches=1048576";
}

// Watches `folder` and every folder below it (links to folders with
// `follow`). Folders that cannot be watched for the limit give one Rescan.
void watchTree(FolderWatchState& s, const std::string& folder, std::vector<WatchEvent>& events) {
    std::vector<std::string> pending{folder};
    std::unordered_set<int> seen;
    while (!pending.empty()) {
        const std::string at = std::move(pending.back());
        pending.pop_back();
        const int wd = inotify_add_watch(s.fd, at.c_str(), kFolderEvents | (s.follow ? 0u : IN_DONT_FOLLOW));
        if (wd < 0) {
            // Each folder left out is named; the limit and its remedy once.
            if (errno == ENOSPC) {
                events.push_back({WatchChange::Rescan, {},
                                  "not watched: " + at + " and what lies below it" + (s.limitSaid ? "" : ": " + limitText())});
                s.limitSaid = true;
            }
            continue;
        }
        if (!seen.insert(wd).second) continue;  // the same folder reached again (a loop of links)
        const auto [entry, fresh] = s.folders.emplace(wd, at);
        if (!fresh && entry->second != at) {
            // Known by another path: moved here (that path is gone), or
            // reached by a second way (a link), which keeps its first.
            struct stat before {}, now {};
            const bool movedHere = stat(entry->second.c_str(), &before) != 0 ||
                                   (stat(at.c_str(), &now) == 0 && (before.st_dev != now.st_dev || before.st_ino != now.st_ino));
            if (!movedHere) continue;
            entry->second = at;
        }
        DIR* dir = opendir(at.c_str());
        if (!dir) continue;
        while (const dirent* e = readdir(dir)) {
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
            const std::string path = at + (at.back() == '/' ? "" : "/") + e->d_name;
            bool folderHere = e->d_type == DT_DIR;
            if (e->d_type == DT_UNKNOWN || (e->d_type == DT_LNK && s.follow)) {
                struct stat st {};
                folderHere = (s.follow ? stat(path.c_str(), &st) : lstat(path.c_str(), &st)) == 0 && S_ISDIR(st.st_mode);
            }
            if (folderHere) pending.push_back(path);
        }
        closedir(dir);
    }
}

}  // namespace

bool startFolderWatch(FolderWatch& watch, const std::vector<std::string>& folders, bool follow, std::string& why) {
    watch.state = std::make_unique<FolderWatchState>();
    FolderWatchState& s = *watch.state;
    s.follow = follow;
    s.fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (s.fd < 0 && errno == EMFILE) {
        unsigned long limit = 0;
        if (std::FILE* f = std::fopen("/proc/sys/fs/inotify/max_user_instances", "r")) {
            if (std::fscanf(f, "%lu", &limit) != 1) limit = 0;
            std::fclose(f);
        }
        why = "the system's limit of watching programs" +
              (limit ? " (fs.inotify.max_user_instances = " + std::to_string(limit) + ")" : std::string()) +
              " is reached: other programs of this user watch as many folders as it allows; raise it, as root: "
              "sysctl fs.inotify.max_user_instances=1024";
        return false;
    }
    if (s.fd < 0) {
        why = std::string("the system gives no watch: ") + std::strerror(errno);
        return false;
    }
    for (const std::string& folder : folders) {
        watchTree(s, folder, s.pending);
        s.roots.push_back(folder);
        const std::size_t slash = folder.find_last_of('/', folder.size() > 1 ? folder.size() - 2 : std::string::npos);
        const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : folder.substr(0, slash);
        const int wd = inotify_add_watch(s.fd, parent.c_str(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR | IN_MASK_ADD);
        if (wd >= 0) s.parents[wd].push_back(folder);
    }
    // Beyond the limit of watches the passes still convert, and the folders
    // within it are watched: the folders left out were said.
    if (s.folders.empty() && !s.limitSaid) {
        why = s.pending.empty() ? "no folder could be watched" : s.pending.front().why;
        return false;
    }
    return true;
}

bool waitForChanges(FolderWatch& watch, int milliseconds, std::vector<WatchEvent>& events, std::string& why) {
    FolderWatchState& s = *watch.state;
    if (!s.pending.empty()) {
        events.insert(events.end(), s.pending.begin(), s.pending.end());
        s.pending.clear();
        milliseconds = 0;
    }
    pollfd fds[2] = {{s.fd, POLLIN, 0}, {static_cast<int>(interruptWaitHandle()), POLLIN, 0}};
    const nfds_t count = fds[1].fd >= 0 ? 2 : 1;
    const int ready = poll(fds, count, milliseconds < 0 ? -1 : milliseconds);
    if (ready < 0) {
        if (errno == EINTR) return true;
        why = std::string("waiting for changes failed: ") + std::strerror(errno);
        return false;
    }
    if (interruptReceived() != 0 || (fds[0].revents & POLLIN) == 0) return true;
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = read(s.fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) return true;
            why = std::string("reading changes failed: ") + std::strerror(errno);
            return false;
        }
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            if (e->mask & IN_Q_OVERFLOW) {
                events.push_back({WatchChange::Rescan, {}, "the system's queue of changes overflowed"});
                // Folders made meanwhile have no watch yet.
                std::vector<std::string> roots;
                for (const auto& [wd, folder] : s.folders) roots.push_back(folder);
                for (const std::string& folder : roots) watchTree(s, folder, events);
                continue;
            }
            const auto parent = s.parents.find(e->wd);
            if (parent != s.parents.end() && e->len > 0 && (e->mask & IN_ISDIR)) {
                // A folder given, made again (or moved back): watched again, and
                // looked at whole.
                for (const std::string& root : parent->second) {
                    const std::size_t slash = root.find_last_of('/', root.size() > 1 ? root.size() - 2 : std::string::npos);
                    std::string name = slash == std::string::npos ? root : root.substr(slash + 1);
                    if (!name.empty() && name.back() == '/') name.pop_back();
                    if (name != e->name) continue;
                    watchTree(s, root, events);
                    events.push_back({WatchChange::Rescan, {}, "the folder " + root + " was made again"});
                }
            }
            const auto folder = s.folders.find(e->wd);
            if (folder == s.folders.end()) continue;
            if (e->mask & IN_IGNORED) {
                s.folders.erase(folder);
                continue;
            }
            const std::string path = e->len > 0 ? folder->second + "/" + e->name : folder->second;
            if ((e->mask & (IN_CREATE | IN_MOVED_TO)) && (e->mask & IN_ISDIR)) {
                // A folder made or moved in: watched, and looked at whole (its
                // files may have come before its watch).
                watchTree(s, path, events);
                events.push_back({WatchChange::Named, path, {}});
            } else if (e->mask & IN_CLOSE_WRITE) {
                events.push_back({WatchChange::Closed, path, {}});
            } else if (e->mask & IN_MODIFY) {
                events.push_back({WatchChange::Written, path, {}});
            } else {
                events.push_back({WatchChange::Named, path, {}});
            }
        }
    }
}

bool heldByWriter(const std::string&) { return false; }
