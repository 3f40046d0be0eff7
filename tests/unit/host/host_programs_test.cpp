// The host programs as a user runs them: qoro-hpk writing and printing a
// resource file, qoro-server loading Qoro.so, refusing to start without its
// resource file, and serving over loopback. Runs the binaries of the build
// tree (QORO_BINARY_DIR).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include "host/packed_resource.h"
#include "host_test_support.h"

namespace qoro {
namespace {

using test::TTempDir;

const std::string cBinaryDir = QORO_BINARY_DIR;

// A started program whose standard output and error go to files.
class TProcess {
 public:
  // Output goes to files and not pipes, so a talkative program cannot block on a full pipe, and a
  // test can read what was printed while the program still runs.
  TProcess(const std::vector<std::string>& args, const std::vector<std::string>& env_extra,
           const std::string& output_dir)
      : FOut(output_dir + "/stdout"), FErr(output_dir + "/stderr") {
    FPid = ::fork();
    if (FPid == 0) {
      int out = ::open(FOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err = ::open(FErr.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, 1);
      ::dup2(err, 2);
      // putenv keeps the pointer it is given. The strings live in the child's copy of the parent's
      // memory, which lasts until execv replaces it.
      for (const std::string& setting : env_extra) {
        ::putenv(const_cast<char*>(setting.c_str()));
      }
      // execv does not search PATH, so the first argument has to be the program's path.
      std::vector<char*> argv;
      for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
      }
      // execv finds the end of the list by this null pointer. The _exit that follows is reached
      // only when execv fails; it skips the exit handlers and stream buffers the child inherited
      // from the test program.
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }
  ~TProcess() {
    // A failed fork leaves FPid at -1, and kill with -1 would signal every process the user may
    // signal. A program already waited for is skipped too, since its number may belong to another
    // process by now.
    if (FPid > 0 && !FExited) {
      ::kill(FPid, SIGKILL);
      // Collects the killed child, which would otherwise stay behind as a zombie.
      Wait();
    }
  }

  // The exit status; -1 when killed by a signal.
  int Wait() {
    // Waits without a time limit, so it suits programs that end by themselves or have just been
    // told to stop.
    int status = 0;
    ::waitpid(FPid, &status, 0);
    // From here on the process number is no longer ours, and the destructor must not signal it.
    FExited = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // The exit status once the program ends within `timeout`; otherwise kills
  // it and returns -2.
  int WaitFor(std::chrono::seconds timeout) {
    // The steady clock keeps the limit right when the system time is changed during the wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      // With WNOHANG the call returns 0 at once while the program runs, and its process number
      // once it has ended.
      if (::waitpid(FPid, &status, WNOHANG) == FPid) {
        FExited = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(FPid, SIGKILL);
    // Collects the killed program and sets FExited. Its result is dropped, because -2 tells the
    // caller about the time-out, apart from the -1 of a program killed by some other signal.
    Wait();
    return -2;
  }
  void Signal(int signal_number) { ::kill(FPid, signal_number); }
  std::string Out() const { return test::ReadFile(FOut); }
  std::string Err() const { return test::ReadFile(FErr); }

 private:
  std::string FOut;
  std::string FErr;
  pid_t FPid = -1;
  bool FExited = false;
};

struct TRunResult {
  int Status;
  std::string Out;
  std::string Err;
};

TRunResult RunProgram(const std::vector<std::string>& args,
                      const std::vector<std::string>& env = {}) {
  // Declared before the process, so the output folder outlives it. Both texts are copied into the
  // result while the folder is still in scope.
  TTempDir output;
  TProcess process(args, env, output.Path());
  int status = process.Wait();
  return {status, process.Out(), process.Err()};
}

std::string Hpk() {
  return cBinaryDir + "/qoro-hpk";
}
std::string Server() {
  return cBinaryDir + "/qoro-server";
}

// The service configuration every start needs, beside the root directory.
void WriteServiceConfig(const std::string& parent, const std::string& data_source =
                                                       "DataSourceType=SQLite\n"
                                                       "DatabaseFile=qoro.db\n") {
  // The data source text is placed directly before the next section header, so it has to end with
  // a line break.
  test::WriteFile(parent + "/LocalKeepra.ini",
                  "[AccessControl]\nAccessControlType=IDSClient\n"
                  "[DataSource]\n" +
                      data_source +
                      "[General]\nDataPath=\n"
                      "[Services]\nIdentityServiceURL=http://127.0.0.1:9/\n");
}

// A root folder with a resource file written with `settings` (qoro-hpk
// --set arguments) and the service configuration beside it.
std::string MakeRoot(const TTempDir& dir, const std::vector<std::string>& settings,
                     const std::string& data_source =
                         "DataSourceType=SQLite\n"
                         "DatabaseFile=qoro.db\n") {
  // The root is one level below the temporary folder, because the service configuration belongs in
  // the root's parent: dir/LocalKeepra.ini beside dir/qoro.
  std::string root = dir / "qoro";
  std::filesystem::create_directories(root);
  WriteServiceConfig(dir.Path(), data_source);
  // With no settings the command is just the output path, and the file gets the program's
  // defaults.
  std::vector<std::string> args = {Hpk(), "-o", root + "/Qoro.Hpk"};
  for (const std::string& setting : settings) {
    args.push_back("--set");
    args.push_back(setting);
  }
  // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function returning a
  // string cannot do.
  EXPECT_EQ(RunProgram(args).Status, 0);
  return root;
}

// The port a started qoro-server prints once it listens; 0 when it does
// not within a minute (or ends first).
int ListeningPort(TProcess& server) {
  std::regex listening("listening on 127\\.0\\.0\\.1 port ([0-9]+)");
  // 600 rounds with a pause of 100 ms make up the minute.
  for (int attempt = 0; attempt < 600; ++attempt) {
    std::smatch match;
    // The file is read afresh each round. The text needs a variable of its own, because the match
    // refers into it and std::regex_search does not accept a temporary string here.
    std::string out = server.Out();
    if (std::regex_search(out, match, listening)) {
      return std::stoi(match[1]);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return 0;
}

TEST(HpkProgramTest, WritesDumpsAndReadsBackItsDescription) {
  TTempDir dir;
  std::string first = dir / "first.Hpk";
  TRunResult write =
      RunProgram({Hpk(), "-o", first, "--set", "HttpPort=9999", "--set", "GUID=ABC-123", "--set",
                  "MimeType=text/html htm", "--set", "Version=1.2.3.4"});
  ASSERT_EQ(write.Status, 0) << write.Err;

  // The file is what the catalog reads.
  std::string bytes = test::ReadFile(first);
  std::vector<THpkEntry> entries = ReadPackedResource(bytes);
  // The settings come first and the GUID string second; the decoding below depends on that order.
  ASSERT_EQ(entries.size(), 2u);
  TGlobalSettings settings = DecodeGlobalSettings(entries[0].Data);
  // None of the next three values was given on the command line, so they check the defaults. The
  // dump further down shows type 1 under its name, xtTarnelPlugin.
  EXPECT_EQ(settings.PlexaType, 1);
  EXPECT_FALSE(settings.RequiresAppDatabase);
  EXPECT_TRUE(settings.UseCompression);
  EXPECT_EQ(settings.HttpPort, 9999);
  EXPECT_EQ(settings.PlexaTitle, "Qoro");
  EXPECT_EQ(DecodeCatalogString(entries[1].Data), "ABC-123");

  TRunResult dump = RunProgram({Hpk(), "--dump", first});
  ASSERT_EQ(dump.Status, 0) << dump.Err;
  // Each expected line includes its line break, so a longer value such as HttpPort=99990 would not
  // pass.
  for (const char* line : {"GUID=ABC-123\n", "PlexaType=xtTarnelPlugin\n", "HttpPort=9999\n",
                           "RequiresAppDatabase=false\n", "UseCompression=true\n",
                           "MimeType=text/html htm\n", "Version=1.2.3.4\n"}) {
    EXPECT_NE(dump.Out.find(line), std::string::npos) << line << dump.Out;
  }

  // The printed description writes the same file again.
  test::WriteFile(dir / "description.ini", dump.Out);
  std::string second = dir / "second.Hpk";
  TRunResult rewrite = RunProgram({Hpk(), "-o", second, "--config", dir / "description.ini"});
  ASSERT_EQ(rewrite.Status, 0) << rewrite.Err;
  // Byte for byte, so the dump must leave out nothing that the file holds.
  EXPECT_EQ(test::ReadFile(second), bytes);
}

TEST(HpkProgramTest, RefusesBadValuesAndDamagedFiles) {
  TTempDir dir;
  TRunResult bad = RunProgram({Hpk(), "-o", dir / "x.Hpk", "--set", "HttpPort=eighty"});
  // Wrong arguments end with status 2, while a file that cannot be used, like the cut one below,
  // ends with status 1.
  EXPECT_EQ(bad.Status, 2);
  EXPECT_NE(bad.Err.find("bad value for HttpPort"), std::string::npos) << bad.Err;
  TRunResult unknown = RunProgram({Hpk(), "-o", dir / "x.Hpk", "--set", "NoSuchSetting=1"});
  EXPECT_EQ(unknown.Status, 2);
  EXPECT_NE(unknown.Err.find("unknown setting NoSuchSetting"), std::string::npos);

  ASSERT_EQ(RunProgram({Hpk(), "-o", dir / "good.Hpk"}).Status, 0);
  std::string bytes = test::ReadFile(dir / "good.Hpk");
  // Half of a good file still begins correctly, so the reader has to notice that the rest is gone.
  test::WriteFile(dir / "cut.Hpk", bytes.substr(0, bytes.size() / 2));
  TRunResult damaged = RunProgram({Hpk(), "--dump", dir / "cut.Hpk"});
  EXPECT_EQ(damaged.Status, 1);
  EXPECT_NE(damaged.Err.find("is damaged"), std::string::npos) << damaged.Err;
}

TEST(ServerProgramTest, HelpListsTheOptions) {
  TRunResult help = RunProgram({Server(), "--help"});
  EXPECT_EQ(help.Status, 0);
  for (const char* option :
       {"--listen", "--port", "--library", "--root", "--threads", "--init-db", "--help"}) {
    EXPECT_NE(help.Out.find(option), std::string::npos) << option;
  }
  // Above 65535, the highest TCP port. Stored in 16 bits unchecked, it would turn into 4464.
  TRunResult bad = RunProgram({Server(), "--port", "70000"});
  EXPECT_EQ(bad.Status, 2);
  EXPECT_NE(bad.Err.find("bad port 70000"), std::string::npos) << bad.Err;
}

TEST(ServerProgramTest, MissingLibraryIsAClearFailure) {
  TRunResult result = RunProgram({Server(), "--library", "/nonexistent/Qoro.so"});
  EXPECT_EQ(result.Status, 1);
  EXPECT_NE(result.Err.find("cannot load library /nonexistent/Qoro.so"), std::string::npos)
      << result.Err;
}

TEST(ServerProgramTest, MissingResourceFileStopsWithStatusOne) {
  TTempDir dir;
  std::string root = dir / "qoro";
  // The folder is made by hand, since MakeRoot would also write the resource file that has to be
  // absent here.
  std::filesystem::create_directories(root);
  WriteServiceConfig(dir.Path());
  TRunResult result = RunProgram({Server(), "--root", root, "--port", "0"});
  EXPECT_EQ(result.Status, 1) << result.Out << result.Err;
  std::string fatal = "HPK file \"" + root + "/Qoro.Hpk\" not found! The Plexa will now terminate";
  EXPECT_NE(result.Err.find(fatal), std::string::npos) << result.Err;
  EXPECT_NE(test::ReadLogFiles(root + "/Log").find("FATAL " + fatal), std::string::npos);
}

// --init-db creates the schema and exits; the service does not start.
TEST(ServerProgramTest, InitDbCreatesTheSchemaWithoutStartingTheService) {
  TTempDir dir;
  std::string root = MakeRoot(dir, {});
  TRunResult first = RunProgram({Server(), "--root", root, "--init-db"});
  EXPECT_EQ(first.Status, 0) << first.Out << first.Err;
  EXPECT_NE(first.Out.find("Qoro: event store schema created"), std::string::npos) << first.Out;
  EXPECT_NE(first.Out.find("qoro-server: database schema ready"), std::string::npos);
  // The relative DatabaseFile is resolved against the root folder, not against the directory the
  // test runs in.
  EXPECT_TRUE(std::filesystem::exists(root + "/qoro.db"));
  // The second run finds the schema in place and still succeeds, so the option can be repeated on
  // an existing database.
  TRunResult second = RunProgram({Server(), "--root", root, "--init-db"});
  EXPECT_EQ(second.Status, 0) << second.Out << second.Err;
  EXPECT_NE(second.Out.find("Qoro: event store schema already present"), std::string::npos)
      << second.Out;
  // The log is read after both runs, so neither of them may have started the service.
  std::string log = test::ReadLogFiles(root + "/Log");
  EXPECT_EQ(log.find("Plexa Starting..."), std::string::npos) << log;
  EXPECT_EQ(log.find("OnStart"), std::string::npos) << log;
}

// A resource file that asks for the application database: the start goes
// on when the service's database answers and stops with the fatal line
// when it does not.
TEST(ServerProgramTest, RequiredAppDatabaseIsProbed) {
  {
    TTempDir dir;
    std::string root = MakeRoot(dir, {"RequiresAppDatabase=true"});
    // Declared before the server: the process is destroyed first, and its output folder after it.
    TTempDir output;
    TProcess server({Server(), "--root", root, "--port", "0"}, {}, output.Path());
    // EXPECT lets the test go on to the SIGTERM and the exit status even when no port was printed.
    EXPECT_NE(ListeningPort(server), 0) << server.Out() << server.Err();
    server.Signal(SIGTERM);
    EXPECT_EQ(server.WaitFor(std::chrono::seconds(60)), 0) << server.Err();
  }
  {
    TTempDir dir;
    // SQLite creates a missing database file but not missing folders, so opening this one fails.
    std::string root = MakeRoot(dir, {"RequiresAppDatabase=true"},
                                "DataSourceType=SQLite\nDatabaseFile=missing/folder/qoro.db\n");
    TTempDir output;
    TProcess server({Server(), "--root", root, "--port", "0"}, {}, output.Path());
    EXPECT_EQ(server.WaitFor(std::chrono::seconds(60)), 1) << server.Out() << server.Err();
    const std::string fatal =
        "Unable to connect to the Firebird database server; the Plexa will now terminate. ";
    EXPECT_NE(server.Err().find(fatal), std::string::npos) << server.Err();
    EXPECT_NE(test::ReadLogFiles(root + "/Log").find("FATAL " + fatal), std::string::npos);
  }
}

// qoro-server hosts the library as a plug-in: a stand-alone resource file,
// or one for Apache's mod_qoro, is refused instead of half starting the
// service (an Apache one answered every request 500, silently).
TEST(ServerProgramTest, ResourceFilesOfOtherHostsAreRefused) {
  for (const std::string type : {"xtStandAlone", "xtApachePlugin"}) {
    TTempDir dir;
    std::string root = MakeRoot(dir, {"PlexaType=" + type});
    TTempDir output;
    TProcess server({Server(), "--root", root, "--port", "0"}, {}, output.Path());
    // A server that kept running would be killed after the minute and give -2, so 1 means that it
    // stopped by itself.
    EXPECT_EQ(server.WaitFor(std::chrono::seconds(60)), 1) << server.Out() << server.Err();
    EXPECT_NE(server.Err().find("PlexaType " + type), std::string::npos) << server.Err();
    std::string log = test::ReadLogFiles(root + "/Log");
    EXPECT_NE(log.find("FATAL The packed resource file says PlexaType " + type), std::string::npos)
        << log;
    EXPECT_EQ(server.Out().find("listening"), std::string::npos) << server.Out();
  }
}

// A blocking loopback client.
class TClient {
 public:
  explicit TClient(int port) {
    FFd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Makes a recv without an answer fail after 20 seconds instead of hanging the test.
    timeval timeout{20, 0};
    ::setsockopt(FFd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The result is kept for Connected(), because gtest's fatal assertions cannot be used in a
    // constructor.
    FConnected = ::connect(FFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  }
  ~TClient() { ::close(FFd); }
  bool Connected() const { return FConnected; }
  void Send(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      // send may take just part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
      // connection the server has closed into an error; the default SIGPIPE would end the test
      // program.
      ssize_t n = ::send(FFd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) {
        // Gives up quietly: a server that refuses a request may close before reading the rest, and
        // the response is what the test judges.
        return;
      }
      sent += static_cast<std::size_t>(n);
    }
  }
  // One response: the header block and Content-Length bytes of body.
  std::string ReadResponse() {
    std::string data;
    std::size_t header_end;
    while ((header_end = FPending.find("\r\n\r\n")) == std::string::npos) {
      if (!Receive()) {
        // The connection ended, failed or timed out before a whole header block came. The caller
        // gets what there is, possibly nothing, and the pending bytes are cleared.
        return std::exchange(FPending, "");
      }
    }
    // The length is looked up in the header block alone, so a body that contains similar text
    // cannot mislead it. Without the header the length stays 0.
    std::string head = FPending.substr(0, header_end + 4);
    std::smatch match;
    std::size_t length = 0;
    if (std::regex_search(head, match,
                          std::regex("Content-Length: *([0-9]+)", std::regex::icase))) {
      length = std::stoul(match[1]);
    }
    while (FPending.size() < header_end + 4 + length) {
      if (!Receive()) {
        break;
      }
    }
    // If the blank line starts at offset 100 and the length is 5, the response takes 100 + 4 + 5 =
    // 109 bytes. The minimum covers a connection that ended before the body was complete.
    std::size_t total = std::min(FPending.size(), header_end + 4 + length);
    data = FPending.substr(0, total);
    // Bytes past this response stay pending and begin the next one on the same connection.
    FPending.erase(0, total);
    return data;
  }

 private:
  bool Receive() {
    char buffer[65536];
    ssize_t n = ::recv(FFd, buffer, sizeof(buffer), 0);
    // 0 means the server closed the connection; a negative value is an error or the receive
    // time-out.
    if (n <= 0) {
      return false;
    }
    FPending.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  int FFd = -1;
  bool FConnected = false;
  std::string FPending;
};

TEST(ServerProgramTest, ServesOverLoopbackAndStopsOnSigterm) {
  TTempDir dir;
  std::string root = dir / "qoro";
  std::filesystem::create_directories(root);
  WriteServiceConfig(dir.Path());
  ASSERT_EQ(RunProgram({Hpk(), "-o", root + "/Qoro.Hpk", "--set", "GUID=SERVER-TEST"}).Status, 0);
  TTempDir output;
  TProcess server({Server(), "--root", root, "--port", "0", "--threads", "2"}, {}, output.Path());

  // The port is chosen by the system and printed once listening.
  int port = ListeningPort(server);
  // ASSERT, because nothing below can work without a port. The server's destructor then ends the
  // program.
  ASSERT_NE(port, 0) << server.Out() << server.Err();

  {
    // Two requests on one kept-alive connection.
    TClient client(port);
    ASSERT_TRUE(client.Connected());
    for (int i = 0; i < 2; ++i) {
      client.Send("GET /?cls=test HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
      std::string response = client.ReadResponse();
      // rfind with position 0 can match only at the start, so this tests what the response begins
      // with.
      EXPECT_EQ(response.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << response;
      EXPECT_NE(response.find("Content-Length: 0\r\n"), std::string::npos) << response;
    }
  }
  {
    // A body over 64 MiB is refused from its Content-Length alone.
    TClient client(port);
    // 64 * 1024 * 1024 + 1 = 67108865, one byte over. No body byte is sent, so a server that
    // waited for the body would not answer.
    client.Send(
        "POST /?cls=json&jsonmethod=PostEvents HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Content-Length: 67108865\r\n\r\n");
    std::string response = client.ReadResponse();
    EXPECT_EQ(response.rfind("HTTP/1.1 413 ", 0), 0u) << response;
  }
  {
    // A header block over 64 KiB is refused.
    TClient client(port);
    // 70 * 1024 = 71680 bytes in one header, over the 65536 of the limit before the other lines
    // are counted.
    client.Send("GET /?cls=test HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " +
                std::string(70 * 1024, 'a') + "\r\n\r\n");
    std::string response = client.ReadResponse();
    EXPECT_EQ(response.rfind("HTTP/1.1 431 ", 0), 0u) << response.substr(0, 200);
  }

  // The clients above have closed their connections at the end of their blocks, so the server
  // stops with none of them open.
  server.Signal(SIGTERM);
  // SIGTERM's default action would end the process by signal and give -1; 0 shows that the server
  // caught it and shut down in order.
  EXPECT_EQ(server.Wait(), 0) << server.Out() << server.Err();
  EXPECT_NE(server.Out().find("qoro-server: stopped"), std::string::npos) << server.Out();
  std::string log = test::ReadLogFiles(root + "/Log");
  EXPECT_NE(log.find("INFO  Plexa Shutdown Completed."), std::string::npos) << log;
}

}  // namespace
}  // namespace qoro
