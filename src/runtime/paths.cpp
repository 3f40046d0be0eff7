/*
 * Path helpers that cut text at its last delimiter, and thin wrappers that ask the system about
 * files and folders. The text helpers never touch the disk; the others report failure through the
 * returned bool or an empty string. ForceDirectories and DeleteFile rely on DirectoryExists, while
 * GetModuleFolder passes the result of GetModuleFileName, which falls back to GetHostProgramPath,
 * to ExtractFilePath.
 */
#include "runtime/paths.h"

#include <dlfcn.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace qoro {

std::string IncludeTrailingPathDelimiter(const std::string& path) {
  if (path.empty() || path.back() == cPathDelimiter)
    return path;
  return path + cPathDelimiter;
}

std::string ExcludeTrailingPathDelimiter(const std::string& path) {
  if (path.size() > 1 && path.back() == cPathDelimiter)
    return path.substr(0, path.size() - 1);
  return path;
}

std::string ExtractFilePath(const std::string& file_name) {
  const std::size_t slash = file_name.rfind(cPathDelimiter);
  return slash == std::string::npos ? std::string() : file_name.substr(0, slash + 1);
}

std::string ExtractFileName(const std::string& file_name) {
  const std::size_t slash = file_name.rfind(cPathDelimiter);
  return slash == std::string::npos ? file_name : file_name.substr(slash + 1);
}

std::string ExtractFileExt(const std::string& file_name) {
  const std::size_t dot = file_name.rfind('.');
  const std::size_t slash = file_name.rfind(cPathDelimiter);
  // A dot before the last "/" belongs to a folder: in "/a.d/run" the dot is at 2 and the slash at
  // 4, so there is no extension.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
    return "";
  return file_name.substr(dot);
}

std::string ChangeFileExt(const std::string& file_name, const std::string& extension) {
  const std::string ext = ExtractFileExt(file_name);
  // "log.txt" with ".bak" keeps 7 - 4 = 3 characters and gives "log.bak"; a name without an
  // extension just gains one.
  return file_name.substr(0, file_name.size() - ext.size()) + extension;
}

bool FileExists(const std::string& file_name) {
  struct stat st {};
  // stat follows symbolic links, so a dangling link does not count as existing.
  return !file_name.empty() && ::stat(file_name.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool DirectoryExists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool ForceDirectories(const std::string& path) {
  if (path.empty())
    return false;
  std::error_code ec;
  // The error code only keeps this call from throwing; the check below decides, so a directory
  // that already exists counts as success.
  std::filesystem::create_directories(ExcludeTrailingPathDelimiter(path), ec);
  return DirectoryExists(path);
}

bool DeleteFile(const std::string& file_name) {
  // A link to a directory is refused too, since DirectoryExists follows it; a link to a file is
  // removed itself, not its target.
  return !DirectoryExists(file_name) && ::unlink(file_name.c_str()) == 0;
}

std::string GetCurrentDir() {
  char buf[PATH_MAX];
  return ::getcwd(buf, sizeof buf) != nullptr ? std::string(buf) : std::string();
}

std::string GetModuleFileName() {
  Dl_info info{};
  // The function's own address tells dladdr which loaded binary to name.
  if (::dladdr(reinterpret_cast<void*>(&GetModuleFileName), &info) == 0 ||
      info.dli_fname == nullptr) {
    return GetHostProgramPath();
  }
  std::error_code ec;
  const std::filesystem::path full = std::filesystem::canonical(info.dli_fname, ec);
  return ec ? std::string(info.dli_fname) : full.string();
}

std::string GetModuleFolder() {
  return ExtractFilePath(GetModuleFileName());
}

std::string GetHostProgramPath() {
  char buf[PATH_MAX];
  // readlink writes no terminator, so the string is built from the returned length.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

std::string GetComputerName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0)
    return "";
  return buf;
}

}  // namespace qoro
