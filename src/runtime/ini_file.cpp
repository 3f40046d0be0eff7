/*
 * An INI text is loaded once into sections and entries held in memory, and the read methods then
 * search those lists without touching the file again. Parse makes two passes: the first collects
 * section headers, the second lets inih call OnEntry for each key. The typed readers build on
 * FindEntry and return the caller's default when there is no entry or its text does not convert.
 */
#include "runtime/ini_file.h"

#include <ini.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "runtime/strings.h"

namespace qoro {
namespace {

// inih's options are process-wide variables. They are set once, before the
// first parse, to read files the way the runtime always has: no line-length
// limit, no continuation lines, and ";" inside a value is part of the value.
void ConfigureParserOnce() {
  static std::once_flag configured;
  std::call_once(configured, [] {
    ini_use_stack = false;
    ini_allow_realloc = true;
    ini_max_line = 1 << 24;
    ini_allow_multiline = false;
    ini_allow_inline_comments = false;
  });
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string ReadWholeFile(const std::string& file_name) {
  std::ifstream file(file_name, std::ios::binary);
  std::ostringstream text;
  if (file)
    text << file.rdbuf();
  return text.str();
}

}  // namespace

TIniFile::TIniFile(std::string file_name) : FFileName(std::move(file_name)) {
  // A missing or unreadable file simply leaves the object empty; lines
  // inih cannot read are skipped.
  Parse(ReadWholeFile(FFileName));
}

TIniFile TIniFile::FromString(std::string_view text) {
  TIniFile ini;
  ini.Parse(std::string(text));
  return ini;
}

void TIniFile::Parse(const std::string& text) {
  ConfigureParserOnce();
  // inih reports only keys, so a section without keys would be lost; the
  // section headers are taken first, in file order.
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    const std::string trimmed = Trim(line);
    const std::size_t close = trimmed.find(']');
    if (trimmed.size() > 1 && trimmed[0] == '[' && close != std::string::npos) {
      // The name ends at the first "]", and what follows is ignored: "[Main] x" has close = 5, so
      // four characters from index 1 give "Main".
      const std::string name = Trim(trimmed.substr(1, close - 1));
      // A repeated header adds no second section, so its keys join those of the first one.
      if (FindSection(name) == nullptr)
        FSections.push_back(TSection{name, {}});
    }
  }
  ini_parse_string(text.c_str(), &TIniFile::OnEntry, this);
}

// inih calls back through a plain function pointer, so this is static and gets the object through
// the user pointer that Parse passes.
int TIniFile::OnEntry(void* user, const char* section, const char* key, const char* value) {
  auto* ini = static_cast<TIniFile*>(user);
  const std::string section_name = Trim(section ? section : "");
  const std::string key_name = Trim(key ? key : "");
  TSection* target = const_cast<TSection*>(ini->FindSection(section_name));
  // Reached for keys above the first header, which inih reports with an empty section name. Since
  // headers were collected earlier, this unnamed section is listed after them.
  if (target == nullptr) {
    ini->FSections.push_back(TSection{section_name, {}});
    target = &ini->FSections.back();
  }
  // inih treats 0 as an error, so skipped entries return 1 as well.
  if (key_name.empty())
    return 1;
  for (const TEntry& entry : target->Entries) {
    if (SameText(entry.Key, key_name))
      return 1;  // the first occurrence wins
  }
  target->Entries.push_back(TEntry{key_name, Trim(value ? value : "")});
  return 1;
}

// The pointer refers into FSections and is meant for use before another section is added; null
// means not found.
const TIniFile::TSection* TIniFile::FindSection(std::string_view section) const {
  for (const TSection& s : FSections) {
    if (SameText(s.Name, section))
      return &s;
  }
  return nullptr;
}

const TIniFile::TEntry* TIniFile::FindEntry(std::string_view section, std::string_view key) const {
  const TSection* s = FindSection(section);
  if (s == nullptr)
    return nullptr;
  for (const TEntry& entry : s->Entries) {
    if (SameText(entry.Key, key))
      return &entry;
  }
  return nullptr;
}

std::string TIniFile::ReadString(std::string_view section, std::string_view key,
                                 const std::string& def) const {
  const TEntry* entry = FindEntry(section, key);
  // A key that is present with an empty value returns the empty text, not the default.
  return entry ? entry->Value : def;
}

std::int32_t TIniFile::ReadInteger(std::string_view section, std::string_view key,
                                   std::int32_t def) const {
  const TEntry* entry = FindEntry(section, key);
  return entry ? StrToIntDef(entry->Value, def) : def;
}

bool TIniFile::ReadBool(std::string_view section, std::string_view key, bool def) const {
  // The default travels as 1 or 0 and any nonzero number counts as true, so "2" reads as true.
  return ReadInteger(section, key, def ? 1 : 0) != 0;
}

double TIniFile::ReadFloat(std::string_view section, std::string_view key, double def) const {
  const TEntry* entry = FindEntry(section, key);
  double value = 0;
  // The parsed value is used only when TryStrToFloat reports success, so a failed conversion
  // cannot leak the initial 0.
  return entry && TryStrToFloat(entry->Value, value) ? value : def;
}

bool TIniFile::SectionExists(std::string_view section) const {
  return FindSection(section) != nullptr;
}

bool TIniFile::ValueExists(std::string_view section, std::string_view key) const {
  return FindEntry(section, key) != nullptr;
}

std::vector<std::string> TIniFile::ReadSections() const {
  std::vector<std::string> names;
  names.reserve(FSections.size());
  for (const TSection& s : FSections)
    names.push_back(s.Name);
  return names;
}

// An unknown section and one without keys both give an empty list; SectionExists tells them apart.
std::vector<std::string> TIniFile::ReadSection(std::string_view section) const {
  std::vector<std::string> keys;
  if (const TSection* s = FindSection(section)) {
    for (const TEntry& entry : s->Entries)
      keys.push_back(entry.Key);
  }
  return keys;
}

std::vector<std::string> TIniFile::ReadSectionValues(std::string_view section) const {
  std::vector<std::string> lines;
  if (const TSection* s = FindSection(section)) {
    // Lines are rebuilt from the trimmed parts, so "Port = 80" in the file comes back as
    // "Port=80".
    for (const TEntry& entry : s->Entries)
      lines.push_back(entry.Key + "=" + entry.Value);
  }
  return lines;
}

}  // namespace qoro
