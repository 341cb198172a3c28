#pragma once
// The port lock file "<lock directory>/LCK..<device name>": taken whole,
// a stale one set aside before it goes, removed again when the service ends.
#include <string>

// The lock file's content: the process id right-aligned in ten characters and LF.
std::string LockFileContent(long pid);
// Takes the lock file for this process. CommunicationError 9991 when a
// live process holds it or the entry there is no regular file; InOutError
// when the lock directory refuses it.
void TakeLock(const std::string& directory, const std::string& path);
// Removes the lock file when it still names pid: never another's.
void RemoveLockIfItNames(const std::string& path, long pid);
// Removes the port lock file that TakeLock took when it still names this
// process: at the end of the service, by a stop or an error, so that the
// next start finds no lock whose pid a later process may have taken.
void RemoveHeldLockFile();
