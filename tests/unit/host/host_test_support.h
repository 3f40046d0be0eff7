// Small helpers shared by the host tests: temporary folders, files, and the
// daily log file the runtime's file appender writes.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "host/packed_resource.h"

namespace qoro::test {

// A fresh folder below the system's temporary folder, removed with
// everything in it at the end of its scope.
class TTempDir {
 public:
  TTempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qoro-host-XXXXXX").string();
    char* made = ::mkdtemp(pattern.data());
    if (made == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    FPath = made;
  }
  ~TTempDir() {
    std::error_code ec;
    std::filesystem::remove_all(FPath, ec);
  }
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;

  const std::string& Path() const { return FPath; }
  std::string operator/(const std::string& name) const { return FPath + "/" + name; }

 private:
  std::string FPath;
};

inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// The text of every Qoro_*.log file in `directory` (normally one per day).
inline std::string ReadLogFiles(const std::string& directory) {
  std::string text;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(directory, ec)) {
    std::string name = entry.path().filename().string();
    if (name.rfind("Qoro_", 0) == 0 && entry.path().extension() == ".log") {
      text += ReadFile(entry.path().string());
    }
  }
  return text;
}

// The log text written after this object was made.
class TLogTail {
 public:
  explicit TLogTail(std::string directory)
      : FDirectory(std::move(directory)), FStart(ReadLogFiles(FDirectory).size()) {}
  std::string Text() const {
    std::string all = ReadLogFiles(FDirectory);
    return all.size() > FStart ? all.substr(FStart) : std::string();
  }

 private:
  std::string FDirectory;
  std::size_t FStart;
};

// A resource file with the given settings and GUID.
inline std::string MakeHpk(const TGlobalSettings& settings, const std::string& guid) {
  return WritePackedResource({
      {std::string(cGlobalCatalogEntry), "", EncodeGlobalSettings(settings)},
      {std::string(cPlexaGUIDEntry), "", EncodeCatalogString(guid)},
  });
}

// Settings of a plug-in that needs no database.
inline TGlobalSettings PlugInSettings() {
  TGlobalSettings s;
  s.PlexaTitle = "Qoro";
  s.PlexaType = 1;  // xtTarnelPlugin
  s.RequiresAppDatabase = false;
  s.UseCompression = true;
  return s;
}

}  // namespace qoro::test
