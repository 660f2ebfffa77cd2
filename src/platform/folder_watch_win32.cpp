/*
 * Watches whole folder trees with one overlapped ReadDirectoryChangesW for each tree. Starting
 * opens each folder and leaves a read under way; waiting sleeps on the trees' events and the
 * interrupt handle, turns each finished read into events and starts the next read on the same
 * buffer. The handles, events and buffers live in FolderWatchState, whose destructor ends the
 * reads before their memory goes. A tree is therefore always used in the order read, finish,
 * decode, read again.
 */
#include "platform/folder_watch.h"

#include <windows.h>

#include <vector>

#include "platform/interrupts.h"
#include "platform/system_error.h"
#include "platform/wide_path.h"

namespace {

// ReadDirectoryChangesW refuses a larger buffer for a folder on a network share.
constexpr DWORD kBufferBytes = 64 * 1024;
constexpr DWORD kChanges = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME | FILE_NOTIFY_CHANGE_SIZE |
                           FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_CREATION;

// One tree: its folder's handle, and a read of its changes under way.
struct Tree {
    std::string folder;
    HANDLE handle = INVALID_HANDLE_VALUE;
    // A manual-reset event, signalled when the read ends. It stays signalled until it is reset, so
    // a finished read can be noticed by a later call.
    HANDLE done = nullptr;
    // The system writes here and into `buffer` while a read is under way, so neither may move or
    // be freed until the read has ended.
    OVERLAPPED overlapped{};
    std::vector<DWORD> buffer = std::vector<DWORD>(kBufferBytes / sizeof(DWORD));  // aligned as the entries need
};

// Only to be called when no read of this tree is under way, since the record is cleared first.
// True means that the read was started; its outcome comes later through `done`. TRUE among the
// arguments takes in every folder below.
bool startRead(Tree& tree) {
    tree.overlapped = OVERLAPPED{};
    tree.overlapped.hEvent = tree.done;
    return ReadDirectoryChangesW(tree.handle, tree.buffer.data(), kBufferBytes, TRUE, kChanges, nullptr,
                                 &tree.overlapped, nullptr) != 0;
}

}  // namespace

struct FolderWatchState {
    std::vector<Tree> trees;
    ~FolderWatchState() {
        for (Tree& t : trees) {
            if (t.handle != INVALID_HANDLE_VALUE) {
                // Cancelling only asks for the end of the read. The wait that follows is what
                // ensures that the system no longer writes into the buffer when the tree is
                // destroyed; closing the handle without it would not.
                CancelIoEx(t.handle, &t.overlapped);
                DWORD ignored = 0;
                GetOverlappedResult(t.handle, &t.overlapped, &ignored, TRUE);
                CloseHandle(t.handle);
            }
            if (t.done) CloseHandle(t.done);
        }
    }
};

FolderWatch::FolderWatch() = default;
FolderWatch::~FolderWatch() = default;
FolderWatch::FolderWatch(FolderWatch&&) noexcept = default;
FolderWatch& FolderWatch::operator=(FolderWatch&&) noexcept = default;

// The first folder that cannot be watched ends the start with false. Reads begun for the folders
// before it stay in the state, and are ended when the watch is destroyed or started again. Whether
// to follow links is not used here.
bool startFolderWatch(FolderWatch& watch, const std::vector<std::string>& folders, bool, std::string& why) {
    watch.state = std::make_unique<FolderWatchState>();
    std::vector<Tree>& trees = watch.state->trees;
    trees.reserve(folders.size());  // the reads in flight point into them: they never move
    for (const std::string& folder : folders) {
        Tree& tree = trees.emplace_back();
        tree.folder = folder;
        tree.handle = CreateFileW(widePath(folder.c_str()).c_str(), FILE_LIST_DIRECTORY,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
        tree.done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (tree.handle == INVALID_HANDLE_VALUE || !tree.done || !startRead(tree)) {
            why = folder + " cannot be watched: " + lastSystemError();
            return false;
        }
    }
    if (trees.empty()) {
        why = "no folder to watch";
        return false;
    }
    return true;
}

bool waitForChanges(FolderWatch& watch, int milliseconds, std::vector<WatchEvent>& events, std::string& why) {
    std::vector<Tree>& trees = watch.state->trees;
    std::vector<HANDLE> handles;
    for (Tree& t : trees) handles.push_back(t.done);
    const std::intptr_t interrupt = interruptWaitHandle();
    // -1 stands for no interrupt handle; the wait is then on the trees alone.
    if (interrupt != -1) handles.push_back(reinterpret_cast<HANDLE>(interrupt));
    const DWORD woke = WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE,
                                              milliseconds < 0 ? INFINITE : static_cast<DWORD>(milliseconds));
    if (woke == WAIT_FAILED) {
        why = "waiting for changes failed: " + lastSystemError();
        return false;
    }
    // Finished reads are left as they are: their events stay signalled, so a later call still
    // finds the changes.
    if (interruptReceived() != 0) return true;
    for (Tree& tree : trees) {
        // The wait tells of one handle at most, while several trees may have finished, so each is
        // asked without waiting. After a timeout none is ready and the call returns true with no
        // events.
        if (WaitForSingleObject(tree.done, 0) != WAIT_OBJECT_0) continue;
        DWORD bytes = 0;
        const bool read = GetOverlappedResult(tree.handle, &tree.overlapped, &bytes, FALSE) != 0;
        ResetEvent(tree.done);
        if (!read || bytes == 0) {
            // The system's buffer overflowed: what changed is not known.
            events.push_back({WatchChange::Rescan, {}, "the system's buffer of changes overflowed"});
        } else {
            // Everything is copied out of the buffer before startRead hands it back to the system
            // below.
            const auto* base = reinterpret_cast<const BYTE*>(tree.buffer.data());
            for (DWORD at = 0;;) {
                const auto* info = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(base + at);
                // The length is in bytes and the name has no terminating zero: 10 bytes are 5
                // characters.
                const std::wstring name(info->FileName, info->FileNameLength / sizeof(WCHAR));
                std::string path = tree.folder + "\\" + utf8Text(name.c_str());
                // A rename comes as two entries, the old name and the new, and gives two Named
                // events. Closed does not arise here.
                const WatchChange change = info->Action == FILE_ACTION_MODIFIED ? WatchChange::Written : WatchChange::Named;
                events.push_back({change, std::move(path), {}});
                if (info->NextEntryOffset == 0) break;
                // The offset counts from the current entry, not from the start of the buffer: an
                // entry at 32 that says 40 leads to 72. An offset of 0 marks the last.
                at += info->NextEntryOffset;
            }
        }
        // Between two reads the system goes on collecting changes for the open handle, so those
        // made during the decoding come with the next read. On failure, the events already
        // appended stay with the caller.
        if (!startRead(tree)) {
            why = tree.folder + " can no longer be watched: " + lastSystemError();
            return false;
        }
    }
    return true;
}

bool heldByWriter(const std::string& path) {
    HANDLE file = CreateFileW(widePath(path.c_str()).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        CloseHandle(file);
        return false;
    }
    // Only a refused sharing counts. A missing file or one without the right to read also fails to
    // open, but gives false.
    return GetLastError() == ERROR_SHARING_VIOLATION;
}
