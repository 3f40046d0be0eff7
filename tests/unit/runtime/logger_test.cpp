/*
 * Checks the path of a log event from TLogger through the appender manager to each appender, and
 * from there to rendered text, a daily file or the debug monitor. An event must pass the threshold
 * of the logger and then that of the appender. Local appender classes record events, only render
 * them or throw, so each stage can be watched alone. Folder, application name and running state
 * come from replaceable hooks, which the fixture resets after each test. InitializeLog sets up the
 * root logger and FinalizeLog empties it again.
 */
#include "runtime/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "debug_monitor_receiver.h"
#include "runtime/context_stack.h"
#include "runtime/date_time.h"
#include "runtime/exceptions.h"
#include "runtime/host_hooks.h"
#include "runtime/log_appender.h"
#include "runtime/log_appender_manager.h"

namespace qoro {
namespace {

namespace fs = std::filesystem;

// Keeps every event it receives.
class TRecordingAppender : public TLogAppender {
 public:
  explicit TRecordingAppender(std::string name, TLogLevel level = llAll)
      : TLogAppender(std::move(name), level) {}
  void AppendEvent(const TLogEvent& event) override { Events.push_back(event); }
  std::vector<TLogEvent> Events;
};

// A pattern appender that only renders.
class TPattern : public TLogAppenderPattern {
 public:
  using TLogAppenderPattern::TLogAppenderPattern;
  // Nothing is written; the tests call GetEventString directly.
  void AppendEvent(const TLogEvent&) override {}
};

class TThrowingAppender : public TLogAppender {
 public:
  TThrowingAppender() : TLogAppender("Throwing", llAll) {}
  void AppendEvent(const TLogEvent&) override { throw std::runtime_error("appender down"); }
};

// Binary mode keeps each CR LF as it is in the file. A file that cannot be opened yields an empty
// string.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Logs go to a fresh temporary folder under the name "TestApp".
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep parallel runs apart. The last three levels do not
    // exist, so whoever writes the log has to create them. Three parent_path calls lead from
    // "made" back to the folder of this test, which is the one to remove.
    FLogDir = fs::temp_directory_path() /
              ("qoro_logger_" + std::to_string(getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name()) /
              "not" / "yet" / "made";
    fs::remove_all(FLogDir.parent_path().parent_path().parent_path());
    const std::string dir = FLogDir.string();
    SetLogDirectoryProvider([dir] { return dir; });
    SetApplicationNameProvider([] { return std::string("TestApp"); });
  }
  void TearDown() override {
    // The hooks are set through free functions and would otherwise stay in force for the next
    // test.
    SetLogDirectoryProvider(nullptr);
    SetApplicationNameProvider(nullptr);
    SetPlexaRunningProbe(nullptr);
    fs::remove_all(FLogDir.parent_path().parent_path().parent_path());
  }

  // Events store their start time in UTC. Converting here lets a test state a local clock time and
  // expect the same digits from {ltime} in whatever time zone it runs.
  static TLogEvent EventAt(TDateTime local, TLogLevel level, const std::string& message) {
    TLogEvent event(level, message);
    event.SetStartTime(LocalToUTC(local));
    return event;
  }

