// The named view of the packed resource file's global settings that
// qoro-hpk reads from its command line and description files and prints with
// --dump: one "Name=Value" per setting, in file order.
#pragma once

#include <string>
#include <vector>

#include "host/packed_resource.h"

namespace qoro {

// What qoro-hpk writes: the global settings and the application GUID.
struct THpkDescription {
  TGlobalSettings Settings;
  std::string GUID;
};

// The settings qoro-hpk starts from: a plug-in (PlexaType xtTarnelPlugin)
// titled "Qoro" that needs no application database and may compress.
TGlobalSettings DefaultHpkSettings();

// Sets one setting by name (without case). Names are the field names of
// TGlobalSettings ("PlexaType", "HttpPort", "UseCompression", ...), plus
// "GUID", "Version" ("1.2.3.4", or empty for none), "MimeType" (adds
// "type extension"), "HTMLHeaderLine" (adds a line) and the database
// settings ("DatabaseDriverID", ...; any of them marks the settings present).
// PlexaType takes "xtStandAlone", "xtTarnelPlugin", "xtIISPlugin",
// "xtApachePlugin" or 0-3; booleans take true/false, 1/0, yes/no. Returns
// false with `error` set for an unknown name or a bad value.
bool SetHpkValue(THpkDescription& description, const std::string& name, const std::string& value,
                 std::string& error);

// Applies every line of the sections "GlobalSettings" and "Plexa" of an INI
// description (the form --dump prints).
bool ApplyHpkDescriptionText(THpkDescription& description, const std::string& ini_text,
                             std::string& error);

// The description as INI text: "[Plexa]" with GUID, then "[GlobalSettings]"
// with every setting in file order. Reading it back gives the same settings.
std::string DescribeHpk(const THpkDescription& description);

// The file's bytes: the global settings entry, then the GUID entry.
std::string BuildHpkFile(const THpkDescription& description);

// Reads a file's bytes back. Entries other than the two catalog entries are
// listed in `other_entries` by name. Raises EPackedResourceError.
THpkDescription ParseHpkFile(std::string_view bytes, std::vector<std::string>& other_entries);

}  // namespace qoro
