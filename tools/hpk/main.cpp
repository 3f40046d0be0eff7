// qoro-hpk: writes the packed resource file (Qoro.Hpk) that the catalog
// reads at start-up, and prints an existing one.
//
//   qoro-hpk -o run/qoro/Qoro.Hpk [--config desc.ini] [--set Name=Value]...
//   qoro-hpk --dump run/qoro/Qoro.Hpk
//
// The file starts from the defaults (a plug-in titled "Qoro" that needs no
// application database and may compress, with a new GUID), then applies the
// description file, then each --set in order. --dump prints the settings in
// the description form, so its output can be edited and fed back with
// --config.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "hpk_settings.h"
#include "runtime/guid.h"

namespace {

// Printed to stdout by --help and to stderr by Fail. Its last lines repeat the values that
// DefaultHpkSettings and NewGUID supply in main, so a change to a default has to be made here too.
const char* const cUsage =
    "Usage: qoro-hpk -o FILE [--config DESCRIPTION.ini] [--set NAME=VALUE]...\n"
    "       qoro-hpk --dump FILE\n"
    "Writes or prints the packed resource file (Qoro.Hpk).\n"
    "\n"
    "  -o, --output FILE     write the file\n"
    "  --config FILE         read settings from an INI description (sections [Plexa]\n"
    "                        and [GlobalSettings], the form --dump prints)\n"
    "  --set NAME=VALUE      set one setting, e.g. --set PlexaType=xtTarnelPlugin,\n"
    "                        --set HttpPort=8080, --set GUID=...; repeatable\n"
    "  --dump FILE           print the settings of an existing file\n"
    "  --help                show this text\n"
    "\n"
    "Defaults: PlexaTitle=Qoro, PlexaType=xtTarnelPlugin, RequiresAppDatabase=false,\n"
    "UseCompression=true, a new GUID.\n";

// Reads packed files and INI descriptions alike, in binary mode so that no byte is translated. An
// empty file succeeds with empty `bytes`: copying nothing marks only the string stream as failed,
// not the file.
bool ReadFile(const std::string& path, std::string& bytes) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    return false;
  }
  std::ostringstream text;
  text << file.rdbuf();
  bytes = text.str();
  return !file.bad();
}

// Parses the whole file before printing, so a damaged file puts nothing on stdout. Entries outside
// the catalog follow as lines that start with a semicolon, the comment form of INI files.
int Dump(const std::string& path) {
  std::string bytes;
  if (!ReadFile(path, bytes)) {
    std::fprintf(stderr, "qoro-hpk: cannot read %s\n", path.c_str());
    return 1;
  }
  try {
    std::vector<std::string> others;
    qoro::THpkDescription description = qoro::ParseHpkFile(bytes, others);
    std::cout << qoro::DescribeHpk(description);
    for (const std::string& name : others) {
      std::cout << "; other entry: " << name << "\n";
    }
  } catch (const qoro::EPackedResourceError& e) {
    std::fprintf(stderr, "qoro-hpk: %s is damaged: %s\n", path.c_str(), e.Message.c_str());
    return 1;
  }
  return 0;
}

// Returns exit code 2, for a bad command line or description; file trouble in Dump and while
// writing the output gives 1.
int Fail(const std::string& message) {
  std::fprintf(stderr, "qoro-hpk: %s\n\n%s", message.c_str(), cUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string output;
  qoro::THpkDescription description;
  description.Settings = qoro::DefaultHpkSettings();
  description.GUID = qoro::NewGUID();
  // Options act as they are met, from left to right, so where two of them set the same value the
  // later one wins.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Takes the following argument as the value and moves `i` past it, so the loop does not read
    // it again as an option.
    auto next = [&](std::string& value) {
      if (i + 1 >= args.size()) {
        return false;
      }
      value = args[++i];
      return true;
    };
    std::string value;
    std::string error;
    if (arg == "--help" || arg == "-h") {
      std::printf("%s", cUsage);
      return 0;
    } else if (arg == "--dump") {
      if (!next(value)) {
        return Fail("--dump needs a file");
      }
      // Ends the run here: settings gathered so far are dropped and later arguments are not looked
      // at.
      return Dump(value);
    } else if (arg == "-o" || arg == "--output") {
      if (!next(output)) {
        return Fail(arg + " needs a file");
      }
    } else if (arg == "--config") {
      std::string text;
      if (!next(value)) {
        return Fail("--config needs a file");
      }
      if (!ReadFile(value, text)) {
        return Fail("cannot read " + value);
      }
      if (!qoro::ApplyHpkDescriptionText(description, text, error)) {
        return Fail(value + ": " + error);
      }
    } else if (arg == "--set") {
      if (!next(value)) {
        return Fail("--set needs NAME=VALUE");
      }
      // Splits at the first equals sign, so the value may hold more of them: "PlexaTitle=a=b" sets
      // PlexaTitle to "a=b".
      std::size_t eq = value.find('=');
      if (eq == std::string::npos) {
        return Fail("--set needs NAME=VALUE, not " + value);
      }
      if (!qoro::SetHpkValue(description, value.substr(0, eq), value.substr(eq + 1), error)) {
        return Fail(error);
      }
    } else {
      return Fail("unknown option " + arg);
    }
  }
  if (output.empty()) {
    return Fail("no output file (-o)");
  }
  // The bytes are complete before the file is opened, because opening truncates it: an exception
  // while building leaves an existing file as it was.
  std::string bytes = qoro::BuildHpkFile(description);
  std::ofstream file(output, std::ios::binary | std::ios::trunc);
  if (!file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()))) {
    std::fprintf(stderr, "qoro-hpk: cannot write %s\n", output.c_str());
    return 1;
  }
  // Buffered bytes may reach the disk only on closing, so a full disk can show up here after a
  // successful write; hence the second check.
  file.close();
  if (!file) {
    std::fprintf(stderr, "qoro-hpk: cannot write %s\n", output.c_str());
    return 1;
  }
  return 0;
}
