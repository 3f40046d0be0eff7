// The platform layer: paths, the auto-reset event, GUIDs and the debug
// monitor channel.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "debug_monitor_receiver.h"
#include "runtime/auto_reset_event.h"
#include "runtime/debug_out.h"
#include "runtime/guid.h"
#include "runtime/paths.h"

namespace qoro {
namespace {

// A monitor is reached through a socket whose name ends in the id of the process that owns it; the
// sender looks for the id of its parent.
std::string DebugMonitorSocketPathOf(pid_t pid) {
  return "/tmp/TarnelIPCMessageWindow" + std::to_string(pid);
}

TEST(Paths, FileNameParts) {
  EXPECT_EQ(IncludeTrailingPathDelimiter("/a/b"), "/a/b/");
  EXPECT_EQ(IncludeTrailingPathDelimiter("/a/b/"), "/a/b/");
  EXPECT_EQ(ExcludeTrailingPathDelimiter("/a/b/"), "/a/b");
  // The root keeps its delimiter, as an empty path would mean something else.
  EXPECT_EQ(ExcludeTrailingPathDelimiter("/"), "/");
  EXPECT_EQ(ExtractFilePath("/run/qoro/Qoro.ini"), "/run/qoro/");
  EXPECT_EQ(ExtractFilePath("Qoro.ini"), "");
  EXPECT_EQ(ExtractFileName("/run/qoro/Qoro.ini"), "Qoro.ini");
  // The dot in the folder name q.d must not be taken for the start of an extension, here and in
  // the two checks that use it below.
  EXPECT_EQ(ExtractFileExt("/run/q.d/Qoro.Hpk"), ".Hpk");
  EXPECT_EQ(ExtractFileExt("/run/q.d/Qoro"), "");
  EXPECT_EQ(ChangeFileExt("/run/qoro/Qoro.so", ".ini"), "/run/qoro/Qoro.ini");
  EXPECT_EQ(ChangeFileExt("/run/q.d/Qoro", ".ini"), "/run/q.d/Qoro.ini");
}

TEST(Paths, FilesAndFolders) {
  const std::string root =
      std::filesystem::temp_directory_path().string() + "/qoro_paths_" + std::to_string(getpid());
  const std::string deep = root + "/a/b/c/";
  ASSERT_TRUE(ForceDirectories(deep));
  EXPECT_TRUE(DirectoryExists(deep));
  // The two existence checks exclude each other: a folder is no file, and further down a file is
  // no folder.
  EXPECT_FALSE(FileExists(deep));
  const std::string file = deep + "x.log";
  std::ofstream(file) << "x";
  EXPECT_TRUE(FileExists(file));
  EXPECT_FALSE(DirectoryExists(file));
  EXPECT_FALSE(ForceDirectories(file + "/sub"));  // a file is in the way
  EXPECT_FALSE(DeleteFile(root + "/a/b/c"));      // never a directory
  EXPECT_TRUE(DeleteFile(file));
  EXPECT_FALSE(FileExists(file));
  EXPECT_FALSE(DeleteFile(file));
  EXPECT_FALSE(ForceDirectories(""));
  std::filesystem::remove_all(root);
}

TEST(Paths, ProcessWhereabouts) {
  const std::string program = GetHostProgramPath();
  EXPECT_EQ(ExtractFileName(program), ExtractFileName(program_invocation_name));
  // Linked statically into this test, the "library" is the program itself.
  EXPECT_EQ(GetModuleFileName(), std::filesystem::canonical(program).string());
  EXPECT_EQ(GetModuleFolder(), ExtractFilePath(GetModuleFileName()));
  // A cut host name may come back without a NUL; the last zero byte, kept out of the given size,
  // ends it in any case.
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  EXPECT_EQ(GetComputerName(), host);
  EXPECT_FALSE(GetComputerName().empty());
  EXPECT_EQ(GetCurrentDir(), std::filesystem::current_path().string());
}

TEST(AutoResetEvent, ReleasesOneWaitAndResetsItself) {
  TAutoResetEvent event;
  EXPECT_EQ(event.WaitFor(10), TWaitResult::wrTimeout);
  event.SetEvent();
  event.SetEvent();  // setting twice still lets only one wait through
  // A wait of 0 returns at once, so it only asks for the state, and a successful one consumes the
  // signal.
  EXPECT_EQ(event.WaitFor(0), TWaitResult::wrSignaled);
  EXPECT_EQ(event.WaitFor(10), TWaitResult::wrTimeout);
  event.SetEvent();
  event.ResetEvent();
  EXPECT_EQ(event.WaitFor(10), TWaitResult::wrTimeout);
  TAutoResetEvent initially(true);
  EXPECT_EQ(initially.WaitFor(0), TWaitResult::wrSignaled);
}

TEST(AutoResetEvent, WakesAWaitingThread) {
  TAutoResetEvent event;
  std::atomic<bool> woke{false};
  std::thread waiter([&] {
    event.Wait();
    woke = true;
  });
  // This may run before the waiter has reached Wait. The signal stays set until a wait consumes
  // it, so it is not lost and join returns in either order.
  event.SetEvent();
  waiter.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(event.WaitFor(0), TWaitResult::wrTimeout);  // consumed by the waiter
}

// Groups 8-4-4-4-12 of upper-case hexadecimal digits.
bool HasGuidShape(const std::string& g) {
  // 32 digits and 4 dashes; braces around them would make 38.
  if (g.size() != 36)
    return false;
  for (std::size_t i = 0; i < g.size(); ++i) {
    const bool dash_position = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = g[i];
    // Fails in both directions, for a dash in another place and for something else where a dash
    // belongs.
    if (dash_position != (c == '-'))
      return false;
    if (!dash_position && !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')))
      return false;
  }
  return true;
}

TEST(Guid, UpperCaseGroupsWithoutBraces) {
  // These two check the helper itself, so that a pass further down means something.
  EXPECT_FALSE(HasGuidShape("{01234567-89AB-CDEF-0123-456789ABCDEF}"));
  EXPECT_FALSE(HasGuidShape("01234567-89ab-cdef-0123-456789abcdef"));
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string g = NewGUID();
    EXPECT_TRUE(HasGuidShape(g)) << g;
    // Random: the version 4, the RFC variant (binary 10).
    EXPECT_EQ(g[14], '4') << g;
    EXPECT_NE(std::string("89AB").find(g[19]), std::string::npos) << g;
    seen.insert(g);
  }
  EXPECT_EQ(seen.size(), 100u);
}

// Hosting servers fork their children after the module is loaded: a child
// must not make the GUIDs its parent makes next from a random state both
// inherited.
TEST(Guid, AForkedChildMakesGuidsOfItsOwn) {
  NewGUID();  // the parent's random state is in use before the fork
  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Each GUID has 36 characters, so the child sends 72 in one string.
    const std::string g = NewGUID() + NewTimeOrderedGUID();
    // _exit ends the child without running exit handlers or flushing stdio buffers inherited from
    // the test program.
    _exit(write(pipe_ends[1], g.data(), g.size()) == static_cast<ssize_t>(g.size()) ? 0 : 1);
  }
  // Without this close the parent would hold a write end itself, and read could not report the end
  // of the data if the child wrote too little.
  close(pipe_ends[1]);
  const std::string parent = NewGUID() + NewTimeOrderedGUID();
  std::string from_child(72, '\0');
  std::size_t got = 0;
  // read may deliver less than was asked for, so the parts are collected until 72 characters have
  // come or the pipe ends or fails.
  while (got < from_child.size()) {
    const ssize_t n = read(pipe_ends[0], from_child.data() + got, from_child.size() - got);
    if (n <= 0)
      break;
    got += static_cast<std::size_t>(n);
  }
  close(pipe_ends[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(got, 72u);
  // Offset 36 + 13 = 49 in the second comparison skips the first 13 characters of the time-ordered
  // GUID, eight digits, a dash and four digits, which hold the time.
  EXPECT_NE(from_child.substr(0, 36), parent.substr(0, 36));
  // The time-ordered ones may share their millisecond, not their random part.
  EXPECT_NE(from_child.substr(49), parent.substr(49));
}

TEST(Guid, TimeOrderedGuidsCarryTheTimeAndSortByIt) {
  const auto now_ms = [] {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
  };
  const std::uint64_t before = now_ms();
  const std::string first = NewTimeOrderedGUID();
  std::set<std::string> seen{first};
  for (int i = 0; i < 1000; ++i)
    seen.insert(NewTimeOrderedGUID());
  EXPECT_EQ(seen.size(), 1001u);
  ASSERT_TRUE(HasGuidShape(first)) << first;
  // 48 bits of milliseconds, the version 7, the RFC variant (binary 10).
  const std::uint64_t stamped = std::stoull(first.substr(0, 8) + first.substr(9, 4), nullptr, 16);
  // The clock was read before and is read again after the GUID was made, so the stamp must lie
  // between the two, both included.
  EXPECT_GE(stamped, before);
  EXPECT_LE(stamped, now_ms());
  EXPECT_EQ(first[14], '7');
  EXPECT_NE(std::string("89AB").find(first[19]), std::string::npos) << first;
  // A GUID of a later millisecond sorts after every earlier one.
  const std::uint64_t wait_from = now_ms();
  // Waits until the clock has left the millisecond of wait_from, as nothing is assumed here about
  // the order within one.
  while (now_ms() == wait_from) {
  }
  // rbegin is the greatest GUID so far. Text order equals number order because the digits have
  // fixed places and 0 to 9 sort before A to F.
  EXPECT_LT(*seen.rbegin(), NewTimeOrderedGUID());
}

// GUIDs made one after the other sort in the order they were made, by their
// first 18 characters alone (time and counter), even many within one
// millisecond: more than the counter holds, so it runs over too.
TEST(Guid, TimeOrderedGuidsMadeInARowSortInThatOrder) {
  std::string previous = NewTimeOrderedGUID();
  for (int i = 0; i < 20000; ++i) {
    const std::string next = NewTimeOrderedGUID();
    ASSERT_LT(previous.substr(0, 18), next.substr(0, 18)) << "GUID " << i;
    ASSERT_TRUE(HasGuidShape(next)) << next;
    previous = next;
  }
}

TEST(DebugOut, LongRecordsAreCutAndMarked) {
  const std::string exact(cMaxDebugRecordLength, 'a');
  EXPECT_EQ(LimitDebugRecord(exact), exact);
  // Both extra characters are dropped and the marker comes on top, so the result is longer than
  // cMaxDebugRecordLength.
  const std::string cut = LimitDebugRecord(exact + "bc");
  EXPECT_EQ(cut, exact + "<!-- Message Too Large --!>");
}

TEST(DebugOut, SendsTheTextWithItsNulToTheParentsMonitor) {
  testing::TDebugMonitorReceiver monitor;
  ASSERT_TRUE(monitor.Bound());
  // The child does the sending because the text goes to the monitor of the parent process, and
  // that is where the receiver is bound.
  EXPECT_EQ(testing::RunInChild([] {
              DebugOut("JSON~$!@$^ReadEvents@@@@{}@@@@{}");
              SendIPCMessage(cIPCMessageDebugText, "second");
            }),
            0);
  const std::vector<std::string> got = monitor.Receive();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], std::string("JSON~$!@$^ReadEvents@@@@{}@@@@{}") + '\0');
  EXPECT_EQ(got[1], std::string("second") + '\0');
}

// /tmp is shared ground: only a socket of this user, reached without a
// symbolic link, may receive.
TEST(DebugOut, ASymbolicLinkInPlaceOfTheSocketIsNotFollowed) {
  testing::TDebugMonitorReceiver monitor;
  ASSERT_TRUE(monitor.Bound());
  const std::string path = DebugMonitorSocketPathOf(getpid());
  const std::string moved = path + ".elsewhere";
  // The bound socket keeps receiving under its new name; the expected path
  // becomes a link to it.
  ASSERT_EQ(::rename(path.c_str(), moved.c_str()), 0);
  ASSERT_EQ(::symlink(moved.c_str(), path.c_str()), 0);
  EXPECT_FALSE(IsOwnSocket(path));
  EXPECT_TRUE(IsOwnSocket(moved));
  EXPECT_EQ(testing::RunInChild([] { DebugOut("through the link"); }), 0);
  EXPECT_TRUE(monitor.Receive(500).empty());
  ::unlink(moved.c_str());
}

TEST(DebugOut, ASocketOfAnotherUserIsNotUsed) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "giving the socket to another user needs root";
  testing::TDebugMonitorReceiver monitor;
  ASSERT_TRUE(monitor.Bound());
  const std::string path = DebugMonitorSocketPathOf(getpid());
  // The effective user is root at this point, so this other id makes the socket a foreign one.
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  EXPECT_FALSE(IsOwnSocket(path));
  EXPECT_EQ(testing::RunInChild([] { DebugOut("to a stranger"); }), 0);
  EXPECT_TRUE(monitor.Receive(500).empty());
}