  fs::path FLogDir;
};

TEST_F(LoggerTest, PatternRendersEveryPlaceholderByteForByte) {
  TPattern pattern(
      "P",
      "{date} {time}|{ldate} {ltime}|{level}|{class}|{message}{n}{exception}{n}[{application}]{n}",
      llAll);
  TLogEvent event(llWarn, "Relay failed");
  // This value is set as UTC, so {date} and {time} are fixed texts, while the local half of the
  // expected line is computed from the event to hold in other time zones.
  event.SetStartTime(EncodeDateTime(2020, 5, 17, 8, 9, 10, 0));
  event.EventClass = "TSoapClient.Execute";
  // The message comes first in the braces, yet {exception} prints the class before it.
  event.Exception = {"timeout\r\nctx\r\n", "ETNLException"};
  const TDateTime local = event.StartTimeLocal();
  // "{n}" breaks the line; the line breaks inside the exception text are
  // escaped.
  EXPECT_EQ(pattern.GetEventString(event),
            "2020-05-17 08:09:10|" + FormatDateTime("yyyy-mm-dd hh:nn:ss", local) +
                "|WARN |TSoapClient.Execute|Relay failed\r\nETNLException timeout\\r\\nctx"
                "\\r\\n\r\n[TestApp]\r\n");
}

TEST_F(LoggerTest, OneEventIsOneLineWhateverItsTextsHold) {
  // A caller's text with a line break must not write a line of its own
  // into the log file.
  TTarnelLogFileAppender appender("File", "{ltime}: {level} {message} {exception}", llAll);
  TLogEvent event = EventAt(EncodeDateTime(2021, 3, 4, 5, 6, 7, 0), llError,
                            "Unknown channel 'x\r\n05:06:07: INFO  forged entry'");
  event.EventClass = "class\nline";
  event.Exception = {"bad\x1b[2J\r\ncontext\r\n", "ETNLException"};
  appender.AppendEvent(event);
  const std::string text = ReadFile(appender.GetLogFileName(event.StartTimeLocal()));
  EXPECT_EQ(text,
            "05:06:07: ERROR Unknown channel 'x\\r\\n05:06:07: INFO  forged entry' "
            "ETNLException bad\\x1B[2J\\r\\ncontext\\r\\n\r\n");
  TPattern with_class("P", "{class}", llAll);
  EXPECT_EQ(with_class.GetEventString(event), "class\\nline");
}

TEST_F(LoggerTest, PlaceholdersAreReplacedOnceExceptLineBreaks) {
  TPattern pattern("P", "{message}|{message}{n}{n}|{level}{level}", llAll);
  EXPECT_EQ(pattern.PaternString(), "{message}|{message}{n}{n}|{level}{level}");
  // The pattern is turned into Format directives with fixed argument indexes, 5 for the message
  // and 2 for the level. A later {message} or {level} stays as literal text, while each {n}
  // becomes CR LF.
  EXPECT_EQ(pattern.FormatString(), "%5:s|{message}\r\n\r\n|%2:s{level}");
  EXPECT_EQ(pattern.GetEventString(TLogEvent(llInfo, "m")), "m|{message}\r\n\r\n|INFO {level}");
}

TEST_F(LoggerTest, ProcessAndThreadAreRightAlignedInTen) {
  TPattern pattern("P", "[{process}][{thread}]", llAll);
  char expected[64];
  std::snprintf(expected, sizeof expected, "[%10d][%10d]", static_cast<int>(getpid()),
                static_cast<int>(gettid()));
  EXPECT_EQ(pattern.GetEventString(TLogEvent(llInfo, "m")), expected);
}

TEST_F(LoggerTest, EventWithoutExceptionRendersASingleBlank) {
  TPattern pattern("P", "{ltime}: {level} {message} {exception}", llAll);
  const TLogEvent event =
      EventAt(EncodeDateTime(2021, 3, 4, 5, 6, 7, 0), llInfo, "Plexa Starting...");
  // One blank stands in the pattern and the second is what {exception} yields for an event without
  // one.
  EXPECT_EQ(pattern.GetEventString(event), "05:06:07: INFO  Plexa Starting...  ");
}

TEST_F(LoggerTest, ThresholdsOfLoggerAndAppenders) {
  TLogger logger;
  EXPECT_EQ(logger.LogLevel(), llAll);
  logger.SetLogLevel(llDebug);
  auto all = std::make_unique<TRecordingAppender>("All");
  auto warn = std::make_unique<TRecordingAppender>("Warn", llWarn);
  // The raw pointers are taken before the move, which leaves the unique_ptr empty; they stay
  // usable while the logger owns the appenders.
  TRecordingAppender* all_ptr = all.get();
  TRecordingAppender* warn_ptr = warn.get();
  logger.Appenders().RegisterAppender(std::move(all));
  logger.Appenders().RegisterAppender(std::move(warn));
  logger.Trace("dropped by the logger");
  logger.Debug("debug");
  logger.Info("info", "Cls");
  logger.Warn("warn %d", {4});
  logger.Error("error");
  logger.Fatal("fatal %s", {"x"}, "F");
  // Of six calls only Trace falls below llDebug. The appender at llWarn then keeps three of the
  // five: Warn, Error and Fatal.
  ASSERT_EQ(all_ptr->Events.size(), 5u);
  EXPECT_EQ(all_ptr->Events[0].Level, llDebug);
  EXPECT_EQ(all_ptr->Events[1].EventClass, "Cls");
  EXPECT_EQ(all_ptr->Events[2].Message, "warn 4");
  EXPECT_EQ(all_ptr->Events[4].Message, "fatal x");
  EXPECT_EQ(all_ptr->Events[4].EventClass, "F");
  ASSERT_EQ(warn_ptr->Events.size(), 3u);
  EXPECT_EQ(warn_ptr->Events[0].Level, llWarn);
  // Events are stamped with the current UTC time.
  EXPECT_NEAR(all_ptr->Events[0].StartTime(), NowUTC(), 1.0 / 1440);
}

TEST_F(LoggerTest, EmptyMessagesAreDroppedUnlessAnExceptionIsLogged) {
  TLogger logger;
  auto rec = std::make_unique<TRecordingAppender>("R");
  TRecordingAppender* events = rec.get();
  logger.Appenders().RegisterAppender(std::move(rec));
  logger.Info("");
  logger.Error("");
  EXPECT_TRUE(events->Events.empty());
  // Here the exception is the content, so the empty message does not suppress the event.
  logger.Error(std::runtime_error("disk full"), "");
  ASSERT_EQ(events->Events.size(), 1u);
  EXPECT_EQ(events->Events[0].Message, "");
  EXPECT_EQ(events->Events[0].Exception.ExceptionClass, "std::runtime_error");
}

TEST_F(LoggerTest, ExceptionEventsCarryTheTrail) {
  TLogger logger;
  auto rec = std::make_unique<TRecordingAppender>("R");
  TRecordingAppender* events = rec.get();
  logger.Appenders().RegisterAppender(std::move(rec));
  // A thread of its own lets the trail be built twice from scratch without touching the one the
  // fixture set up.
  std::thread([&] {
    ContextStack().Initialize("Raiser");
    ContextStack().Push("TQoroManagerSql.ReadEvents");
    // The exception is only constructed, not thrown: the trail is already taken at construction,
    // while Raiser is current. Finalize and the second Initialize then make sure that the current
    // trail differs from the stored one.
    ETNLException raised("Listener unknown", "", 1, llError);
    ContextStack().Finalize();

    ContextStack().Initialize("Logger thread");
    logger.Error(raised, "ReadEvents failed", "Cls");  // the exception's own trail
    logger.Error(std::logic_error("bad"), "foreign");  // the current thread's trail
    ContextStack().Finalize();
  }).join();
  ASSERT_EQ(events->Events.size(), 2u);
  EXPECT_EQ(events->Events[0].Message, "ReadEvents failed");
  EXPECT_EQ(events->Events[0].EventClass, "Cls");
  EXPECT_EQ(events->Events[0].Exception.ExceptionClass, "ETNLException");
  EXPECT_EQ(events->Events[0].Exception.ExceptionMessage,
            "Listener unknown\r\nRaiser\r\n    |____TQoroManagerSql.ReadEvents\r\n");
  EXPECT_EQ(events->Events[1].Exception.ExceptionMessage, "bad\r\nLogger thread\r\n");
}

TEST_F(LoggerTest, AFailingAppenderLosesOnlyItsOwnEvent) {
  TLogger logger;
  // Both failing appenders are registered ahead of the recorder, so the event reaches it only if
  // the logger carries on after an error.
  logger.Appenders().RegisterAppender(std::make_unique<TThrowingAppender>());
  // A "%" in a pattern is a directive: this appender cannot render anything.
  logger.Appenders().RegisterAppender(
      std::make_unique<TTarnelDebugAppender>("BadPattern", "100% {message}", llAll));
  auto rec = std::make_unique<TRecordingAppender>("R");
  TRecordingAppender* events = rec.get();
  logger.Appenders().RegisterAppender(std::move(rec));
  EXPECT_NO_THROW(logger.Info("survives"));
  ASSERT_EQ(events->Events.size(), 1u);
  EXPECT_EQ(events->Events[0].Message, "survives");
  // A message whose directives do not fit is logged as written.
  EXPECT_NO_THROW(logger.Error("%d items", {"x"}));
  ASSERT_EQ(events->Events.size(), 2u);
  EXPECT_EQ(events->Events[1].Message, "%d items");
}

TEST_F(LoggerTest, AppenderManagerLooksUpWithoutCaseAndHandsBackOwnership) {
  TLogAppenderManager manager;
  manager.RegisterAppender(std::make_unique<TRecordingAppender>("TarnelLogFile"));
  manager.RegisterAppender(std::make_unique<TRecordingAppender>("Second"));
  EXPECT_EQ(manager.Count(), 2);
  TLogAppender* second = manager.GetAppenderByName("SECOND");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(manager.GetAppenderByIndex(1), second);
  EXPECT_EQ(manager.GetAppenderByName("none"), nullptr);
  // Ownership moves to the caller, so taken stays valid after the manager has dropped its entry. A
  // second call finds nothing and returns null.
  std::unique_ptr<TLogAppender> taken = manager.UnRegisterAppender("tarnellogfile");
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(taken->Name(), "TarnelLogFile");
  EXPECT_EQ(manager.UnRegisterAppender("tarnellogfile"), nullptr);
  EXPECT_EQ(manager.Count(), 1);
  try {
    // Index 1 was valid until the removal above shifted Second to index 0.
    manager.GetAppenderByIndex(1);
    FAIL() << "no index error";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message, "Index error: _TLogAppenderList.GetItems(1)");
    EXPECT_EQ(e.ClassName(), "Exception");
  }
  EXPECT_THROW(manager.GetAppenderByIndex(-1), Exception);
}

