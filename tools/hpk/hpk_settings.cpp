/*
 * Reads, changes and prints the global settings of a packed resource file by name. Fields() holds
 * one ordered table whose rows pair a setter from text with a getter to lines, so a new row is at
 * once accepted as input and printed. SetHpkValue looks a name up in that table,
 * ApplyHpkDescriptionText feeds it the lines of an INI text, and DescribeHpk walks the same table
 * the other way. BuildHpkFile and ParseHpkFile work beside the table: they carry a whole
 * description to and from the two catalog entries of the file.
 */
#include "hpk_settings.h"

#include <functional>

#include "host/app_ini.h"
#include "host/plexa_types.h"
#include "runtime/strings.h"

namespace qoro {
namespace {

// One named setting: how to set it from text and how to print it (a list
// setting prints one line per item).
struct TSettingField {
  std::string Name;
  std::function<bool(TGlobalSettings&, const std::string&)> Set;
  // An empty result leaves the setting out of the printed text altogether, which is not the same
  // as one empty line.
  std::function<std::vector<std::string>(const TGlobalSettings&)> Get;
};

// Ignores case and outer blanks, so " Yes " gives true. Any other word returns false and leaves
// `value` as it was, so a bad text does not disturb the setting.
bool ParseBool(const std::string& text, bool& value) {
  std::string t = LowerCase(Trim(text));
  if (t == "true" || t == "1" || t == "yes") {
    value = true;
    return true;
  }
  if (t == "false" || t == "0" || t == "no") {
    value = false;
    return true;
  }
  return false;
}

bool ParseInt(const std::string& text, std::int32_t& value) {
  std::string t = Trim(text);
  // INT64_MIN stands for "not a number". It lies outside the 32-bit range anyway, so the sentinel
  // cannot hide a valid input: "8080" passes, while "2147483648" is one above INT32_MAX and is
  // refused. `value` is written only after the test.
  std::int64_t v = StrToInt64Def(t, INT64_MIN);
  if (t.empty() || v == INT64_MIN || v < INT32_MIN || v > INT32_MAX) {
    return false;
  }
  value = static_cast<std::int32_t>(v);
  return true;
}

// The position of a name is its PlexaType number, so "xtIISPlugin" is 2. The order must stay, and
// the two bounds of 4 in the PlexaType row must follow the length of this list.
const char* const cPlexaTypeNames[] = {"xtStandAlone", "xtTarnelPlugin", "xtIISPlugin",
                                       "xtApachePlugin"};

// `access` returns a reference to the field, and both lambdas go through it. The text is stored as
// given, without trimming.
template <class Access>
TSettingField StrField(std::string name, Access access) {
  return {std::move(name),
          [access](TGlobalSettings& s, const std::string& v) {
            access(s) = v;
            return true;
          },
          [access](const TGlobalSettings& s) {
            // The accessor takes a non-const settings object so that it can serve the setter too;
            // the getter casts const away and just reads.
            return std::vector<std::string>{access(const_cast<TGlobalSettings&>(s))};
          }};
}

// ParseInt writes straight through the reference, so this fits std::int32_t fields, and a refused
// text leaves the field at its old value.
template <class Access>
TSettingField IntField(std::string name, Access access) {
  return {
      std::move(name),
      [access](TGlobalSettings& s, const std::string& v) { return ParseInt(v, access(s)); },
      [access](const TGlobalSettings& s) {
        return std::vector<std::string>{std::to_string(access(const_cast<TGlobalSettings&>(s)))};
      }};
}

template <class Access>
TSettingField BoolField(std::string name, Access access) {
  return {
      std::move(name),
      [access](TGlobalSettings& s, const std::string& v) { return ParseBool(v, access(s)); },
      [access](const TGlobalSettings& s) {
        return std::vector<std::string>{access(const_cast<TGlobalSettings&>(s)) ? "true" : "false"};
      }};
}

// A database setting: setting one marks the database settings present.
TSettingField DbField(std::string name, std::string TDatabaseSettings::*member) {
  return {std::move(name),
          [member](TGlobalSettings& s, const std::string& v) {
            s.DatabaseSettingsPresent = true;
            s.Database.*member = v;
            return true;
          },
          [member](const TGlobalSettings& s) {
            // Without database settings no line is printed. An empty one would, when read back,
            // run the setter and mark the settings present.
            return s.DatabaseSettingsPresent ? std::vector<std::string>{s.Database.*member}
                                             : std::vector<std::string>{};
          }};
}

// `index` counts from 0 and is not checked here; it and `member` are captured by value because the
// row outlives this call.
TSettingField ImageField(std::string name, int index, std::string TBackgroundImage::*member) {
  return StrField(std::move(name), [index, member](TGlobalSettings& s) -> std::string& {
    return s.PageBackground.Images[index].*member;
  });
}

// The field's spelling becomes the setting's name: QORO_FIELD(Int, HttpPort) calls
// IntField("HttpPort", ...), and PageBackground.Color keeps its dot in the name. Renaming a field
// of TGlobalSettings therefore renames the setting in description files.
#define QORO_FIELD(kind, field) \
  kind##Field(#field, [](TGlobalSettings& s) -> decltype(s.field)& { return s.field; })

// Built once, at the first call. The order of the rows is the order in which DescribeHpk prints
// them.
const std::vector<TSettingField>& Fields() {
  static const std::vector<TSettingField> fields = [] {
    std::vector<TSettingField> f;
    f.push_back(QORO_FIELD(Str, PlexaTitle));
    f.push_back(QORO_FIELD(Str, PlexaBrowserCharSet));
    f.push_back({"PlexaType",
                 [](TGlobalSettings& s, const std::string& v) {
                   for (int i = 0; i < 4; ++i) {
                     // Takes either form: "xtiisplugin" and "2" both store 2.
                     if (SameText(Trim(v), cPlexaTypeNames[i]) || Trim(v) == std::to_string(i)) {
                       s.PlexaType = i;
                       return true;
                     }
                   }
                   return false;
                 },
                 [](const TGlobalSettings& s) {
                   // A number outside the name list is printed as digits; the range test keeps the
                   // index inside the array.
                   return std::vector<std::string>{s.PlexaType >= 0 && s.PlexaType < 4
                                                       ? cPlexaTypeNames[s.PlexaType]
                                                       : std::to_string(s.PlexaType)};
                 }});
    f.push_back(QORO_FIELD(Str, DatabaseName));
    f.push_back(DbField("DatabaseDriverID", &TDatabaseSettings::DriverID));
    f.push_back(DbField("DatabaseUserID", &TDatabaseSettings::UserID));
    f.push_back(DbField("DatabasePassword", &TDatabaseSettings::Password));
    f.push_back(DbField("DatabaseConnectionString", &TDatabaseSettings::ConnectionString));
    f.push_back({"DatabaseSetDirectory",
                 [](TGlobalSettings& s, const std::string& v) {
                   s.DatabaseSettingsPresent = true;
                   return ParseBool(v, s.Database.SetDatabaseDirectory);
                 },
                 [](const TGlobalSettings& s) {
                   return s.DatabaseSettingsPresent
                              ? std::vector<std::string>{s.Database.SetDatabaseDirectory ? "true"
                                                                                         : "false"}
                              : std::vector<std::string>{};
                 }});
    f.push_back(DbField("DatabaseIdentifierLeftQuote", &TDatabaseSettings::IdentifierLeftQuote));
    f.push_back(DbField("DatabaseIdentifierRightQuote", &TDatabaseSettings::IdentifierRightQuote));
    f.push_back(DbField("DatabaseParameterLeftQuote", &TDatabaseSettings::ParameterLeftQuote));
    f.push_back(DbField("DatabaseParameterRightQuote", &TDatabaseSettings::ParameterRightQuote));
    f.push_back(DbField("DatabaseCharSet", &TDatabaseSettings::CharSet));
    f.push_back(QORO_FIELD(Str, DefaultPageName));
    f.push_back(QORO_FIELD(Str, DefaultiPhonePage));
    f.push_back(QORO_FIELD(Str, DefaultiPadPage));
    f.push_back(QORO_FIELD(Str, DefaultMobilePage));
    f.push_back(QORO_FIELD(Bool, UseFormAsDefaultPage));
    f.push_back(QORO_FIELD(Bool, UseIPhonePage));
    f.push_back(QORO_FIELD(Bool, UseIPadPage));
    f.push_back(QORO_FIELD(Bool, UseMobilePage));
    f.push_back(QORO_FIELD(Bool, EncryptDataInTransit));
    f.push_back(QORO_FIELD(Bool, LogoutIfIdle));
    f.push_back(QORO_FIELD(Bool, UseCompression));
    f.push_back(QORO_FIELD(Bool, ResourcesPackaged));
    f.push_back(QORO_FIELD(Str, CertificateFile));
    f.push_back(QORO_FIELD(Str, CertificateKeyFile));
    f.push_back(QORO_FIELD(Int, IdleTimeBeforeLogout));
    f.push_back(QORO_FIELD(Int, HttpPort));
    f.push_back(QORO_FIELD(Int, HttpsPort));
    f.push_back(QORO_FIELD(Str, PageBackground.Color));
    f.push_back(QORO_FIELD(Int, PageBackground.EffectHeight));
    for (int i = 0; i < 3; ++i) {
      // The names count from 1 and the array from 0: i = 0 makes BackgroundImage1FileName for
      // Images[0].
      std::string prefix = "BackgroundImage" + std::to_string(i + 1);
      f.push_back(ImageField(prefix + "FileName", i, &TBackgroundImage::FileName));
      f.push_back(ImageField(prefix + "RepeatStyle", i, &TBackgroundImage::RepeatStyle));
      f.push_back(
          ImageField(prefix + "HorizontalPosition", i, &TBackgroundImage::HorizontalPosition));
      f.push_back(ImageField(prefix + "VerticalPosition", i, &TBackgroundImage::VerticalPosition));
      if (i > 0) {
        f.push_back(IntField(prefix + "Transparency", [i](TGlobalSettings& s) -> std::int32_t& {
          return s.PageBackground.Images[i].Transparency;
        }));
      }
    }
    f.push_back(QORO_FIELD(Int, PageAlignment));
    f.push_back(QORO_FIELD(Bool, LogStartupSteps));
    f.push_back(QORO_FIELD(Int, MarginLeft));
    f.push_back(QORO_FIELD(Int, MarginTop));
    f.push_back(QORO_FIELD(Int, MarginRight));
    f.push_back(QORO_FIELD(Int, MarginBottom));
    f.push_back(QORO_FIELD(Bool, IE6Support));
    // Each use adds an entry and none replaces one, so applying the same description twice gives
    // the entries twice.
    f.push_back({"MimeType",
                 [](TGlobalSettings& s, const std::string& v) {
                   std::string text = Trim(v);
                   // The first blank ends the type and the rest, trimmed, is the extension:
                   // "text/css   .css" gives "text/css" and ".css". Trim has already removed the
                   // outer blanks, so a type alone has none and is refused.
                   std::size_t blank = text.find(' ');
                   if (blank == std::string::npos) {
                     return false;
                   }
                   s.MimeTypes.push_back({text.substr(0, blank), Trim(text.substr(blank + 1))});
                   return true;
                 },
                 [](const TGlobalSettings& s) {
                   std::vector<std::string> lines;
                   for (const TMimeTypeEntry& mime : s.MimeTypes) {
                     lines.push_back(mime.MimeType + " " + mime.Extension);
                   }
                   return lines;
                 }});
    f.push_back(QORO_FIELD(Str, PublishedBaseURL));
    f.push_back(QORO_FIELD(Str, DefaultTheme));
    f.push_back({"HTMLHeaderLine",
                 [](TGlobalSettings& s, const std::string& v) {
                   s.HTMLHeaderLines.push_back(v);
                   return true;
                 },
                 [](const TGlobalSettings& s) { return s.HTMLHeaderLines; }});
    f.push_back(QORO_FIELD(Str, CompilerVersion));
    f.push_back(QORO_FIELD(Bool, RequiresAppDatabase));
    f.push_back({"Version",
                 [](TGlobalSettings& s, const std::string& v) {
                   std::string text = Trim(v);
                   if (text.empty()) {
                     s.PlexaVersionAvailable = false;
                     return true;
                   }
                   std::vector<std::string> parts = SplitString(text, '.');
                   // Parsed into a local first: with "1.2.x.4" the third part fails and the stored
                   // version stays untouched.
                   TPlexaVersion version;
                   std::int32_t* targets[] = {&version.Major, &version.Minor, &version.Release,
                                              &version.Build};
                   if (parts.size() != 4) {
                     return false;
                   }
                   for (int i = 0; i < 4; ++i) {
                     if (!ParseInt(parts[i], *targets[i])) {
                       return false;
                     }
                   }
                   s.PlexaVersionAvailable = true;
                   s.Version = version;
                   return true;
                 },
                 [](const TGlobalSettings& s) {
                   if (!s.PlexaVersionAvailable) {
                     // One empty line rather than none: read back, "Version=" clears the flag that
                     // a version is available.
                     return std::vector<std::string>{""};
                   }
                   const TPlexaVersion& v = s.Version;
                   return std::vector<std::string>{
                       std::to_string(v.Major) + "." + std::to_string(v.Minor) + "." +
                       std::to_string(v.Release) + "." + std::to_string(v.Build)};
                 }});
    f.push_back(QORO_FIELD(Bool, EnableAnimations));
    f.push_back(QORO_FIELD(Bool, EnableScreenDimming));
    f.push_back(QORO_FIELD(Str, SharedFrameworkURL));
    return f;
  }();
  return fields;
}

#undef QORO_FIELD

}  // namespace

TGlobalSettings DefaultHpkSettings() {
  TGlobalSettings s;
  s.PlexaTitle = "Qoro";
  s.PlexaType = xtTarnelPlugin;
  s.RequiresAppDatabase = false;
  s.UseCompression = true;
  return s;
}

bool SetHpkValue(THpkDescription& description, const std::string& name, const std::string& value,
                 std::string& error) {
  // The GUID lies beside the settings, not in them, so the table has no row for it.
  if (SameText(name, "GUID")) {
    description.GUID = Trim(value);
    return true;
  }
  for (const TSettingField& field : Fields()) {
    if (SameText(field.Name, name)) {
      if (!field.Set(description.Settings, value)) {
        error = "bad value for " + field.Name + ": \"" + value + "\"";
        return false;
      }
      return true;
    }
  }
  error = "unknown setting " + name;
  return false;
}

// Stops at the first refused line. The lines before it have already changed `description`, so on
// false it may be partly updated.
bool ApplyHpkDescriptionText(THpkDescription& description, const std::string& ini_text,
                             std::string& error) {
  TIniDocument ini = TIniDocument::Parse(ini_text);
  // The section does not limit which settings it may hold. "Plexa" goes first, so for a name in
  // both sections "GlobalSettings" has the last word, while MimeType and HTMLHeaderLine entries
  // add up.
  for (const char* section : {"Plexa", "GlobalSettings"}) {
    for (const auto& [name, value] : ini.SectionValues(section)) {
      if (!SetHpkValue(description, name, value, error)) {
        return false;
      }
    }
  }
  return true;
}

std::string DescribeHpk(const THpkDescription& description) {
  std::string text = "[Plexa]\nGUID=" + description.GUID + "\n\n[GlobalSettings]\n";
  for (const TSettingField& field : Fields()) {
    // A list setting gives several lines with the same name, and SetHpkValue adds them back one at
    // a time.
    for (const std::string& value : field.Get(description.Settings)) {
      text += field.Name + "=" + value + "\n";
    }
  }
  return text;
}

std::string BuildHpkFile(const THpkDescription& description) {
  return WritePackedResource({
      {std::string(cGlobalCatalogEntry), "", EncodeGlobalSettings(description.Settings)},
      {std::string(cPlexaGUIDEntry), "", EncodeCatalogString(description.GUID)},
  });
}

// Goes by entry name, so the order of the entries does not matter, and a repeated catalog entry
// overwrites the earlier one. A missing settings entry leaves the plain TGlobalSettings values,
// not those of DefaultHpkSettings. Names are appended to `other_entries`, which is not cleared
// first.
THpkDescription ParseHpkFile(std::string_view bytes, std::vector<std::string>& other_entries) {
  THpkDescription description;
  for (const THpkEntry& entry : ReadPackedResource(bytes)) {
    if (entry.Name == cGlobalCatalogEntry) {
      description.Settings = DecodeGlobalSettings(entry.Data);
    } else if (entry.Name == cPlexaGUIDEntry) {
      description.GUID = DecodeCatalogString(entry.Data);
    } else {
      other_entries.emplace_back(entry.Name);
    }
  }
  return description;
}

}  // namespace qoro
