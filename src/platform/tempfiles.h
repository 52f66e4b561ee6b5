// Temporary files, file copy and delete of the platform layer.
//
// GetTempFileNameA always creates its file exclusively (as mkstemp does) and
// never hands out a name that merely looked free. CopyFileA writes the copy
// beside the destination and renames it into place, so the destination is
// either the old file or the whole new one.
#pragma once
#include <cstdint>
#include <cstdio>

namespace win {

constexpr uint32_t MAX_PATH = 260;

// Writes the temporary folder ($TMPDIR, else /tmp) with a trailing separator
// and returns its length; when it does not fit, returns the size needed
// (including the NUL) and writes nothing.
uint32_t GetTempPathA(uint32_t bufferLength, char *buffer);

// Creates a new empty file in path named from the first three characters of
// prefix and a system-chosen unique part, and writes its full name (at most
// MAX_PATH characters including the NUL) to tempFileName. Returns a non-zero
// number on success, 0 on failure. Only unique == 0 (let the system choose
// and create the file) is supported; other values fail.
uint32_t GetTempFileNameA(const char *path, const char *prefix, uint32_t unique, char *tempFileName);

using HANDLE = intptr_t;
constexpr HANDLE INVALID_HANDLE_VALUE = -1;
constexpr uint32_t GENERIC_READ = 0x80000000u;
constexpr uint32_t GENERIC_WRITE = 0x40000000u;
constexpr uint32_t CREATE_NEW = 1;
constexpr uint32_t CREATE_ALWAYS = 2;
constexpr uint32_t OPEN_EXISTING = 3;
constexpr uint32_t FILE_ATTRIBUTE_NORMAL = 0x80;

// Opens or creates a file (no sharing modes, security or templates on this
// platform). Symbolic links are not followed. INVALID_HANDLE_VALUE on failure.
HANDLE CreateFileA(const char *name, uint32_t access, uint32_t shareMode, void *security, uint32_t disposition,
                   uint32_t flags, HANDLE templateFile);
// Nonzero on success.
int CloseHandle(HANDLE handle);

// Copies existingName to newName (failing when newName exists and
// failIfExists is nonzero). Nonzero on success; on failure newName is left
// as it was.
int CopyFileA(const char *existingName, const char *newName, int failIfExists);
// Nonzero on success.
int DeleteFileA(const char *name);

}  // namespace win

namespace tiv_platform {

// A file being written to replace another. The data goes to an exclusively
// created temporary file beside the target (a symbolic link is followed, so
// the file it names is the one replaced), which takes the target's
// permission bits (for a new file those the process would create it with)
// and is renamed over the target only when everything was written and
// closed. Where no replacement is possible the target itself is written, as
// a plain open for writing would: a target that is not a regular file (a
// device, a pipe), a file with further hard links (they keep naming it), or
// a folder that cannot take a temporary file while the file is writable.
struct ReplacementFile {
  FILE *stream = nullptr;
  bool inPlace = false;
  char temporary[4096] = {};  // empty when writing in place
  char target[4096] = {};     // the file renamed over (links followed)
};

// Opens the stream for `name`; false (nothing created) when neither a
// temporary file nor the target can be opened for writing.
bool BeginReplacement(const char *name, ReplacementFile &file);
// Closes the stream and puts the new file in place; false when the close or
// the rename failed (the temporary file is then removed, the target is as it
// was).
bool CommitReplacement(ReplacementFile &file);
// Closes the stream and removes the temporary file: the target is as it
// was (written in place, it keeps what was written).
void AbandonReplacement(ReplacementFile &file);

}  // namespace tiv_platform
