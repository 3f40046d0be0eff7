// The packed resource file (Qoro.Hpk): the application's global settings,
// its GUID and the web UI's packaged files, in one binary file that the
// catalog reads at start-up and qoro-hpk writes.
//
// Layout (every integer 32-bit little-endian):
//   count, then `count` entries of
//     name (integer length n, n bytes), extension (same form),
//     size (integer), `size` bytes of data.
// Entry names that begin with the byte 1 are catalog entries: "\x01GlobalCatalog"
// holds the global settings (TGlobalSettings, 23 items in a fixed order),
// "\x01PLEXAGUID" the application GUID as one length-prefixed string. Inside a
// catalog entry a boolean is an integer (non-zero is true) and a string is an
// integer length followed by that many bytes.
//
// The reader and the writer below share one description of the layout; both
// are pure functions over byte buffers and are thread-safe. The reader checks
// every length against what is left, so a truncated or malformed file raises
// EPackedResourceError and never reads past its buffer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/exceptions.h"

namespace qoro {

// Names of the catalog entries the host reads.
inline constexpr std::string_view cGlobalCatalogEntry = "\x01GlobalCatalog";
inline constexpr std::string_view cPlexaGUIDEntry = "\x01PLEXAGUID";

// A malformed packed resource file or catalog entry. Message says what was
// being read and at which byte offset it ran out or went wrong.
class EPackedResourceError : public Exception {
 public:
  using Exception::Exception;
  std::string ClassName() const override { return "EPackedResourceError"; }
};

// One entry of the file. The views point into the buffer that was read; they
// stay valid as long as that buffer does.
struct THpkEntry {
  std::string_view Name;
  std::string_view Extension;
  std::string_view Data;
};

// An entry to write (owning its bytes).
struct THpkEntryData {
  std::string Name;
  std::string Extension;
  std::string Data;
};

// Item 5: the default connector's database settings.
struct TDatabaseSettings {
  std::string DriverID;
  std::string UserID;
  std::string Password;
  std::string ConnectionString;
  bool SetDatabaseDirectory = false;
  std::string IdentifierLeftQuote;
  std::string IdentifierRightQuote;
  std::string ParameterLeftQuote;
  std::string ParameterRightQuote;
  std::string CharSet;

  bool operator==(const TDatabaseSettings&) const = default;
};

// One image of the page background (web UI). The first image carries no
// transparency value in the file.
struct TBackgroundImage {
  std::string FileName;
  std::string RepeatStyle;
  std::string HorizontalPosition;
  std::string VerticalPosition;
  std::int32_t Transparency = 0;

  bool operator==(const TBackgroundImage&) const = default;
};

// Item 10 (web UI).
struct TPageBackground {
  std::string Color;
  std::int32_t EffectHeight = 0;
  TBackgroundImage Images[3];

  bool operator==(const TPageBackground&) const = default;
};

struct TMimeTypeEntry {
  std::string MimeType;
  std::string Extension;

  bool operator==(const TMimeTypeEntry&) const = default;
};

struct TPlexaVersion {
  std::int32_t Major = 0;
  std::int32_t Minor = 0;
  std::int32_t Release = 0;
  std::int32_t Build = 0;

  bool operator==(const TPlexaVersion&) const = default;
};

// The 23 global settings, in file order. Defaults are the catalog's defaults.
struct TGlobalSettings {
  std::string PlexaTitle;                     // 1
  std::string PlexaBrowserCharSet = "utf-8";  // 2
  std::int32_t PlexaType = 0;                 // 3: a TPlexaType value
  std::string DatabaseName;                   // 4
  bool DatabaseSettingsPresent = false;       // 5
  TDatabaseSettings Database;                 //   (only when present)
  std::string DefaultPageName;                // 6
  std::string DefaultiPhonePage;
  std::string DefaultiPadPage;
  std::string DefaultMobilePage;
  bool UseFormAsDefaultPage = false;  // 7
  bool UseIPhonePage = false;
  bool UseIPadPage = false;
  bool UseMobilePage = false;
  bool EncryptDataInTransit = false;
  bool LogoutIfIdle = false;
  bool UseCompression = false;
  bool ResourcesPackaged = true;
  std::string CertificateFile;  // 8
  std::string CertificateKeyFile;
  std::int32_t IdleTimeBeforeLogout = 0;  // 9
  std::int32_t HttpPort = 80;
  std::int32_t HttpsPort = 443;
  TPageBackground PageBackground;  // 10
  std::int32_t PageAlignment = 0;  // 11
  bool LogStartupSteps = false;    // 12
  std::int32_t MarginLeft = 0;     // 13
  std::int32_t MarginTop = 0;
  std::int32_t MarginRight = 0;
  std::int32_t MarginBottom = 0;
  bool IE6Support = true;                    // 14
  std::vector<TMimeTypeEntry> MimeTypes;     // 15
  std::string PublishedBaseURL;              // 16
  std::string DefaultTheme;                  // 17
  std::vector<std::string> HTMLHeaderLines;  // 18
  std::string CompilerVersion;               // 19
  bool RequiresAppDatabase = true;           // 20
  bool PlexaVersionAvailable = false;        // 21
  TPlexaVersion Version;                     //   (only when available)
  bool EnableAnimations = false;             // 22
  bool EnableScreenDimming = false;
  std::string SharedFrameworkURL;  // 23

  bool operator==(const TGlobalSettings&) const = default;
};

// Splits a whole file into its entries, in file order. Raises
// EPackedResourceError when a count or length runs past the end or is
// negative. Bytes after the last entry are ignored.
std::vector<THpkEntry> ReadPackedResource(std::string_view file);

// The bytes of a file holding `entries` in the given order.
std::string WritePackedResource(const std::vector<THpkEntryData>& entries);

// Reads the data of the global settings entry. Raises EPackedResourceError
// when the data ends before the 23rd item. Trailing bytes are ignored.
TGlobalSettings DecodeGlobalSettings(std::string_view data);
// The data of a global settings entry for `settings`.
std::string EncodeGlobalSettings(const TGlobalSettings& settings);

// A catalog entry holding one string (the GUID entry).
std::string DecodeCatalogString(std::string_view data);
std::string EncodeCatalogString(std::string_view text);

// A read-only memory mapping of a whole file; unmapped on destruction.
class TMappedFile {
 public:
  // Maps `path`. Raises EPackedResourceError when the file cannot be opened
  // or mapped. An empty file maps to an empty view.
  explicit TMappedFile(const std::string& path);
  ~TMappedFile();
  TMappedFile(const TMappedFile&) = delete;
  TMappedFile& operator=(const TMappedFile&) = delete;

  std::string_view Bytes() const { return {static_cast<const char*>(FAddress), FSize}; }

 private:
  void* FAddress = nullptr;
  std::size_t FSize = 0;
};

}  // namespace qoro
