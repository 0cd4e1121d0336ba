#pragma once

#include <memory>
#include <string>
#include <vector>

#include "zarn/base/Logger.h"
#include "zarn/base/TimeVal.h"

namespace zarn {

// A level rule from the rules file's texts: an ECMAScript pattern that must match a component's
// whole name, and one of the level names "sensitive", "trace", "debug", "info", "warn", "off".
// A pattern that does not compile or an unknown level name gives a rule without effect (the
// empty pattern at level 40).
Logger::LevelRule MakeLevelRule(const std::string& pattern, const std::string& levelName);

// Owns the log level rules file: loads it when created, then, riding on the stream of log
// entries as a clock, looks at it at most every 10 seconds and applies its rules again when
// its modification time has moved forward. A file that cannot be parsed leaves the rules in
// force and logs why. Installed as a sink; Write runs on the logger thread.
//
// The file is a JSON array of objects {"regex": "...", "level": "..."} (comments allowed); for
// each component the last matching rule wins.
class JSONConfigSink : public Logger::LogSink {
 public:
  static constexpr TimeVal kCheckInterval = TimeVal::FromSeconds(10);

  JSONConfigSink(std::shared_ptr<Logger> logger, std::string path);

  // The periodic check; the entry itself is not examined.
  void Write(const Logger::LogEntry& entry) override;

  // One check of the file: reload and apply when it changed since the last load.
  void LoadIfChanged();
  // The rules of a rules file's text, in file order; empty on any error (which is logged).
  std::vector<Logger::LevelRule> ParseRules(const std::string& text);

 private:
  const std::string path_;
  TimeVal nextCheck_;     // on the clock of TimeVal::Now
  TimeVal lastModified_;  // of the file when it was last loaded
  std::shared_ptr<Logger> logger_;
  std::shared_ptr<Logger::LogComponent> log_;
};

}  // namespace zarn
