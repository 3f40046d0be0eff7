/*
 * Builds the text files that a stand-alone web server runs from and writes them to one folder.
 * GenerateStandAloneConfiguration drives the rest: it settles the certificate pair, takes a list
 * of entries either generated from the input or read from an existing httpd.conf, and passes both
 * kinds through the same formatter. A generated entry is one string of directive, separator and
 * value, so columns can be aligned once the whole list is known. The two certificate paths in the
 * input switch HTTPS on, which is why they are settled before the entries are built. Refused input
 * and failed writes are thrown, and files written before that point stay.
 */
#include "host/apache_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "runtime/format.h"
#include "runtime/paths.h"
#include "runtime/strings.h"

namespace qoro {

namespace {

// Blanks in front of the directive count as part of its name, so indented lines keep their indent
// and the value column still lines up. An empty value leaves the separator in place: "</Files>"
// still becomes an entry with a separator.
std::string Entry(std::string_view directive, std::string_view value) {
  std::string entry(directive);
  entry += cDirectiveSeparator;
  entry += value;
  return entry;
}

// The quotes keep a path with blanks together as one argument of its directive.
std::string Quoted(const std::string& path) {
  return "\"" + path + "\"";
}

std::string InFolder(const TApacheConfigInput& input, const char* file_name) {
  return Quoted(input.ConfigFolder + "/" + file_name);
}

std::string Loopback(std::int32_t port) {
  return "127.0.0.1:" + std::to_string(port);
}

// The SSL module, the second Listen line and the virtual host all depend on this one test, so they
// appear together or not at all. An SSLEngine line without its module would stop Apache from
// starting.
bool HasHttps(const TApacheConfigInput& input) {
  return !input.CertificateFile.empty() && !input.CertificateKeyFile.empty();
}

// Apache 2.4 takes its modules from files; these are the ones the
// directives below need (Debian's apache2 has mod_log_config built in).
void AddModules(const TApacheConfigInput& input, std::vector<std::string>& entries) {
  // Each pair is the module's identifier and its file name. Apache reads the configuration from
  // top to bottom and rejects a directive it does not know yet, so these lines must stay ahead of
  // the directives that use the modules.
  const std::pair<const char*, const char*> modules[] = {
      {"mpm_event_module", "mod_mpm_event.so"},
      {"authz_core_module", "mod_authz_core.so"},
      {"access_compat_module", "mod_access_compat.so"},
      {"mime_module", "mod_mime.so"},
      {"dir_module", "mod_dir.so"},
      {"autoindex_module", "mod_autoindex.so"},
      {"negotiation_module", "mod_negotiation.so"},
      {"setenvif_module", "mod_setenvif.so"},
  };
  for (const auto& [name, file] : modules) {
    entries.push_back(
        Entry("LoadModule", std::string(name) + " " + Quoted(input.ModulesFolder + "/" + file)));
  }
  if (HasHttps(input)) {
    entries.push_back(
        Entry("LoadModule", "ssl_module " + Quoted(input.ModulesFolder + "/mod_ssl.so")));
  }
  // QoroLibrary is not a directive of Apache itself, so it has to follow the line that loads
  // qoro_module.
  entries.push_back(Entry("LoadModule", "qoro_module " + Quoted(input.ModQoro)));
  entries.push_back(Entry("QoroLibrary", Quoted(input.Library)));
}

// The eight lines of the plug-in configuration block, with mod_qoro's
// handler in place of the ISAPI one.
void AddDirectoryBlock(const TApacheConfigInput& input, std::vector<std::string>& entries) {
  // Cuts the block at each CR LF. A last line without one is taken up to the end of the text: for
  // "a\r\nb" the first pass ends at 1 and restarts at 3, the second ends at 4 and moves start to
  // 6, past the size, which ends the loop. An empty block adds nothing.
  std::size_t start = 0;
  while (start < input.DirectoryBlock.size()) {
    std::size_t end = input.DirectoryBlock.find("\r\n", start);
    if (end == std::string::npos) {
      end = input.DirectoryBlock.size();
    }
    std::string line = input.DirectoryBlock.substr(start, end - start);
    // The whole line must match, including the four blanks and the separator, so the block has to
    // arrive in entry form. A line with other spacing or another handler passes through unchanged.
    if (line == Entry("    SetHandler", "isapi-isa")) {
      line = Entry("    SetHandler", "qoro");
    }
    entries.push_back(line);
    start = end + 2;
  }
}

// The closing ">" travels with the value, because the padding goes between the directive name and
// the address. The block repeats the address given to the HTTPS Listen line, so both must be built
// from the same port.
void AddHttps(const TApacheConfigInput& input, std::vector<std::string>& entries) {
  std::string address = Loopback(input.HttpsPort);
  entries.push_back(Entry("<VirtualHost", address + ">"));
  entries.push_back(Entry("    SSLEngine", "on"));
  entries.push_back(Entry("    SSLCertificateFile", Quoted(input.CertificateFile)));
  entries.push_back(Entry("    SSLCertificateKeyFile", Quoted(input.CertificateKeyFile)));
  // The request is in quotes inside a format that is itself quoted, so the file must contain
  // \"%r\" with its backslashes; hence the double escaping here.
  entries.push_back(Entry("    CustomLog", InFolder(input, "ssl_request.log") +
                                               " \"%t %h %{SSL_PROTOCOL}x %{SSL_CIPHER}x "
                                               "\\\"%r\\\" %b\""));
  entries.push_back(Entry("</VirtualHost>", ""));
}

// The cast matters where char is signed: bytes from 0x80 up, as in UTF-8 names, would otherwise be
// negative and count as control characters. Empty text is not a token.
bool IsToken(std::string_view text) {
  return !text.empty() && std::none_of(text.begin(), text.end(), [](char c) {
    return static_cast<unsigned char>(c) <= ' ' || c == 0x7f;
  });
}

// Asks for one byte more than the bound, so an oversized file shows itself without its size being
// queried or the rest being read. With a bound of 1048576 the buffer holds 1048577 bytes: a count
// of 1048576 is accepted, 1048577 is refused.
std::string ReadBounded(const std::string& file_name, std::size_t bound, const char* what) {
  std::ifstream file(file_name, std::ios::binary);
  if (!file) {
    throw EStandAloneConfigError(FormatV("Cannot read %s \"%s\"", what, file_name));
  }
  std::string text(bound + 1, '\0');
  file.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer puts the stream in a failed state, which is expected here;
  // gcount gives the number of bytes that did arrive.
  text.resize(static_cast<std::size_t>(file.gcount()));
  if (text.size() > bound) {
    throw EStandAloneConfigError(FormatV("%s \"%s\" is larger than %d bytes", what, file_name,
                                         static_cast<std::int64_t>(bound)));
  }
  return text;
}

}  // namespace

// The order of the entries is the order of the lines in the file. Modules come first, then the
// listeners, the fixed rows with their two expanded markers, the language and browser lists, and
// the HTTPS host at the end.
std::vector<std::string> ApacheDirectiveEntries(const TApacheConfigInput& input) {
  const std::string root = Quoted(input.RootDirectory + "/");
  // The same number goes to ThreadLimit, ThreadsPerChild and MaxRequestWorkers. With workers equal
  // to threads per child, one child process carries the whole load (500 / 500 = 1), so changing
  // only one of them changes the number of processes.
  const std::string threads = input.DebugMode ? "20" : "500";
  std::vector<std::string> entries;
  AddModules(input, entries);
  entries.push_back(Entry("Listen", Loopback(input.HttpPort)));
  if (HasHttps(input)) {
    entries.push_back(Entry("Listen", Loopback(input.HttpsPort)));
  }
  // Two rows stand for more lines: cAccountRows for User and Group (when
  // set), cDirectoryRows for the plug-in configuration block.
  static constexpr std::string_view cAccountRows = "@account";
  static constexpr std::string_view cDirectoryRows = "@directory";
  // A list of pairs rather than a map, because directives such as LogFormat and AddEncoding occur
  // more than once and the Files block depends on its rows staying in sequence.
  const std::pair<const char*, std::string> rows[] = {
      {"ServerRoot", root},
      {"DocumentRoot", root},
      {"TypesConfig", InFolder(input, "mime.types")},
      {"ErrorLog", InFolder(input, "error.log")},
      {"PidFile", InFolder(input, "httpd.pid")},
      // Apache 2.4 keeps its lock files in the runtime folder.
      {"DefaultRuntimeDir", Quoted(input.ConfigFolder)},
      {"ScoreBoardFile", "apache_status"},
      {"CustomLog", InFolder(input, "access.log") + " combined"},
      {"AccessFileName", ".htaccess"},
      {"<Files", ".htaccess>"},
      {"    Order", "allow,deny"},
      {"    Deny", "from all"},
      {"</Files>", ""},
      {cAccountRows.data(), ""},
      {cDirectoryRows.data(), ""},
      {"Timeout", "300"},
      {"KeepAlive", "On"},
      {"MaxKeepAliveRequests", "100"},
      {"KeepAliveTimeout", "15"},
      {"MaxConnectionsPerChild", "0"},
      {"ThreadLimit", threads},
      {"ThreadsPerChild", threads},
      {"MaxRequestWorkers", threads},
      {"UseCanonicalName", "On"},
      {"HostnameLookups", "Off"},
      {"LogLevel", "warn"},
      {"LogFormat",
       "\"%h %l %u %t \\\"%r\\\" %>s %b \\\"%{Referer}i\\\" \\\"%{User-Agent}i\\\"\" combined"},
      {"LogFormat", "\"%h %l %u %t \\\"%r\\\" %>s %b\" common"},
      {"LogFormat", "\"%{Referer}i -> %U\" referer"},
      {"LogFormat", "\"%{User-agent}i\" agent"},
      {"ServerSignature", "On"},
      {"IndexOptions", "FancyIndexing"},
      {"AddIconByEncoding", "(CMP,/icons/compressed.gif) x-compress x-gzip"},
      {"ReadmeName", "README"},
      {"HeaderName", "HEADER"},
      {"IndexIgnore", ".??* *~ *# HEADER* README* RCS CVS *,v *,t"},
      {"AddEncoding", "x-compress Z"},
      {"AddEncoding", "x-gzip gz tgz"},
  };
  for (const auto& [directive, value] : rows) {
    // The marker is a string_view, so this compares characters and not pointers. The "@" keeps the
    // markers apart from the directive names in the table.
    if (directive == cAccountRows) {
      // A user without a group, or the reverse, writes neither line.
      if (!input.User.empty() && !input.Group.empty()) {
        entries.push_back(Entry("User", input.User));
        entries.push_back(Entry("Group", input.Group));
      }
    } else if (directive == cDirectoryRows) {
      AddDirectoryBlock(input, entries);
    } else {
      entries.push_back(Entry(directive, value));
    }
  }
  for (const char* language :
       {"da .dk", "nl .nl", "en .en", "et .ee", "fr .fr", "de .de", "el .el", "it .it", "pt .pt",
        "ltz .lu", "ca .ca", "es .es", "sv .se", "cz .cz"}) {
    entries.push_back(Entry("AddLanguage", language));
  }
  entries.push_back(Entry("LanguagePriority", "en da nl et fr de el it pt ltz ca es sv"));
  for (const char* browser :
       {"\"Mozilla/2\" nokeepalive",
        "\"MSIE 4\\.0b2;\" nokeepalive downgrade-1.0 force-response-1.0",
        "\"RealPlayer 4\\.0\" force-response-1.0", "\"Java/1\\.0\" force-response-1.0",
        "\"JDK/1\\.0\" force-response-1.0"}) {
    entries.push_back(Entry("BrowserMatch", browser));
  }
  if (HasHttps(input)) {
    AddHttps(input, entries);
  }
  return entries;
}

// Works in two passes, since the value column depends on the longest name in the list. With
// "Listen" (6) and "ServerRoot" (10) the column starts at 16, so "Listen" gets 10 blanks and
// "ServerRoot" 6.
std::string FormatApacheDirectives(const std::vector<std::string>& entries) {
  std::size_t longest = 0;
  for (const std::string& entry : entries) {
    std::size_t separator = entry.find(cDirectiveSeparator);
    if (separator != std::string::npos) {
      longest = std::max(longest, separator);
    }
  }
  std::string text;
  for (const std::string& entry : entries) {
    std::size_t separator = entry.find(cDirectiveSeparator);
    // Lines from a root httpd.conf normally come this way: they have no separator, do not count
    // towards the width and keep their own spacing.
    if (separator == std::string::npos) {
      text += entry;
    } else {
      std::string directive = entry.substr(0, separator);
      directive.resize(longest + 6, ' ');
      text += directive + entry.substr(separator + cDirectiveSeparator.size());
    }
    text += '\n';
  }
  return text;
}

// Blank lines are kept and one CR before the line feed is dropped, so "a\r\n\r\nb" gives "a", ""
// and "b". A line feed at the very end adds no extra empty line. The formatter later ends each
// line with a plain line feed.
std::vector<std::string> ReadRootHttpdConf(const std::string& file_name) {
  std::string text = ReadBounded(file_name, cMaxRootHttpdConf, "the web-server configuration");
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      end = text.size();
    }
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

// One bad entry refuses the whole list, and no text is returned. Entries are not compared with
// each other, so duplicates give duplicate lines.
std::string MimeTypesText(const std::vector<TMimeTypeEntry>& types) {
  std::string text;
  for (const TMimeTypeEntry& type : types) {
    std::string_view extension = type.Extension;
    // Only one dot is removed: ".tar.gz" becomes "tar.gz", while "." becomes empty and is refused
    // below.
    if (!extension.empty() && extension.front() == '.') {
      extension.remove_prefix(1);
    }
    // A blank or line break inside either part would be read as another extension or another line
    // of mime.types.
    if (!IsToken(type.MimeType) || !IsToken(extension)) {
      throw EStandAloneConfigError(
          FormatV("The MIME type \"%s\" with extension \"%s\" is not a type and an extension "
                  "without blanks or control characters",
                  type.MimeType, type.Extension));
    }
    text += type.MimeType + " " + std::string(extension) + "\n";
  }
  return text;
}

// Without a slash or a dot name the result stays directly inside the folder. Only the text is
// checked; the file system is not consulted.
std::string CertificatePath(const std::string& folder, const std::string& name) {
  if (!IsToken(name) || name.find('/') != std::string::npos || name == "." || name == "..") {
    throw EStandAloneConfigError(
        FormatV("The certificate file name \"%s\" is not a plain file name", name));
  }
  return folder + "/" + name;
}

void WriteConfigFile(const std::string& file_name, std::string_view content, mode_t mode) {
  // O_NOFOLLOW concerns the last part of the path only; links among the parent folders are still
  // followed. Opening truncates an existing file, so a later failure leaves it empty or partly
  // written.
  int fd = ::open(file_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  // The mode given to open is cut by the umask and ignored for an existing file, so it is set
  // again here. This happens before the first write, so no byte of a private key is written under
  // wider permissions.
  bool ok = fd >= 0 && ::fchmod(fd, mode) == 0;
  std::size_t written = 0;
  while (ok && written < content.size()) {
    // A write may take only part of the data, so the loop continues from the count reached so far.
    // An interrupted call is repeated, and a result of 0 counts as failure, which keeps the loop
    // from spinning.
    ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    ok = n > 0;
    written += ok ? static_cast<std::size_t>(n) : 0;
  }
  // errno is saved before close can overwrite it. A failing close is reported only when everything
  // before it succeeded, so the message names the first error.
  int error = ok ? 0 : errno;
  if (fd >= 0 && ::close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (!ok) {
    throw EStandAloneConfigError(
        FormatV("Cannot write \"%s\": %s", file_name, std::string(std::strerror(error))));
  }
}

// The input is taken by value because the certificate paths are changed here; the caller's copy
// stays as it was.
std::string GenerateStandAloneConfiguration(TApacheConfigInput input,
                                            const TStandAloneFiles& files) {
  const std::string folder = input.ConfigFolder;
  // The certificate pair, when both resources exist; checked before anything
  // is written, since httpd.conf serves HTTPS only with both files.
  std::optional<std::string_view> certificate, key;
  if (!files.CertificateName.empty() && !files.CertificateKeyName.empty() && files.FindResource) {
    input.CertificateFile = CertificatePath(folder, files.CertificateName);
    input.CertificateKeyFile = CertificatePath(folder, files.CertificateKeyName);
    certificate = files.FindResource(files.CertificateName);
    key = files.FindResource(files.CertificateKeyName);
    // Pointers avoid copying the optionals. A missing resource is skipped by the size check and
    // dealt with below.
    for (const auto* resource : {&certificate, &key}) {
      if (*resource && (*resource)->size() > cMaxCertificateResource) {
        throw EStandAloneConfigError(FormatV("A certificate resource is larger than %d bytes",
                                             static_cast<std::int64_t>(cMaxCertificateResource)));
      }
    }
    // One missing half clears both paths, so a certificate without its key yields a plain HTTP
    // configuration instead of an error.
    if (!certificate || !key) {
      input.CertificateFile.clear();
      input.CertificateKeyFile.clear();
    }
  }
  WriteConfigFile(folder + "/Index.htm", "", 0644);
  const std::string root_conf = input.RootDirectory + "/httpd.conf";
  // A root httpd.conf replaces the generated entries completely, so ports, accounts and HTTPS
  // settings of the input do not reach it. The entries are complete before httpd.conf is opened,
  // so a refused root file leaves the old one untouched.
  std::vector<std::string> entries =
      FileExists(root_conf) ? ReadRootHttpdConf(root_conf) : ApacheDirectiveEntries(input);
  const std::string conf = folder + "/httpd.conf";
  WriteConfigFile(conf, FormatApacheDirectives(entries), 0644);
  // The text is built before the file is opened, so a refused MIME type keeps the previous
  // mime.types, although httpd.conf has been replaced by then.
  WriteConfigFile(folder + "/mime.types", MimeTypesText(files.MimeTypes), 0644);
  // A generated httpd.conf names these two files before they are written, so the server should be
  // started only after this function returns.
  if (!input.CertificateFile.empty()) {
    WriteConfigFile(input.CertificateFile, *certificate, 0644);
    WriteConfigFile(input.CertificateKeyFile, *key, 0600);
  }
  return conf;
}

}  // namespace qoro
