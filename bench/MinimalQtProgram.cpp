// The reference of the host's start-up: the least a Qt command-line program does to answer
// --help (an application object, an option parser, the help text) and nothing else.
#include <QCommandLineParser>
#include <QCoreApplication>

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  QCommandLineParser parser;
  parser.addHelpOption();
  parser.addOption({"service", "Start in service mode"});
  parser.process(application);  // --help prints the help text and ends the process
  return 0;
}
