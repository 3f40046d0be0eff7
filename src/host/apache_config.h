// The web-server configuration of a stand-alone Plexa: the files that let
// Debian's apache2 serve this library through mod_qoro. Everything goes to
// the configuration folder (the Plexa's cache folder):
//
//   Index.htm        empty; the directory index of the generated configuration
//   httpd.conf       the directives (ApacheDirectiveEntries), or the lines of
//                    the root directory's own httpd.conf when it has one
//   mime.types       one "type extension" line per MIME type of the catalog
//   certificate and key file
//                    the catalog's CertificateFile and CertificateKeyFile,
//                    written from the packed resources of the same names; the
//                    key file is private to its owner (mode 0600)
//   error.log, access.log, ssl_request.log, httpd.pid
//                    named in httpd.conf, written by Apache
//
// The directives are those of a desktop server for Apache 2.4: it listens on
// the loopback address only, loads the modules its directives need from
// Apache's module folder, hands every request of the root directory to
// mod_qoro (handler "qoro"), and serves HTTPS only when both certificate
// files were written.
//
// Everything read from outside is bounded: a root httpd.conf larger than
// cMaxRootHttpdConf, a certificate resource larger than cMaxCertificateResource,
// a certificate name that is not a plain file name, and a MIME type or
// extension that is not one printable token are refused with
// EStandAloneConfigError, and nothing of that file is written.
//
// Thread safety: the functions share no state; writing runs on the start-up
// thread.
#pragma once

#include <sys/types.h>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/packed_resource.h"
#include "runtime/exceptions.h"

namespace qoro {

// A configuration that cannot be written; Message names the file or value.
class EStandAloneConfigError : public Exception {
 public:
  using Exception::Exception;
  std::string ClassName() const override { return "EStandAloneConfigError"; }
};

// Separates a directive name from its value in an entry.
inline constexpr std::string_view cDirectiveSeparator = "!@~#$";
// Bounds of what the configuration reads from outside.
inline constexpr std::size_t cMaxRootHttpdConf = 1 << 20;
inline constexpr std::size_t cMaxCertificateResource = 1 << 20;

// What the directives are made of. Paths are absolute and "/"-delimited.
struct TApacheConfigInput {
  std::string RootDirectory;  // without a trailing "/"
  std::string ConfigFolder;   // where the files go, without a trailing "/"
  std::int32_t HttpPort = 80;
  std::int32_t HttpsPort = 443;
  bool DebugMode = false;  // rmDebug: 20 threads instead of 500
  // The account Apache's children serve as; no User/Group lines when empty.
  std::string User, Group;
  std::string ModulesFolder;  // Apache's modules (mod_mpm_event.so, ...)
  std::string ModQoro;        // mod_qoro.so
  std::string Library;        // Qoro.so
  // The plug-in configuration block (PluginConfText): eight CR LF lines.
  std::string DirectoryBlock;
  // The certificate and key files; HTTPS is configured only when both are set.
  std::string CertificateFile, CertificateKeyFile;
};

// The entries of the generated httpd.conf, each a directive name, the
// separator and a value (an entry without the separator is written as it is).
std::vector<std::string> ApacheDirectiveEntries(const TApacheConfigInput& input);

// The text of httpd.conf: each entry on a line of its own ending in "\n";
// the directive name padded with blanks to the longest name plus 6, then the
// value.
std::string FormatApacheDirectives(const std::vector<std::string>& entries);

// The lines of a root directory's httpd.conf (each one entry, without its
// line end). Raises EStandAloneConfigError when it cannot be read or is
// larger than cMaxRootHttpdConf.
std::vector<std::string> ReadRootHttpdConf(const std::string& file_name);

// The text of mime.types: "type extension\n" per entry, the extension
// without a leading ".". Raises EStandAloneConfigError for an empty type or
// extension or one holding a blank or a control character.
std::string MimeTypesText(const std::vector<TMimeTypeEntry>& types);

// Where a certificate file named `name` goes in `folder`. Raises
// EStandAloneConfigError unless `name` is a plain file name (no "/", not "."
// or "..", no control character).
std::string CertificatePath(const std::string& folder, const std::string& name);

// Replaces (or creates) `file_name` with `content`, with permission bits
// `mode` even when the file existed with others; a symbolic link in its
// place is refused. Raises EStandAloneConfigError.
void WriteConfigFile(const std::string& file_name, std::string_view content, mode_t mode);

// Finds a packed resource by name; nullopt when there is none.
using TResourceLookup = std::function<std::optional<std::string_view>(const std::string& name)>;

// What GenerateStandAloneConfiguration needs beyond the directives.
struct TStandAloneFiles {
  std::vector<TMimeTypeEntry> MimeTypes;
  std::string CertificateName, CertificateKeyName;  // the catalog's names
  TResourceLookup FindResource;
};

// Writes Index.htm and httpd.conf (from the root directory's httpd.conf when
// it exists), then mime.types, then the certificate and key files (when
// both names are set and both resources exist; a resource larger than
// cMaxCertificateResource is refused). Returns the path of httpd.conf.
// `input.CertificateFile`/`CertificateKeyFile` are filled here. Raises
// EStandAloneConfigError.
std::string GenerateStandAloneConfiguration(TApacheConfigInput input,
                                            const TStandAloneFiles& files);

}  // namespace qoro
