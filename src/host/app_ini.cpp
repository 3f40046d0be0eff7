/*
 * Turns INI text into an ordered list of sections and lines and derives the host's settings from
 * it. Load reads a whole file and hands it to Parse, which stores its lines through Add; lookups
 * then scan the list from the front, so the first match wins. The free functions at the end use
 * only those lookups, so a missing section or key reaches them as an empty text, an empty list or
 * a default, not as an error.
 */
#include "host/app_ini.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "runtime/strings.h"

namespace qoro {

// Parsed by hand rather than with the packaged inih, whose build cuts lines
// at 200 bytes (long URLs) and treats " ;" inside values as a comment: the
// application INI files follow the platform's INI rules, where a line is
// "name=value" split at the first "=", ";" or "#" starts a comment only at
// the beginning of a line, and lines outside any section are ignored.
TIniDocument TIniDocument::Parse(const std::string& text) {
  // in_section is kept apart from the section name because "[]" is accepted as a section with an
  // empty name; testing the name alone would drop its lines.
  TIniDocument doc;
  std::istringstream lines(text);
  std::string raw;
  std::string section;
  bool in_section = false;
  bool first_line = true;
  while (std::getline(lines, raw)) {
    // Left in place, the mark would hide the "[" of a header on the first line, and the lines
    // under it would be ignored.
    if (first_line && raw.size() >= 3 && raw.compare(0, 3, "\xEF\xBB\xBF") == 0) {
      raw.erase(0, 3);  // UTF-8 byte order mark
    }
    first_line = false;
    // Trimming comes before the tests below, so indented headers and comments are recognised too.
    std::string line = Trim(raw);
    if (line.empty() || line[0] == ';' || line[0] == '#') {
      continue;
    }
    // Text after the "]" is ignored. A header without "]" is skipped and the previous section
    // stays current, so lines after it still go there.
    if (line.front() == '[') {
      std::size_t close = line.find(']');
      if (close != std::string::npos) {
        section = Trim(line.substr(1, close - 1));
        in_section = true;
        // A repeated header adds no second section; its lines join the first one, also when the
        // case differs. Registering the section here keeps one without lines visible to
        // SectionExists.
        if (doc.FindSection(section) == nullptr) {
          doc.FSections.push_back({section, {}});
        }
      }
      continue;
    }
    std::size_t eq = line.find('=');
    if (!in_section || eq == std::string::npos) {
      continue;
    }
    doc.Add(section, Trim(line.substr(0, eq)), Trim(line.substr(eq + 1)));
  }
  return doc;
}

// nullopt separates an unreadable file from an empty one, which gives an empty document. Copying
// an empty file marks the text stream as failed, not the file, so the check below looks at the
// file alone.
std::optional<TIniDocument> TIniDocument::Load(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    return std::nullopt;
  }
  std::ostringstream text;
  text << file.rdbuf();
  if (file.bad()) {
    return std::nullopt;
  }
  return Parse(text.str());
}

// The pointer leads into FSections and holds only until a section is added.
const TIniDocument::TSection* TIniDocument::FindSection(const std::string& section) const {
  for (const TSection& s : FSections) {
    if (SameText(s.Name, section)) {
      return &s;
    }
  }
  return nullptr;
}

// Appends without looking for the key, so duplicates stay in order: SectionValues returns them
// all, ReadString finds the first.
void TIniDocument::Add(const std::string& section, const std::string& key,
                       const std::string& value) {
  for (TSection& s : FSections) {
    if (SameText(s.Name, section)) {
      s.Lines.emplace_back(key, value);
      return;
    }
  }
  FSections.push_back({section, {{key, value}}});
}

bool TIniDocument::SectionExists(const std::string& section) const {
  return FindSection(section) != nullptr;
}

// A key that is present with an empty value returns the empty text, not the default.
std::string TIniDocument::ReadString(const std::string& section, const std::string& key,
                                     const std::string& def) const {
  if (const TSection* s = FindSection(section)) {
    for (const TLine& line : s->Lines) {
      if (SameText(line.first, key)) {
        return line.second;
      }
    }
  }
  return def;
}

