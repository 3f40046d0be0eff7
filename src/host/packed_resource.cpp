/*
 * Turns a flat byte buffer into named entries and settings, and back, and maps a file into memory
 * to supply such a buffer. Reading goes through a cursor that checks the bytes left before it
 * advances, while writing appends to a growing string. Settings take one template walk over the
 * fields, and the decoder or encoder passed in decides whether a field is filled or emitted.
 * Entries come out as views into the input, so a mapping that supplied the bytes must outlive
 * them, while decoded settings and catalog strings are copies.
 */
#include "host/packed_resource.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <type_traits>

#include "runtime/format.h"

namespace qoro {
namespace {

// Reads the file's primitive forms with a bounds check on every step.
class TBufferReader {
 public:
  explicit TBufferReader(std::string_view buffer) : FBuffer(buffer) {}

  // Cannot wrap below zero: FOffset advances only after a check that the bytes are there, so it
  // never passes the end of the buffer.
  std::size_t Remaining() const { return FBuffer.size() - FOffset; }

  std::int32_t Int(const char* what) {
    if (Remaining() < 4) {
      Fail(what, "ends before its 4-byte integer");
    }
    // Read as unsigned char, because a signed char of 0x80 or more would sign-extend and spoil the
    // higher bytes. Assembling by shifts gives the same value on any host byte order: FE FF FF FF
    // becomes 0xFFFFFFFE, returned as -2.
    const auto* p = reinterpret_cast<const unsigned char*>(FBuffer.data() + FOffset);
    std::uint32_t v = std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
                      std::uint32_t(p[3]) << 24;
    FOffset += 4;
    return static_cast<std::int32_t>(v);
  }

  // A length-prefixed run of bytes, as a view into the buffer.
  std::string_view Bytes(const char* what) {
    // Remembered so that a bad length is reported at the offset of its prefix, not after it.
    std::size_t start = FOffset;
    std::int32_t length = Int(what);
    if (length < 0) {
      FOffset = start;
      Fail(what, FormatV("has a negative length (%d)", length));
    }
    if (static_cast<std::size_t>(length) > Remaining()) {
      FOffset = start;
      // The offset is back at the prefix here, so its 4 bytes are subtracted to give what follows
      // it. With the six bytes 03 00 00 00 'a' 'b', the length is 3, Remaining() is 6 again, and
      // the message says only 2 are left.
      Fail(what, FormatV("has a length of %d bytes but only %d are left", length,
                         static_cast<std::int64_t>(Remaining() >= 4 ? Remaining() - 4 : 0)));
    }
    std::string_view result = FBuffer.substr(FOffset, static_cast<std::size_t>(length));
    FOffset += static_cast<std::size_t>(length);
    return result;
  }

  // A count of items that each take at least `min_item_size` bytes; a count
  // the rest of the buffer cannot hold is refused before anything is sized.
  std::size_t Count(const char* what, std::size_t min_item_size) {
    std::size_t start = FOffset;
    std::int32_t count = Int(what);
    if (count < 0) {
      FOffset = start;
      Fail(what, FormatV("has a negative count (%d)", count));
    }
    // Dividing avoids the overflow that count times min_item_size could cause. With 24 bytes left
    // and a minimum of 12, a count of 2 passes and 3 is refused. Passing does not prove that the
    // items fit, since each may be longer; their own reads check that.
    if (static_cast<std::size_t>(count) > Remaining() / min_item_size) {
      FOffset = start;
      Fail(what, FormatV("counts %d items, more than the remaining %d bytes can hold", count,
                         static_cast<std::int64_t>(Remaining())));
    }
    return static_cast<std::size_t>(count);
  }

  // Reports the current FOffset, so callers that have already moved past the faulty value must set
  // it back first.
  [[noreturn]] void Fail(const char* what, const std::string& problem) const {
    throw EPackedResourceError(
        FormatV("%s at offset %d %s", what, static_cast<std::int64_t>(FOffset), problem));
  }

 private:
  std::string_view FBuffer;
  std::size_t FOffset = 0;
};

void AppendInt(std::string& out, std::int32_t value) {
  // Shifting the unsigned form keeps negative values well defined; -2 is written as FE FF FF FF,
  // which TBufferReader::Int turns back into -2.
  auto v = static_cast<std::uint32_t>(value);
  char bytes[4] = {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF),
                   static_cast<char>((v >> 16) & 0xFF), static_cast<char>((v >> 24) & 0xFF)};
  out.append(bytes, 4);
}

void AppendBytes(std::string& out, std::string_view bytes) {
  AppendInt(out, static_cast<std::int32_t>(bytes.size()));
  out.append(bytes);
}

// The two sides of the catalog-entry layout. GlobalSettingsLayout below walks
// the fields once; reading and writing differ only in these primitives.
class TSettingsDecoder {
 public:
  explicit TSettingsDecoder(std::string_view data) : FReader(data) {}

