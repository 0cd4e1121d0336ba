/*
 * Passes link arguments from a later start to the agent already running, and registers the desktop
 * entry that makes the desktop start the program for such links. The sender connects to a local
 * pipe, writes one message per link and waits for the other end to close, which serves as the
 * acknowledgement. The listener reads the messages, closes the connection and then opens the
 * links. Registration writes two files, the desktop entry and the user's default-application list,
 * and leaves either alone if it is already right.
 */
#include "zarn/connect/app/AgentLinks.h"

#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QSaveFile>
#include <QTimer>
#include <QUrl>
#include <cstdlib>

#include "zarn/base/qt/ThreadRunnerQt.h"
#include "zarn/ipc/LocalEndpointQt.h"
#include "zarn/ipc/LocalPipeWithBuffer.h"
#include "zarn/protocol/messages/local_service.pb.h"

namespace zarn {
namespace {

// A link is short; anything longer on the pipe is not one.
constexpr uint64_t kMaxLinkFrame = 8 * 1024;
constexpr char kDesktopEntryName[] = "zarn-connect-zdc.desktop";
constexpr char kSchemeMimeType[] = "x-scheme-handler/zdc";

bool IsAgentLink(const QString& text) {
  const QUrl url(text);
  return url.isValid() && url.scheme() == QLatin1String(kAgentLinkScheme);
}

// A desktop entry's Exec argument: quoted, with its reserved characters escaped.
QString QuotedExecArgument(const QString& argument) {
  // A percent sign is doubled because a single one starts a field code in an Exec line: /opt/a%b
  // is written as "/opt/a%%b".
  QString quoted;
  // The quoting rule escapes with a backslash, and the value's own rule doubles every backslash:
  // a quote is written \\" and a backslash four times.
  for (const QChar c : argument) {
    if (c == '\\')
      quoted += QLatin1String("\\\\\\\\");
    else if (c == '"' || c == '`' || c == '$')
      quoted += QLatin1String("\\\\") + c;
    else if (c == '%')
      quoted += QLatin1String("%%");
    else
      quoted += c;
  }
  return '"' + quoted + '"';
}

// Writes `contents` to `path` unless it holds them already.
bool WriteIfDifferent(Logger::LogComponent& log, const QString& path, const QByteArray& contents) {
  QFile existing(path);
  // Equal contents count as success without touching the file, so registering again at each start
  // does not rewrite anything.
  if (existing.open(QIODevice::ReadOnly) && existing.readAll() == contents) return true;
  existing.close();
  QDir().mkpath(QFileInfo(path).absolutePath());
  // QSaveFile writes to a temporary file and replaces the target on commit, so a failed or
  // interrupted write leaves the previous contents in place.
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly) || file.write(contents) != contents.size() ||
      !file.commit()) {
    log.Log(Logger::Error, "Could not write {}: {}", path.toStdString(),
            file.errorString().toStdString());
    return false;
  }
  return true;
}

// `list` (a mimeapps.list) with the scheme's default set to our entry under "[Default
// Applications]"; every other line stays as it was.
QByteArray WithSchemeDefault(const QByteArray& list) {
  const QByteArray wanted = QByteArray(kSchemeMimeType) + '=' + kDesktopEntryName;
  QList<QByteArray> lines = list.split('\n');
  // Splitting text that ends in a newline yields an empty last element. It is dropped because the
  // return line adds the newline back; otherwise the file would grow by a line on each pass.
  if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
  // These bound the section: `section` is the index of its header and `sectionEnd` that of the
  // next header, or the end of the list if none follows.
  int section = -1;
  int sectionEnd = int(lines.size());
  for (int i = 0; i < lines.size(); ++i) {
    const QByteArray line = lines[i].trimmed();
    if (!line.startsWith('[')) continue;
    if (section >= 0) {
      sectionEnd = i;
      break;
    }
    if (line == "[Default Applications]") section = i;
  }
  if (section < 0) {
    // The blank line sets the new section apart from existing content; an empty list starts
    // directly with the header.
    if (!lines.isEmpty()) lines << QByteArray();
    lines << "[Default Applications]" << wanted;
  } else {
    bool replaced = false;
    // The search stays inside the section because the same key may appear under other headers,
    // where it must not change. Repeated lines for the scheme are all replaced.
    for (int i = section + 1; i < sectionEnd; ++i) {
      if (lines[i].trimmed().startsWith(QByteArray(kSchemeMimeType) + '=')) {
        lines[i] = wanted;
        replaced = true;
      }
    }
    // Inserting directly after the header is certain to land inside the section, even if blank
    // lines follow its last entry.
    if (!replaced) lines.insert(section + 1, wanted);
  }
  return lines.join('\n') + '\n';
}