TEST_F(LoggerTest, FileAppenderCreatesTheFolderAndAppendsLines) {
  TTarnelLogFileAppender appender("TarnelLogFile", "{ltime}: {level} {message} {exception}", llAll);
  const TDateTime day = EncodeDateTime(2020, 5, 17, 10, 0, 0, 0);
  EXPECT_EQ(appender.GetLogFileName(day), FLogDir.string() + "/TestApp_2020-05-17.log");
  appender.AppendEvent(EventAt(day, llInfo, "first"));
  // Date values count days, so 1.0 / 86400 adds one second.
  TLogEvent failure = EventAt(day + 1.0 / 86400, llError, "second");
  failure.Exception = {"boom\r\nctx\r\n", "ETNLException"};
  appender.AppendEvent(failure);
  EXPECT_EQ(ReadFile(FLogDir / "TestApp_2020-05-17.log"),
            "10:00:00: INFO  first  \r\n"
            "10:00:01: ERROR second ETNLException boom\\r\\nctx\\r\\n\r\n");
}

TEST_F(LoggerTest, EventsOnEitherSideOfLocalMidnightGoToTwoFiles) {
  TTarnelLogFileAppender appender("F", "{ltime} {message}", llAll);
  // The two events lie one second apart. The half seconds also show that times are cut, not
  // rounded: 23:59:59.500 must not become 00:00:00 of the next day.
  appender.AppendEvent(EventAt(EncodeDateTime(2020, 5, 16, 23, 59, 59, 500), llInfo, "before"));
  appender.AppendEvent(EventAt(EncodeDateTime(2020, 5, 17, 0, 0, 0, 500), llInfo, "after"));
  EXPECT_EQ(ReadFile(FLogDir / "TestApp_2020-05-16.log"), "23:59:59 before\r\n");
  EXPECT_EQ(ReadFile(FLogDir / "TestApp_2020-05-17.log"), "00:00:00 after\r\n");
}

