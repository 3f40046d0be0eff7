// Read-only INI files. The file is read once, when the object is made; a
// missing or unreadable file reads as empty. Section and key names compare
// without case; when a section or key appears twice, the first occurrence
// wins (a repeated section header continues the first one). Values are
// trimmed. Sections and keys keep the order of the file.
//
// Lines are "[section]", "key=value" and comments starting with ";" or
// "#"; keys before the first section belong to the section "". Reading is
// thread-safe (the object is immutable after construction).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qoro {

class TIniFile {
 public:
  // Reads `file_name`.
  explicit TIniFile(std::string file_name);
  // Parses `text` as the content of an INI file (FileName() is "").
  static TIniFile FromString(std::string_view text);

  const std::string& FileName() const { return FFileName; }

  // The value of `key` in `section`, or `def` when absent.
  std::string ReadString(std::string_view section, std::string_view key,
                         const std::string& def) const;
  // The value as a decimal (or "$"/"0x" hexadecimal) integer; `def` when
  // absent or not a number.
  std::int32_t ReadInteger(std::string_view section, std::string_view key, std::int32_t def) const;
  // ReadInteger(section, key, def ? 1 : 0) != 0: "1" is true, "0" false,
  // anything that is not a number gives `def`.
  bool ReadBool(std::string_view section, std::string_view key, bool def) const;
  // The value as a number with "." as decimal separator; `def` when absent
  // or not a number.
  double ReadFloat(std::string_view section, std::string_view key, double def) const;

  bool SectionExists(std::string_view section) const;
  bool ValueExists(std::string_view section, std::string_view key) const;
  // The section names, in file order.
  std::vector<std::string> ReadSections() const;
  // The key names of `section`, in file order (empty when absent).
  std::vector<std::string> ReadSection(std::string_view section) const;
  // The "key=value" lines of `section`, in file order.
  std::vector<std::string> ReadSectionValues(std::string_view section) const;

  struct TEntry {
    std::string Key;
    std::string Value;
  };
  struct TSection {
    std::string Name;
    std::vector<TEntry> Entries;
  };

 private:
  TIniFile() = default;
  const TSection* FindSection(std::string_view section) const;
  const TEntry* FindEntry(std::string_view section, std::string_view key) const;
  // Reads `text` into the sections: headers first (so that sections
  // without keys exist too), then the keys.
  void Parse(const std::string& text);
  static int OnEntry(void* user, const char* section, const char* key, const char* value);

  std::string FFileName;
  std::vector<TSection> FSections;
};

}  // namespace qoro
