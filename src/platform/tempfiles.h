// Temporary files, file copy and delete of the platform layer.
//
// GetTempFileNameA always creates its file exclusively (as mkstemp does) and
// never hands out a name that merely looked free. CopyFileA writes the copy
// beside the destination and renames it into place, so the destination is
// either the old file or the whole new one.
#pragma once
#include <cstdint>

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