TEST_F(LoggerTest, LinesOfConcurrentThreadsNeverInterleave) {
  TLogger logger;
  logger.Appenders().RegisterAppender(
      std::make_unique<TTarnelLogFileAppender>("F", "<{thread}|{message}>", llAll));
  // At 300 characters a line that was written in pieces would be likely to show foreign text in
  // between.
  const std::string payload(300, 'p');
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i)
        logger.Info(std::to_string(t) + payload);
    });
  }
  for (auto& t : threads)
    t.join();
  // Every line: "<", the thread id in ten characters, "|", the thread's
  // number, the payload, ">", CR.
  int lines = 0;
  // All files of the folder are read, as a run across midnight splits the lines between two of
  // them.
  for (const auto& entry : fs::directory_iterator(FLogDir)) {
    std::istringstream text(ReadFile(entry.path()));
    for (std::string line; std::getline(text, line); ++lines) {
      // For the payload of 300 this is 315: getline removes the LF but leaves the CR, so the
      // closing > and the CR make up the last 2.
      ASSERT_EQ(line.size(), 1 + 10 + 1 + 1 + payload.size() + 2) << line.substr(0, 40);
      EXPECT_EQ(line.substr(0, 1), "<");
      EXPECT_EQ(line.substr(11, 1), "|");
      EXPECT_TRUE(line[12] >= '0' && line[12] <= '3');
      EXPECT_EQ(line.substr(13), payload + ">\r");
    }
  }
  EXPECT_EQ(lines, 400);
}

