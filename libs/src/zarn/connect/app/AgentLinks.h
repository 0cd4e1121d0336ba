#pragma once

#include <QStringList>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "zarn/base/Logger.h"
#include "zarn/base/SignalConnections.h"

namespace zarn {

class LocalPipeWithBuffer;
class LocalServer;
class ThreadRunner;

// Application links of the agent's scheme ("zdc"): the platform starts the program with the link
// as its argument. The first agent of an account takes them from later starts over a pipe of its
// own, open to its account only, and hands each to its window; the scheme is registered for the
// account the freedesktop way.

inline constexpr char kAgentLinkScheme[] = "zdc";

// The arguments that are "zdc" links (the scheme in any case), in order.
std::vector<std::string> AgentLinksIn(const QStringList& arguments);

// The name of the running agent's link pipe for this account.
std::string AgentLinkPipeName();

// Hands `links` to the running agent of this account over its link pipe; runs the Qt event loop
// until they are written or `timeoutMs` passed. False when no agent took them.
bool HandLinksToRunningAgent(const LogComponentPtr& log, const std::string& pipeName,
                             const std::vector<std::string>& links, int timeoutMs = 3000);

// The running agent's end: every link a later start hands over reaches `open` on the main
// thread; anything that is not a "zdc" link is dropped.
class AgentLinkListener {
 public:
  AgentLinkListener(const LogComponentPtr& log, ThreadRunner* runner, const std::string& pipeName,
                    std::function<void(const std::string& link)> open);
  ~AgentLinkListener();

 private:
  LogComponentPtr log_;
  std::function<void(const std::string&)> open_;
  std::unique_ptr<LocalServer> server_;
  std::vector<std::shared_ptr<LocalPipeWithBuffer>> pipes_;
  SignalConnections connections_;
};

// Registers `executable` as the account's handler of "zdc" links: a desktop entry
// "zarn-connect-zdc.desktop" in <dataHome>/applications that opens the link with the program, and
// the entry as the default for "x-scheme-handler/zdc" in <configHome>/mimeapps.list (other
// entries of the list are kept). Rewrites only what differs; false when a file cannot be written.
bool RegisterAgentLinkScheme(Logger::LogComponent& log, const std::string& executable,
                             const std::string& dataHome, const std::string& configHome);
// The same with the account's XDG folders ($XDG_DATA_HOME or ~/.local/share, $XDG_CONFIG_HOME or
// ~/.config); false without a home folder.
bool RegisterAgentLinkScheme(Logger::LogComponent& log, const std::string& executable);

}  // namespace zarn