TEST(DebugOut, AnythingButASocketIsNotOurs) {
  const std::string path = "/tmp/qoro_platform_test_fifo_" + std::to_string(getpid());
  ::unlink(path.c_str());
  EXPECT_FALSE(IsOwnSocket(path));  // missing
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_FALSE(IsOwnSocket(path));  // a pipe
  ::unlink(path.c_str());
}

TEST(DebugOut, WithoutAMonitorTheTextIsDroppedSilently) {
  // The child's parent (this process) has no monitor socket.
  ASSERT_FALSE(std::filesystem::exists("/tmp/TarnelIPCMessageWindow" + std::to_string(getpid())));
  EXPECT_EQ(testing::RunInChild([] {
              DebugOut("nobody listens");
              std::fflush(stderr);
            }),
            0);
}

TEST(DebugOut, PauseDebuggerGoesToStandardErrorNotTheMonitor) {
  testing::TDebugMonitorReceiver monitor;
  ASSERT_TRUE(monitor.Bound());
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  EXPECT_EQ(testing::RunInChild([&] {
              // Runs in the child, so the standard error of the test program is left alone.
              dup2(pipe_fds[1], STDERR_FILENO);
              DebugOut("_pausedebugger");
            }),
            0);
  // With its own write end closed, the parent gets an end of file instead of blocking when nothing
  // was written.
  close(pipe_fds[1]);
  char buf[64] = {};
  const ssize_t n = read(pipe_fds[0], buf, sizeof buf - 1);
  close(pipe_fds[0]);
  // A newline is added to the text. A failed or empty read gives an empty string and fails the
  // comparison.
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "_pausedebugger\n");
  EXPECT_TRUE(monitor.Receive(300).empty());
}

}  // namespace
}  // namespace qoro