TEST_F(LoggerTest, RemoveOldLogFilesKeepsThirtyDaysExactly) {
  ASSERT_TRUE(fs::create_directories(FLogDir));
  const auto make_file = [&](const std::string& name, double age_seconds, double now_unix) {
    const fs::path path = FLogDir / name;
    // The temporary stream is closed at the end of this statement. The time has to be set
    // afterwards, because writing would update it again.
    std::ofstream(path) << "x";
    const double when = now_unix - age_seconds;
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(when);
    times[0].tv_nsec = times[1].tv_nsec = 0;
    utimensat(AT_FDCWD, path.c_str(), times, 0);
  };
  // One reading of the clock serves both the file ages and the call below, so the limit can be
  // checked to the second: 30 days stay, one second more goes.
  const double now_unix = static_cast<double>(time(nullptr));
  const double day = 86400.0;
  make_file("exactly30.log", 30 * day, now_unix);
  make_file("older.log", 30 * day + 1, now_unix);
  make_file("OLDER_CAPS.LOG", 40 * day, now_unix);
  make_file("young.log", 1 * day, now_unix);
  make_file("old.txt", 90 * day, now_unix);
  // A folder with a matching name and age must survive, since only files are to be deleted.
  fs::create_directories(FLogDir / "x.log");
  timespec dir_times[2] = {{static_cast<time_t>(now_unix - 90 * day), 0},
                           {static_cast<time_t>(now_unix - 90 * day), 0}};
  utimensat(AT_FDCWD, (FLogDir / "x.log").c_str(), dir_times, 0);

  RemoveOldLogFiles(UnixToDateTime(now_unix));

  EXPECT_TRUE(fs::exists(FLogDir / "exactly30.log"));
  EXPECT_FALSE(fs::exists(FLogDir / "older.log"));
  EXPECT_FALSE(fs::exists(FLogDir / "OLDER_CAPS.LOG"));
  EXPECT_TRUE(fs::exists(FLogDir / "young.log"));
  EXPECT_TRUE(fs::exists(FLogDir / "old.txt"));
  EXPECT_TRUE(fs::is_directory(FLogDir / "x.log"));
  EXPECT_NO_THROW(RemoveOldLogFiles());  // against the clock; nothing left to delete
  EXPECT_TRUE(fs::exists(FLogDir / "young.log"));
}

