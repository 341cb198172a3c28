#pragma once
// Files of the working directory: read with bounds, written whole (temporary
// name, rename without replacing), synced only where a stop or a power cut
// would otherwise lose an event, and the cleanup of what a stop left.
#include <cstddef>
#include <string>
#include <sys/stat.h>
#include <vector>

// The longest first line read of a queue file or a reply: more than any
// valid one (a rebuilt URL keeps 999 characters), so memory stays flat
// whatever a file holds.
inline constexpr size_t MaxFirstLineBytes = 64 * 1024;

// Opens name (relative to directory; AT_FDCWD for the working directory)
// to read, as every name that someone else may make is opened: a link in
// its last part is never followed (followLink: a settings file, which the
// administrator may place by a link), and its kind is checked before the
// open and again after it, without blocking, so that a FIFO or a device is
// never opened or waited for. The descriptor (st, when given, its fstat),
// or -1 with errno: ELOOP for a link, ENXIO for anything else but a
// regular file, or the open's own (ENOENT: gone).
int OpenOutsideFile(int directory, const std::string& name, bool followLink = false, struct stat* st = nullptr);
// The first line of an open file, read from its offset up to its first LF
// and at most MaxFirstLineBytes; the descriptor is closed. InOutError
// naming path when a read fails.
std::string ReadFirstLineOf(int fd, const std::string& path);

// The most read of a settings file (terminal.cfg, popisabs.txt): far more
// than any real one holds.
inline constexpr size_t MaxSettingsFileBytes = 1024 * 1024;
// The whole content of a settings file, which must be a regular file (also
// behind a link) of at most MaxSettingsFileBytes: a device, a FIFO or a
// socket put there is an InOutError naming it at once, never a hang or an
// endless read. InOutError too when it cannot be opened or read.
std::string ReadSettingsFile(const std::string& path);
// At most limit bytes from the start of a file, which must be a regular file
// and not a link (OpenOutsideFile); InOutError as above.
std::string ReadFileHead(const std::string& path, size_t limit);
// The first line of a file, read up to its first LF and at most
// MaxFirstLineBytes; a longer line is cut there.
std::string ReadFirstLine(const std::string& path);
// Files are written whole under a temporary name beside their own, which no
// queue pattern matches, and then renamed into place without replacing
// anything: a name appears with its whole content or not at all.
// "<prefix><pid>-<n>.<purpose>": the pid keeps two processes' names apart,
// the purpose says what the file was to become, so that the next start
// knows what a stop left.
inline constexpr const char* TemporaryPrefix = ".tarvenik-part-";
enum class TemporaryPurpose {
    NewQueueFile,  // "queue": an event's new queue file
    Rewrite,       // "rewrite": a new content for a file that is there (send.tmp)
    Scratch,       // "scratch": a scratch copy (get.txt, get.tmp)
    Probe,         // "probe": the write check
    Other,         // "other": the lock file, the default terminal.cfg
};
// A fresh temporary name of this process beside path (it may be taken by a
// leftover of an earlier process with the same number).
std::string TemporaryNameBeside(const std::string& path, TemporaryPurpose purpose = TemporaryPurpose::Other);

// Creates a file that did not exist with exactly these bytes; false when the
// name is taken, so that nothing waiting there is replaced. Durable: the
// content and then the directory entry are synced before it returns. A
// failed step before the rename leaves nothing behind and raises InOutError
// naming path; once renamed, the file counts whatever the directory's sync
// says.
// mode >= 0: the file's permission bits, whatever the umask.
bool CreateNewFile(const std::string& path, const std::string& content, bool durable, int mode = -1);
// An event's new queue file under a temporary name beside the working
// directory's files that says so, with its content synced: a stop before
// its rename leaves a whole one that the next start names. The temporary
// name; InOutError naming the directory when a step fails (nothing left).
std::string WriteNewQueueFile(const std::string& content);
// Puts content in place of path's through a temporary name renamed over it:
// whatever a stop or a power cut leaves, path holds the old content or the
// new, whole. The new content is synced before the rename (the old one is
// gone after it); the name needs no sync, since either content will do.
void ReplaceFile(const std::string& path, const std::string& content);
// Whether a failed file operation's errno says the disk refuses the write
// (full, over quota, read-only, failing, not ours, something in the way, too
// many open files for now): what the queue and the scratch copies live with
// instead of ending.
bool DiskRefuses(int error);
// Whether the errno says that no descriptor is free (EMFILE, ENFILE): a
// passing state, asked again later.
bool OutOfDescriptors(int error);
// A scratch copy (get.txt, get.tmp) of what the service holds in memory: a
// leftover goes, then CreateNewFile. False when the disk refuses it: the
// copy is left out, refusal (when given) says why, and the caller goes on
// from memory.
bool PlaceScratchFile(const std::string& path, const std::string& content, std::string* refusal = nullptr);
// Renames without replacing an existing entry: 0, or the errno (EEXIST when
// the name is taken).
int RenameNoReplace(const std::string& from, const std::string& to);
// The same for two names of one open directory.
int RenameNoReplaceAt(int directory, const std::string& from, const std::string& to);
// Syncs a directory, so that its entries outlast a power cut.
void SyncDirectory(const std::string& directory);
// Whether the working directory takes a new file: a probe is created,
// given a block of data (a full disk still takes names), synced and
// removed. "" when it does; "<directory>: <reason>" when the disk refuses
// it; InOutError for any other failure.
std::string CheckWritableDirectory();
// A new queue file that a stop left whole under its temporary name: one
// line ending in LF, no second link (the link fallback of RenameNoReplace
// got as far as the link: the event has its name already).
struct LeftQueueFile {
    std::string Temporary;
    std::string Line;  // without its LF
};
// Removes what a stop left under temporary names in the working directory,
// except the whole new queue files, which it gives to the caller to name
// (or remove). Called while the directory's lock is held (core/work_lock.h):
// every such file is a dead writer's, whatever process its pid names now.
[[nodiscard]] std::vector<LeftQueueFile> RemoveTemporaryFiles();
// Only existence is tested: an entry of any kind counts.
bool EntryExists(const std::string& path);