  void Str(std::string& s, const char* what) { s = std::string(FReader.Bytes(what)); }
  void Int(std::int32_t& i, const char* what) { i = FReader.Int(what); }
  void Bool(bool& b, const char* what) { b = FReader.Int(what) != 0; }
  template <class T, class F>
  void List(std::vector<T>& items, const char* what, F&& item) {
    // Four bytes is the least an item can take, because list items here begin with a
    // length-prefixed string. The check runs before the resize, so a corrupt count cannot trigger
    // a huge allocation.
    items.resize(FReader.Count(what, 4));
    for (T& i : items) {
      item(i);
    }
  }

 private:
  TBufferReader FReader;
};

// Mirror of TSettingsDecoder that appends each field. The label parameters are unnamed because
// only read errors use them. A boolean is normalised on the way: a stored 2 decodes to true and is
// written again as 1.
class TSettingsEncoder {
 public:
  void Str(const std::string& s, const char*) { AppendBytes(FOut, s); }
  void Int(std::int32_t i, const char*) { AppendInt(FOut, i); }
  void Bool(bool b, const char*) { AppendInt(FOut, b ? 1 : 0); }
  template <class T, class F>
  void List(const std::vector<T>& items, const char*, F&& item) {
    AppendInt(FOut, static_cast<std::int32_t>(items.size()));
    for (const T& i : items) {
      item(i);
    }
  }
  // Moves the buffer out, so call it once, after the layout walk.
  std::string Take() { return std::move(FOut); }

 private:
  std::string FOut;
};

// Without the flag, Transparency is neither read nor written and a decoded image keeps its default
// of 0.
void ImageLayout(auto& io, auto& image, bool with_transparency) {
  io.Str(image.FileName, "background image file name");
  io.Str(image.RepeatStyle, "background image repeat style");
  io.Str(image.HorizontalPosition, "background image horizontal position");
  io.Str(image.VerticalPosition, "background image vertical position");
  if (with_transparency) {
    io.Int(image.Transparency, "background image transparency");
  }
}

// The one description of the global settings entry, items 1 to 23 in order.
// `s` is TGlobalSettings (reading) or const TGlobalSettings (writing).
template <class Io, class S>
void GlobalSettingsLayout(Io& io, S& s) {
  io.Str(s.PlexaTitle, "PlexaTitle");
  io.Str(s.PlexaBrowserCharSet, "PlexaBrowserCharSet");
  io.Int(s.PlexaType, "PlexaType");
  io.Str(s.DatabaseName, "database name");
  io.Bool(s.DatabaseSettingsPresent, "database settings flag");
  // When decoding, the call just above has set this flag from the data, so the test must follow
  // it. If it is false, the reader leaves Database at its defaults and the writer drops whatever
  // Database holds.
  if (s.DatabaseSettingsPresent) {
    auto& db = s.Database;
    io.Str(db.DriverID, "database driver id");
    io.Str(db.UserID, "database user id");
    io.Str(db.Password, "database password");
    io.Str(db.ConnectionString, "database connection string");
    io.Bool(db.SetDatabaseDirectory, "database directory flag");
    io.Str(db.IdentifierLeftQuote, "identifier left quote");
    io.Str(db.IdentifierRightQuote, "identifier right quote");
    io.Str(db.ParameterLeftQuote, "parameter left quote");
    io.Str(db.ParameterRightQuote, "parameter right quote");
    io.Str(db.CharSet, "database character set");
  }
  io.Str(s.DefaultPageName, "DefaultPageName");
  io.Str(s.DefaultiPhonePage, "DefaultiPhonePage");
  io.Str(s.DefaultiPadPage, "DefaultiPadPage");
  io.Str(s.DefaultMobilePage, "DefaultMobilePage");
  io.Bool(s.UseFormAsDefaultPage, "UseFormAsDefaultPage");
  io.Bool(s.UseIPhonePage, "UseIPhonePage");
  io.Bool(s.UseIPadPage, "UseIPadPage");
  io.Bool(s.UseMobilePage, "UseMobilePage");
  io.Bool(s.EncryptDataInTransit, "EncryptDataInTransit");
  io.Bool(s.LogoutIfIdle, "LogoutIfIdle");
  io.Bool(s.UseCompression, "UseCompression");
  io.Bool(s.ResourcesPackaged, "ResourcesPackaged");
  io.Str(s.CertificateFile, "CertificateFile");
  io.Str(s.CertificateKeyFile, "CertificateKeyFile");
  io.Int(s.IdleTimeBeforeLogout, "IdleTimeBeforeLogout");
  io.Int(s.HttpPort, "HttpPort");
  io.Int(s.HttpsPort, "HttpsPort");
  io.Str(s.PageBackground.Color, "page background colour");
  io.Int(s.PageBackground.EffectHeight, "page background effect height");
  // Passing true here would make the reader take the next image's first length as a transparency
  // and shift everything after it by 4 bytes.
  ImageLayout(io, s.PageBackground.Images[0], false);
  ImageLayout(io, s.PageBackground.Images[1], true);
  ImageLayout(io, s.PageBackground.Images[2], true);
  io.Int(s.PageAlignment, "page alignment");
  io.Bool(s.LogStartupSteps, "LogStartupSteps");
  io.Int(s.MarginLeft, "left margin");
  io.Int(s.MarginTop, "top margin");
  io.Int(s.MarginRight, "right margin");
  io.Int(s.MarginBottom, "bottom margin");
  io.Bool(s.IE6Support, "IE6Support");
  // The generic parameter lets one lambda take a mutable entry when reading and a const one when
  // writing.
  io.List(s.MimeTypes, "MIME type count", [&io](auto& mime) {
    io.Str(mime.MimeType, "MIME type");
    io.Str(mime.Extension, "MIME type extension");
  });
  io.Str(s.PublishedBaseURL, "published base URL");
  io.Str(s.DefaultTheme, "DefaultTheme");
  io.List(s.HTMLHeaderLines, "HTML header line count",
          [&io](auto& line) { io.Str(line, "HTML header line"); });
  io.Str(s.CompilerVersion, "CompilerVersion");
  io.Bool(s.RequiresAppDatabase, "RequiresAppDatabase");
  io.Bool(s.PlexaVersionAvailable, "PlexaVersionAvailable");
  // Works like the database flag: the four numbers exist in the data only if the flag before them
  // is true.
  if (s.PlexaVersionAvailable) {
    io.Int(s.Version.Major, "version major");
    io.Int(s.Version.Minor, "version minor");
    io.Int(s.Version.Release, "version release");
    io.Int(s.Version.Build, "version build");
  }
  io.Bool(s.EnableAnimations, "EnableAnimations");
  io.Bool(s.EnableScreenDimming, "EnableScreenDimming");
  io.Str(s.SharedFrameworkURL, "SharedFrameworkURL");
}

}  // namespace

