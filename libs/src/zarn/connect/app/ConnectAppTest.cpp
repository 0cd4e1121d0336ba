/*
 * Checks how ConnectApp turns a command line into a kind of process, a kind of Qt application
 * object and a role, and which errors and help texts it gives. Most tests build a ConnectApp from
 * an argument list; questions about the raw arguments are asked without parsing, while the role is
 * read after ParseArguments has succeeded. Some tests touch state of the whole process, such as
 * the Qt application object, an environment variable and the session lookup, so they can affect
 * tests that run after them.
 */
#include "zarn/connect/app/ConnectApp.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <initializer_list>
#include <string>
#include <vector>

#include "win32/SimCore.h"
#include "zarn/connect/app/testing/Arguments.h"
#include "zarn/ipc/PipePeer.h"

namespace {

using zarn::test::Arguments;

// The three answers are decided separately: --desktopproxy is a service process without a core
// application, and --serverconfig is the reverse. The role does not simply follow the order of the
// options: --service --rtcproxy x gives rtcproxy, yet --info --connectcode abc --service gives
// info.
TEST(ConnectAppTest, ProcessKindApplicationObjectAndRole) {
  struct Case {
    Arguments arguments;
    bool serviceKind;
    bool coreApplication;
    std::string role;
  };
  Case cases[] = {
      {{"--service", "--rtcproxy", "x"}, true, true, "rtcproxy"},
      {{"--desktopproxy", "x"}, true, false, "desktopproxy"},
      {{"--crashreport", "--service"}, true, true, "crashreport"},
      {{}, false, false, "agent"},
      {{"--minimized"}, false, false, "agent"},
      {{"--localonly", "--minimized"}, false, false, "agent"},
      {{"--service"}, true, true, "service"},
      {{"--sessionservice"}, true, true, "sessionservice"},
      {{"--postinstall", "code"}, true, false, "postinstall"},
      {{"--preuninstall"}, true, false, "preuninstall"},
      {{"--serverconfig", "a=1", "--serverconfig", "b=2"}, false, true, "serverconfig"},
      {{"--info", "--connectcode", "abc", "--service"}, true, true, "info"},
      {{"--uninstalllegacy", "--sessionservice"}, true, true, "uninstalllegacy"},
      {{"--connectcode", "abc"}, false, false, "connectcode"},
      {{"--prepareclone", "--resetconfig"}, false, false, "resetconfig"},
      // Only exact arguments decide the kind; the parser still takes the attached value.
      {{"--rtcproxy=x"}, false, false, "rtcproxy"},
  };
  for (Case& c : cases) {
    const QStringList list = c.arguments.List();
    SCOPED_TRACE(list.join(' ').toStdString());
    ConnectApp app(c.arguments.argc(), c.arguments.argv(), false);
    // Asked before ParseArguments, so both answers come from the raw arguments.
    EXPECT_EQ(app.IsServiceProcess(), c.serviceKind);
    EXPECT_EQ(app.UseCoreApplication(), c.coreApplication);
    // A rejected line ends the whole test here, so the role is not read after a failed parse.
    ASSERT_TRUE(app.ParseArguments(list)) << app.ParseErrorText().toStdString();
    EXPECT_EQ(app.ChosenRole(), c.role);
  }
}

// Whole strings are compared, including case: --Service does not count as --service, nor
// --sessionservice=1 as --sessionservice, and --desktop does not match as the start of
// --desktopproxy.
TEST(ConnectAppTest, ExactArguments) {
  Arguments arguments{"--desktopproxy", "-service", "--Service", "--sessionservice=1"};
  ConnectApp app(arguments.argc(), arguments.argv(), false);
  EXPECT_TRUE(app.IsDesktopProxyProcess());
  EXPECT_TRUE(app.HasArgument("-service"));
  EXPECT_FALSE(app.HasArgument("--service"));
  EXPECT_FALSE(app.HasArgument("--sessionservice"));
  EXPECT_FALSE(app.HasArgument("--desktop"));
}

// The parser knows no --help and reports it as an unknown option, so a help request has to be
// noticed through AsksForHelp instead. An option that needs a value fails at the end of the line,
// and --service=1 fails because that option takes none.
TEST(ConnectAppTest, RejectedCommandLines) {
  struct Case {
    Arguments arguments;
    std::string error;
  };
  Case cases[] = {
      {{"--postinstall"}, "Missing value after '--postinstall'."},
      {{"--rtcproxy"}, "Missing value after '--rtcproxy'."},
      {{"--service", "--connectcode"}, "Missing value after '--connectcode'."},
      {{"--bogus"}, "Unknown option 'bogus'."},
      {{"--service=1"}, "Unexpected value after '--service'."},
      {{"--help"}, "Unknown option 'help'."},
  };
  for (Case& c : cases) {
    ConnectApp app(c.arguments.argc(), c.arguments.argv(), false);
    EXPECT_FALSE(app.ParseArguments(c.arguments.List()));
    EXPECT_EQ(app.ParseErrorText().toStdString(), c.error);
  }
}

// A command line that only gets the help text printed needs no widgets; one where a help
// spelling is an option's value runs its role as before.
TEST(ConnectAppTest, AHelpRequestTakesTheCoreApplication) {
  struct Case {
    Arguments arguments;
    bool help;
    bool coreApplication;
  };
  // In the role table above, --desktopproxy x gets no core application; adding --help changes
  // that. After --connectcode the same spelling is that option's value, so no help is seen.
  Case cases[] = {
      {{"--help"}, true, true},
      {{"-h"}, true, true},
      {{"-?"}, true, true},
      {{"--minimized", "--help"}, true, true},
      {{"--desktopproxy", "x", "--help"}, true, true},
      {{"--connectcode", "--help"}, false, false},
      {{"--connectcode", "-h"}, false, false},
      {{"--help=1"}, false, false},
      {{"--minimized"}, false, false},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.arguments.List().join(' ').toStdString());
    ConnectApp app(c.arguments.argc(), c.arguments.argv(), false);
    EXPECT_EQ(app.AsksForHelp(), c.help);
    EXPECT_EQ(app.UseCoreApplication(), c.coreApplication);
  }
}

