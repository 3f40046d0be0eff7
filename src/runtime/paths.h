// Files, folders and the process's whereabouts. Paths use "/" as their
// delimiter. All functions are thread-safe; none raises.
#pragma once

#include <string>

namespace qoro {

inline constexpr char cPathDelimiter = '/';

// `path` with one "/" at its end (added when missing; "" stays "").
std::string IncludeTrailingPathDelimiter(const std::string& path);
// `path` without a "/" at its end (the root "/" stays as it is).
std::string ExcludeTrailingPathDelimiter(const std::string& path);
// The folder part of a file name, up to and including the last "/"; "" when
// there is none.
std::string ExtractFilePath(const std::string& file_name);
// The part after the last "/".
std::string ExtractFileName(const std::string& file_name);
// The extension with its dot (".log"), from the last "." after the last
// "/"; "" when the name has none.
std::string ExtractFileExt(const std::string& file_name);
// `file_name` with its extension replaced by `extension` (which carries its
// own dot, or is "" to remove it).
std::string ChangeFileExt(const std::string& file_name, const std::string& extension);

// True when `file_name` names an existing file that is not a directory.
bool FileExists(const std::string& file_name);
// True when `path` names an existing directory.
bool DirectoryExists(const std::string& path);
// Creates `path` and every missing parent. True when the directory exists
// afterwards; false for "" or when a part cannot be created.
bool ForceDirectories(const std::string& path);
// Deletes one file (never a directory). True on success.
bool DeleteFile(const std::string& file_name);

// The process's current directory ("" when it cannot be read).
std::string GetCurrentDir();
// The full file name of the binary this code was linked into (the library
// when loaded as a plug-in, else the program), found with dladdr.
std::string GetModuleFileName();
// The folder of GetModuleFileName(), ending in "/".
std::string GetModuleFolder();
// The full file name of the host program (/proc/self/exe).
std::string GetHostProgramPath();
// The machine's name (gethostname); "" when it cannot be read.
std::string GetComputerName();

}  // namespace qoro