TEST_F(LoggerTest, InitializeLogInstallsTheTwoAppendersAndFinalizeLogFreesThem) {
  EXPECT_EQ(GetLogFilesPath(), FLogDir.string() + "/");
  InitializeLog();
  InitializeLog();  // a second call adds nothing
  EXPECT_EQ(Logger().LogLevel(), llDebug);
  ASSERT_EQ(Logger().Appenders().Count(), 2);
  EXPECT_EQ(Logger().Appenders().GetAppenderByIndex(0)->Name(), "TarnelLogFile");
  EXPECT_EQ(Logger().Appenders().GetAppenderByIndex(1)->Name(), "TarnelDebugOut");
  auto* file = dynamic_cast<TTarnelLogFileAppender*>(Logger().Appenders().GetAppenderByIndex(0));
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->PaternString(), "{ltime}: {level} {message} {exception}");
  auto* debug = dynamic_cast<TTarnelDebugAppender*>(Logger().Appenders().GetAppenderByIndex(1));
  ASSERT_NE(debug, nullptr);
  EXPECT_EQ(debug->PaternString(), "{level} {message} {exception}");

  Logger().Trace("not written at the default level");
  // The second may change between the two readings, so the line may carry either time.
  const TDateTime before = Now();
  Logger().Info("Plexa Starting...");
  const TDateTime after = Now();
  // Taken now because the appender is gone after FinalizeLog, while the file is read once more
  // below.
  const std::string file_name = file->GetLogFileName();
  const std::string text = ReadFile(file_name);
  const std::string tail = ": INFO  Plexa Starting...  \r\n";
  EXPECT_TRUE(text == FormatDateTime("hh:nn:ss", before) + tail ||
              text == FormatDateTime("hh:nn:ss", after) + tail)
      << text;
  FinalizeLog();
  // Afterwards the root logger is a bare one that writes nothing.
  EXPECT_EQ(Logger().Appenders().Count(), 0);
  Logger().Error("after FinalizeLog");
  EXPECT_EQ(ReadFile(file_name), text);
}

TEST_F(LoggerTest, WriteToPlexaLogWritesOnlyWhileThePlexaRuns) {
  InitializeLog();
  bool running = false;
  // The probe refers to the local flag, so changing the flag changes its answer without installing
  // it again.
  SetPlexaRunningProbe([&running] { return running; });
  WriteToPlexaLog("dropped");
  running = true;
  WriteToPlexaLog("Plexa started");
  // Reading before FinalizeLog shows that a line is in the file as soon as the call returns.
  const std::string text =
      ReadFile(FLogDir / ("TestApp_" + FormatDateTime("yyyy-mm-dd", Now()) + ".log"));
  FinalizeLog();
  EXPECT_EQ(text.find("dropped"), std::string::npos);
  EXPECT_NE(text.find("INFO  Plexa started  \r\n"), std::string::npos);
}

TEST_F(LoggerTest, WriteToPlexaLogStopsTheProcessWithExitCodeZero) {
  // The call ends the process it runs in, so it needs a child. Exit code 3 would tell that it came
  // back instead of ending with 0.
  const int status = testing::RunInChild([] {
    InitializeLog();
    SetPlexaRunningProbe([] { return true; });
    WriteToPlexaLog("never written", true);
    _exit(3);  // reached only if the call returned
  });
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(fs::exists(FLogDir));  // nothing was logged
}

TEST_F(LoggerTest, DebugAppenderSendsTheLineToTheMonitor) {
  testing::TDebugMonitorReceiver monitor;
  ASSERT_TRUE(monitor.Bound());
  // The child sends to the monitor of its parent, which is this process; the receiver therefore
  // has to be bound before the child starts.
  EXPECT_EQ(testing::RunInChild([] {
              InitializeLog();
              Logger().Info("to the monitor");
              FinalizeLog();
            }),
            0);
  const std::vector<std::string> got = monitor.Receive();
  ASSERT_EQ(got.size(), 1u);
  // The record ends in a NUL and has no line break, unlike a line in the file.
  EXPECT_EQ(got[0], std::string("INFO  to the monitor  ") + '\0');
}

}  // namespace
}  // namespace qoro