// Entries are neither looked up nor merged, so duplicate names all appear in the result. An empty
// buffer raises, as even a file without entries needs its 4-byte count.
std::vector<THpkEntry> ReadPackedResource(std::string_view file) {
  TBufferReader reader(file);
  // Every entry takes at least 12 bytes: three integers.
  std::size_t count = reader.Count("entry count", 12);
  std::vector<THpkEntry> entries;
  // Safe to size from the file, because Count has already bounded the number by the buffer's
  // length.
  entries.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    THpkEntry entry;
    entry.Name = reader.Bytes("entry name");
    entry.Extension = reader.Bytes("entry extension");
    entry.Data = reader.Bytes("entry data");
    entries.push_back(entry);
  }
  return entries;
}

std::string WritePackedResource(const std::vector<THpkEntryData>& entries) {
  std::string out;
  AppendInt(out, static_cast<std::int32_t>(entries.size()));
  for (const THpkEntryData& entry : entries) {
    AppendBytes(out, entry.Name);
    AppendBytes(out, entry.Extension);
    AppendBytes(out, entry.Data);
  }
  return out;
}

// Starts from the default settings, which is what fields skipped by a false flag keep.
TGlobalSettings DecodeGlobalSettings(std::string_view data) {
  TGlobalSettings settings;
  TSettingsDecoder decoder(data);
  GlobalSettingsLayout(decoder, settings);
  return settings;
}

std::string EncodeGlobalSettings(const TGlobalSettings& settings) {
  TSettingsEncoder encoder;
  GlobalSettingsLayout(encoder, settings);
  return encoder.Take();
}

// Copies the text, so the result does not depend on `data` staying alive. Bytes after the string
// are ignored.
std::string DecodeCatalogString(std::string_view data) {
  TBufferReader reader(data);
  return std::string(reader.Bytes("catalog string"));
}

std::string EncodeCatalogString(std::string_view text) {
  std::string out;
  AppendBytes(out, text);
  return out;
}

// The destructor does not run when a constructor throws, so each failure path after the open
// closes the descriptor itself.
TMappedFile::TMappedFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    throw EPackedResourceError(FormatV("cannot open \"%s\": %s", path, std::strerror(errno)));
  }
  struct stat info {};
  // Directories, pipes and devices are refused, since their st_size does not give a length of
  // content to map.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    throw EPackedResourceError(FormatV("\"%s\" is not a regular file", path));
  }
  FSize = static_cast<std::size_t>(info.st_size);
  // mmap rejects a length of zero, so an empty file leaves FAddress null and Bytes() returns an
  // empty view.
  if (FSize > 0) {
    void* address = ::mmap(nullptr, FSize, PROT_READ, MAP_PRIVATE, fd, 0);
    if (address == MAP_FAILED) {
      // Saved first because close may overwrite errno before the message is built.
      int error = errno;
      ::close(fd);
      throw EPackedResourceError(FormatV("cannot map \"%s\": %s", path, std::strerror(error)));
    }
    // The mapping stays valid after the descriptor is closed, so only the address and size are
    // kept.
    FAddress = address;
  }
  ::close(fd);
}

TMappedFile::~TMappedFile() {
  // Null means nothing was mapped, which is the case for an empty file.
  if (FAddress != nullptr) {
    ::munmap(FAddress, FSize);
  }
}

}  // namespace qoro