// An absent key reads as empty text, which is no number, so absent and malformed values both end
// at the default.
std::int32_t TIniDocument::ReadInteger(const std::string& section, const std::string& key,
                                       std::int32_t def) const {
  return StrToIntDef(ReadString(section, key), def);
}

std::vector<TIniDocument::TLine> TIniDocument::SectionValues(const std::string& section) const {
  if (const TSection* s = FindSection(section)) {
    return s->Lines;
  }
  return {};
}

std::vector<std::string> TIniDocument::Sections() const {
  std::vector<std::string> names;
  names.reserve(FSections.size());
  for (const TSection& s : FSections) {
    names.push_back(s.Name);
  }
  return names;
}

TAppIniSettings ReadAppIni(const TIniDocument& ini) {
  TAppIniSettings settings;
  settings.WebForwarding = ini.SectionValues("WebForwarding");
  // The name left of the "=" is not used; the value names the section to read. "1=Shop" takes the
  // plug-in from [Shop], and if that section is missing its fields are empty and it is dropped
  // below.
  for (const TIniDocument::TLine& line : ini.SectionValues("PlexaPlugins")) {
    const std::string& section = line.second;
    TPlugInDescription plugin{ini.ReadString(section, "Name"), ini.ReadString(section, "Path"),
                              ini.ReadString(section, "Host"),
                              ini.ReadString(section, "VirtualFolder")};
    if (!plugin.Name.empty() && !plugin.Path.empty() &&
        (!plugin.Host.empty() || !plugin.VirtualFolder.empty())) {
      settings.PlugIns.push_back(std::move(plugin));
    }
  }
  for (const TIniDocument::TLine& line : ini.SectionValues("PostLimits")) {
    settings.PostLimits.emplace_back(line.first, StrToIntDef(line.second, 0));
  }
  return settings;
}

TOutboundSettings ReadOutboundSettings(const TIniDocument& ini, TOutboundSettings defaults) {
  // With 0 as the fallback, missing, malformed, zero and negative values all fail the one test and
  // leave the default: ConnectTimeout=-1 keeps 5.
  const auto read = [&ini](const char* key, std::int32_t& value) {
    const std::int32_t read_value = ini.ReadInteger("Outbound", key, 0);
    if (read_value > 0)
      value = read_value;
  };
  TOutboundSettings settings = defaults;
  read("ConnectTimeout", settings.ConnectTimeout);
  read("IdentityTimeout", settings.IdentityTimeout);
  read("ProxyTimeout", settings.ProxyTimeout);
  read("MaxReplySize", settings.MaxReplySize);
  read("MaxDecodedReplySize", settings.MaxDecodedReplySize);
  read("MaxProxyCalls", settings.MaxProxyCalls);
  return settings;
}

// "16" gives 8. "1" would give 1 / 2 = 0 and is raised to 1, so proxied calls are not shut out
// altogether.
std::int32_t DefaultMaxProxyCalls(const std::string& worker_threads) {
  const std::int32_t workers = StrToIntDef(Trim(worker_threads), 0);
  if (workers <= 0)
    return TOutboundSettings().MaxProxyCalls;
  return std::max(1, workers / 2);
}

std::vector<std::string> ReadBaseURLs(const TIniDocument& ini) {
  std::vector<std::string> urls;
  std::string url = ini.ReadString("Configuration", "BaseURL");
  if (!url.empty()) {
    urls.push_back(url);
  }
  // Without a count the numbered keys are not read. Gaps are skipped, not treated as the end: with
  // a count of 3 and no BaseURL1, the result still includes BaseURL0 and BaseURL2.
  std::int32_t count = ini.ReadInteger("Configuration", "BaseURLCount", 0);
  for (std::int32_t i = 0; i < count; ++i) {
    url = ini.ReadString("Configuration", "BaseURL" + std::to_string(i));
    if (!url.empty()) {
      urls.push_back(url);
    }
  }
  return urls;
}

}  // namespace qoro