QString FolderFromEnvironment(const char* variable, const char* underHome) {
  const QString set = qEnvironmentVariable(variable);
  // A relative path in the variable is ignored like an unset one, and the folder under HOME is
  // used. An empty result means that no folder could be determined.
  if (!set.isEmpty() && QDir::isAbsolutePath(set)) return set;
  const QString home = qEnvironmentVariable("HOME");
  if (home.isEmpty()) return {};
  return home + '/' + QLatin1String(underHome);
}

}  // namespace

std::vector<std::string> AgentLinksIn(const QStringList& arguments) {
  std::vector<std::string> links;
  for (const QString& argument : arguments)
    if (IsAgentLink(argument)) links.push_back(argument.toStdString());
  return links;
}

// The user id keeps the agents of different users on separate pipes: user 1000 gets a name ending
// in "_1000". Sender and listener must be given the same name to meet.
std::string AgentLinkPipeName() {
  return "com_tevlo_zarn_agent_links_" + std::to_string(::getuid());
}

// Blocks the caller in a nested event loop until the connection fails, the other end closes or the
// timeout passes; only the close gives true. Other events of this thread are still handled
// meanwhile.
bool HandLinksToRunningAgent(const LogComponentPtr& log, const std::string& pipeName,
                             const std::vector<std::string>& links, int timeoutMs) {
  LocalEndpointQt endpoint(pipeName, false);
  auto client = endpoint.CreateClient(log, ThreadRunnerQt::Current());
  QEventLoop loop;
  bool handed = false;
  // Held outside the handler so that the connection outlives it and stays open while the loop
  // waits for the close.
  std::shared_ptr<LocalPipeWithBuffer> pipe;
  SignalConnections connections(ThreadRunnerQt::Current(), "links");
  connections.Add(client->ConnectFailed.connect(
      SignalConnections::AsyncWithLifetimeCheck(connections, [&] { loop.quit(); })));
  connections.Add(client->Connected.connect(SignalConnections::AsyncWithLifetimeCheck(
      connections, [&](std::shared_ptr<LocalPipe> connected) {
        pipe = std::make_shared<LocalPipeWithBuffer>(connected, kMaxLinkFrame);
        for (const auto& link : links) {
          connect::AgentLinkMesg message;
          message.set_url(link);
          pipe->WriteMessage(message);
        }
        // The agent closes its end once it has read them: every link has arrived then.
        connections.Add(
            pipe->ConnectClosed(SignalConnections::AsyncWithLifetimeCheck(connections, [&] {
              handed = true;
              loop.quit();
            })));
      })));
  // Started after both handlers are connected, so neither outcome can be missed.
  client->Connect(&endpoint);
  // Covers an agent that accepts the connection but never closes it; `handed` is then still false.
  // The loop is the timer's context object, so a late timer cannot reach a destroyed loop.
  QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
  loop.exec();
  // The handlers refer to local variables, so they are cut off before this function closes its own
  // end and returns.
  connections.DisconnectAll(false);
  if (pipe && pipe->pipe) pipe->pipe->Close();
  if (!handed) log->Log(Logger::Warn, "No running agent took the link");
  return handed;
}