TEST(ConnectAppTest, OptionTableInOrderWithItsHelpTexts) {
  // The help text names the program from the application's arguments.
  static Arguments program{};
  // QCoreApplication keeps references to argc and argv, so they must live as long as it does,
  // hence the statics. The object is not deleted and stays for later tests in the same process.
  static int argc = program.argc();
  static QCoreApplication* application = new QCoreApplication(argc, program.argv());
  ASSERT_NE(application, nullptr);
  Arguments arguments{};
  ConnectApp app(arguments.argc(), arguments.argv(), false);
  // The help text wraps its lines: compare with every run of white space made one space.
  const std::string help = app.HelpText().simplified().toStdString();
  const char* lines[] = {
      "--service",
      "Starts in service mode - default is to start in client mode",
      "--crashreport",
      "--localonly",
      "--minimized",
      "--serverconfig <Config value is in key=value",  // the rest wraps
      "Can be used multiple times.",
      "--desktopproxy <args to pass to proxy>",
      "--sessionservice",
      "--rtcproxy <args to pass to proxy>",
      "--postinstall <postinstall>",
      "Executes post install tasks - should be run as admin",
      "--preuninstall",
      "--startagentindesktop",
      "--uninstalllegacy",
      "Uninstalls legacy versions of Zarn Desktop (must be run as admin)",
      "--resetconfig",
      "--removeconfig",
      "--prepareclone",
      "will assume it's running on a new computer",
      "--connectcode <code>",
      "Add a remote access user using their connect code",
      "--info",
      "Dumps installation info as JSON to stdout",
      "--cloudlessurl",
      "Prints the cloudless launch URL to stdout",
  };
  // Each search starts where the previous text was found, so the texts must appear in table order;
  // other text may lie between them.
  size_t at = 0;
  for (const char* line : lines) {
    const size_t found = help.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << help;
    at = found;
  }
  EXPECT_EQ(help.find("--help"), std::string::npos);
  EXPECT_EQ(help.find("--version"), std::string::npos);
}

TEST(ConnectAppTest, ConstructionNamesTheApplication) {
  // Removed first, so that the -1 found below must have been set since, during construction.
  qunsetenv("QT_BEARER_POLL_TIMEOUT");
  Arguments arguments{};
  ConnectApp app(arguments.argc(), arguments.argv(), false);
  EXPECT_EQ(qgetenv("QT_BEARER_POLL_TIMEOUT"), "-1");
  EXPECT_EQ(QCoreApplication::organizationName(), "Zarn Desktop");
  EXPECT_EQ(QCoreApplication::applicationName(), "Connect");
  EXPECT_EQ(app.Log()->Name(), "connect_app");
}

// The handle is just a number that is stored and read back, not a real event. Null is put back so
// that later tests do not see it.
TEST(ConnectAppTest, ServiceInitCompleteEventIsKept) {
  const auto event = reinterpret_cast<win32::HANDLE>(uintptr_t{0x10040});
  zarn::SetServiceInitCompleteEvent(event);
  EXPECT_EQ(zarn::GetServiceInitCompleteEvent(), event);
  zarn::SetServiceInitCompleteEvent(nullptr);
  EXPECT_EQ(zarn::GetServiceInitCompleteEvent(), nullptr);
}

// With no lookup installed, session 1 has no account. Once installed, it yields the SID of session
// 1 in the simulated system and nothing for session 42. The hook is global, so it is cleared
// before and after.
TEST(ConnectAppTest, PipesLearnTheAccountOfASession) {
  win32::sim::ScopedSimRoot root;
  zarn::SetSessionUserLookup(nullptr);
  EXPECT_FALSE(zarn::LookupSessionUser(1));
  zarn::InstallSessionUserLookup();
  EXPECT_EQ(zarn::LookupSessionUser(1), "S-1-5-21-1000-2000-3000-1001");
  EXPECT_FALSE(zarn::LookupSessionUser(42));
  zarn::SetSessionUserLookup(nullptr);
}

}  // namespace
