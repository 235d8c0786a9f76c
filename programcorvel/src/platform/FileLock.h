#pragma once
// One writer of a folder's record files at a time, whoever runs it and in whatever session:
// a process that writes the production record, its journal or the register journal first
// takes the lock that lives beside them. The system drops it when the process ends, however
// it ends, so a killed or crashed holder never blocks the next one.
//
// Linux: an flock() on KMZ700PRG-record.lock in the folder, which holds the holder's process
// id and kind (a lock file made by another user is locked through a read-only descriptor).
// Windows: that file, opened for writing with reads shared only, by the holder.
#include "platform/InstanceGuard.h"

#include <chrono>
#include <string>

namespace Platform {

extern const char* const FolderLockName;

// Takes the lock of `folder`'s files (made when missing), trying again for up to `patience`
// while another process holds it. Held until ReleaseFolderLock or the end of the process;
// while this process holds it, taking it again says Acquired at once.
InstanceGuardResult LockFolder(const std::string& folder, InstanceKind kind, std::chrono::milliseconds patience);

// Gives the lock up; nothing when this process holds none.
void ReleaseFolderLock();

}  // namespace Platform