AgentLinkListener::AgentLinkListener(const LogComponentPtr& log, ThreadRunner* runner,
                                     const std::string& pipeName,
                                     std::function<void(const std::string&)> open)
    : log_(log), open_(std::move(open)), connections_(runner, "agentlinks") {
  LocalEndpointQt endpoint(pipeName, false);
  server_ = endpoint.CreateServer(log_, runner);
  connections_.Add(server_->NewConnection.connect(SignalConnections::SameThreadWithLifetimeCheck(
      connections_, [this](const std::shared_ptr<LocalPipe>& accepted) {
        auto pipe = std::make_shared<LocalPipeWithBuffer>(accepted, kMaxLinkFrame);
        // This list owns the accepted connections. The handlers get weak pointers instead, because
        // a strong one stored in the pipe's own signal would keep the pipe alive through itself.
        pipes_.push_back(pipe);
        std::weak_ptr<LocalPipeWithBuffer> weak = pipe;
        connections_.Add(pipe->DataAvailable.connect(
            SignalConnections::AsyncWithLifetimeCheck(connections_, [this, weak] {
              auto reading = weak.lock();
              if (!reading) return;
              // Links are collected first and opened after the connection is closed, so the sender
              // does not wait for `open_` to finish. A read that yields no link leaves the
              // connection open for more data.
              std::vector<std::string> links;
              reading->ReadMessages<connect::AgentLinkMesg>(
                  *log_, [&](const connect::AgentLinkMesg& message) {
                    if (IsAgentLink(QString::fromStdString(message.url())))
                      links.push_back(message.url());
                    else
                      log_->Log(Logger::Warn, "Dropping a handed-over argument that is no link");
                  });
              // One hand-over per connection: closing tells the sender they arrived.
              if (!links.empty() && reading->pipe) reading->pipe->Close();
              for (const auto& link : links) {
                log_->Log(Logger::Info, "Opening a link handed over by a later start");
                open_(link);
              }
            })));
        connections_.Add(pipe->ConnectClosed(
            SignalConnections::AsyncWithLifetimeCheck(connections_, [this, weak] {
              auto closed = weak.lock();
              // Removing the entry gives up the listener's ownership; `closed` keeps the object
              // alive until this handler returns.
              pipes_.erase(std::remove(pipes_.begin(), pipes_.end(), closed), pipes_.end());
            })));
      })));
  // Listening starts last, when the handler for new connections is in place.
  server_->Listen(&endpoint);
}

AgentLinkListener::~AgentLinkListener() {
  // The handlers use `this`, and the close handler erases from `pipes_`, so they are disconnected
  // before the loop below walks that list.
  connections_.DisconnectAll(false);
  for (auto& pipe : pipes_)
    if (pipe->pipe) pipe->pipe->Close();
}

bool RegisterAgentLinkScheme(Logger::LogComponent& log, const std::string& executable,
                             const std::string& dataHome, const std::string& configHome) {
  // The " %u" is added after the quoted path so that it stays a field code, which the desktop
  // replaces with the link; inside the quoting its percent sign would be doubled.
  const QByteArray entry =
      QByteArray("[Desktop Entry]\nType=Application\nName=Zarn Rezuziv Irizora\nExec=") +
      QuotedExecArgument(QString::fromStdString(executable)).toUtf8() +
      " %u\nNoDisplay=true\nTerminal=false\nMimeType=" + kSchemeMimeType + ";\n";
  const QString entryPath = QString::fromStdString(dataHome) + QLatin1String("/applications/") +
                            QLatin1String(kDesktopEntryName);
  // The entry comes first because the list refers to it by file name. If it cannot be written, the
  // default is not pointed at it.
  if (!WriteIfDifferent(log, entryPath, entry)) return false;

  const QString listPath = QString::fromStdString(configHome) + QLatin1String("/mimeapps.list");
  QFile list(listPath);
  QByteArray current;
  // When there is no list yet, `current` stays empty and the result holds just the section header
  // and our line.
  if (list.open(QIODevice::ReadOnly)) current = list.readAll();
  list.close();
  return WriteIfDifferent(log, listPath, WithSchemeDefault(current));
}

bool RegisterAgentLinkScheme(Logger::LogComponent& log, const std::string& executable) {
  const QString dataHome = FolderFromEnvironment("XDG_DATA_HOME", ".local/share");
  const QString configHome = FolderFromEnvironment("XDG_CONFIG_HOME", ".config");
  // Both folders are needed, so nothing is written if either is unknown; an entry without its
  // default would be half a registration.
  if (dataHome.isEmpty() || configHome.isEmpty()) {
    log.Log(Logger::Warn, "No home folder: the zdc links are not registered");
    return false;
  }
  return RegisterAgentLinkScheme(log, executable, dataHome.toStdString(), configHome.toStdString());
}

}  // namespace zarn
