// The application INI file (Qoro.ini in the root directory) and the other
// small INI files the catalog reads (/etc/Qoro.ini, the system node file).
//
// TIniDocument is a parsed INI file: section and key names compare without
// case, values are trimmed, the first occurrence of a key wins for lookups,
// and the order of sections and lines is kept. ReadAppIni extracts what the
// host needs from the application INI file: web forwarding, plug-in Plexa
// descriptions, post limits and base URLs.
//
// Thread safety: a TIniDocument is immutable after loading; const members
// may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qoro {

class TIniDocument {
 public:
  // One "name=value" line of a section, in file order.
  using TLine = std::pair<std::string, std::string>;

  // An empty document (no file).
  TIniDocument() = default;

  // Parses the file at `path`; nullopt when it does not exist or cannot be
  // read. Lines that are not "name=value" are skipped.
  static std::optional<TIniDocument> Load(const std::string& path);
  // Parses INI text (for tests and in-memory descriptions).
  static TIniDocument Parse(const std::string& text);

  bool SectionExists(const std::string& section) const;
  // The value of the first `key` in `section`, or `def` when there is none.
  std::string ReadString(const std::string& section, const std::string& key,
                         const std::string& def = "") const;
  // The decimal value of the key, or `def` when absent or not a number.
  std::int32_t ReadInteger(const std::string& section, const std::string& key,
                           std::int32_t def) const;
  // Every line of the section in file order, duplicates included; empty
  // when the section does not exist.
  std::vector<TLine> SectionValues(const std::string& section) const;
  // The section names in file order (each once).
  std::vector<std::string> Sections() const;

 private:
  struct TSection {
    std::string Name;
    std::vector<TLine> Lines;
  };
  const TSection* FindSection(const std::string& section) const;
  void Add(const std::string& section, const std::string& key, const std::string& value);

  std::vector<TSection> FSections;
};

// One plug-in Plexa as the application INI file describes it.
struct TPlugInDescription {
  std::string Name;
  std::string Path;
  std::string Host;
  std::string VirtualFolder;
};

// Bounds of the library's outbound HTTP calls (the identity service and the
// proxy servers), section "Outbound" of the application INI file:
//
//   [Outbound]
//   ConnectTimeout=5           seconds to wait for a connection
//   IdentityTimeout=15         seconds one identity service call may take
//   ProxyTimeout=30            seconds one proxied call may take
//   MaxReplySize=67108864      bytes of a reply as received
//   MaxDecodedReplySize=67108864  bytes of a reply once decompressed
//   MaxProxyCalls=8            proxied calls in progress at once
//
// A missing, non-numeric or non-positive value keeps the default. Proxied
// calls wait on a peer the library does not control; MaxProxyCalls keeps
// them to a share of the host's request threads so that local work is
// still served while a target hangs. Its default is half the request
// threads the host announces in QORO_WORKER_THREADS (qoro-server does), or
// 8 when the host does not say.
struct TOutboundSettings {
  std::int32_t ConnectTimeout = 5;
  std::int32_t IdentityTimeout = 15;
  std::int32_t ProxyTimeout = 30;
  std::int32_t MaxReplySize = 64 << 20;
  std::int32_t MaxDecodedReplySize = 64 << 20;
  std::int32_t MaxProxyCalls = 8;
};

// The "Outbound" section over `defaults`.
TOutboundSettings ReadOutboundSettings(const TIniDocument& ini, TOutboundSettings defaults);

// The default MaxProxyCalls for a host with `worker_threads` request
// threads (the text of QORO_WORKER_THREADS): half of them, at least 1; 8
// when the text is not a positive number.
std::int32_t DefaultMaxProxyCalls(const std::string& worker_threads);

// What the host takes from the application INI file.
struct TAppIniSettings {
  // Section "WebForwarding": host name -> target URL, in file order.
  std::vector<TIniDocument::TLine> WebForwarding;
  // Section "PlexaPlugins": each line names a section describing one
  // plug-in. Only descriptions with a name and a path and with a host or a
  // virtual folder are kept, in configuration order.
  std::vector<TPlugInDescription> PlugIns;
  // Section "PostLimits": request type -> limit in bytes (0 when the value
  // is not a number), in file order.
  std::vector<std::pair<std::string, std::int32_t>> PostLimits;
};

TAppIniSettings ReadAppIni(const TIniDocument& ini);

// Base URLs of section "Configuration": "BaseURL" when not empty, then
// "BaseURL0" .. "BaseURL<BaseURLCount - 1>" when not empty.
std::vector<std::string> ReadBaseURLs(const TIniDocument& ini);

}  // namespace qoro
