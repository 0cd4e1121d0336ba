#include "zarn/base/JSONConfigSink.h"

#include <json/json.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "zarn/base/FileSystem.h"

namespace zarn {
namespace {

int32_t LevelFromName(const std::string& name) {
  static const struct {
    const char* name;
    int32_t level;
  } kLevels[] = {
      {"sensitive", Logger::Sensitive}, {"trace", Logger::Trace}, {"debug", Logger::Debug},
      {"info", Logger::Info},           {"warn", Logger::Warn},   {"off", Logger::Off},
  };
  for (const auto& level : kLevels) {
    if (name == level.name) return level.level;
  }
  throw std::invalid_argument("Bad level: " + name);
}

// A member read as text: numbers and booleans give their text, a missing member the empty
// text; an array or object cannot be read as text and throws.
std::string MemberText(const Json::Value& object, const char* key) {
  return object.get(key, Json::Value()).asString();
}

}  // namespace

Logger::LevelRule MakeLevelRule(const std::string& pattern, const std::string& levelName) {
  try {
    std::regex compiled(pattern, std::regex::ECMAScript);
    return Logger::LevelRule{std::move(compiled), LevelFromName(levelName)};
  } catch (const std::exception&) {
    // The empty pattern matches only the empty name, so the rule changes no component.
    return Logger::LevelRule{std::regex(), Logger::Info};
  }
}

JSONConfigSink::JSONConfigSink(std::shared_ptr<Logger> logger, std::string path)
    : path_(std::move(path)),
      logger_(std::move(logger)),
      log_(logger_->CreateComponent("logger.json", {})) {
  LoadIfChanged();
}

void JSONConfigSink::Write(const Logger::LogEntry&) {
  if (TimeVal::Now() <= nextCheck_) return;
  LoadIfChanged();
  nextCheck_ = TimeVal::Now() + kCheckInterval;
}

void JSONConfigSink::LoadIfChanged() {
  FileInfo info;
  if (!GetFileInfo(path_, info)) {
    log_->Log(Logger::Trace, "Config file not found: {}", path_);
    return;
  }
  if (info.modified <= lastModified_) {
    log_->Log(Logger::Trace, "Config file has not changed since it was last loaded");
    return;
  }
  // Remembered before parsing, so a broken file is not read again until it changes.
  lastModified_ = info.modified;
  log_->Log(Logger::Debug, "Loading config file: {}", path_);

  std::vector<Logger::LevelRule> rules;
  std::ifstream file(path_);
  if (file.is_open()) {
    std::ostringstream text;
    text << file.rdbuf();
    rules = ParseRules(text.str());
    if (rules.empty()) {
      log_->Log(Logger::Error, "Not apply regex rules");
      return;
    }
  }
  log_->Log(Logger::Debug, "Applying {} regex rules", rules.size());
  logger_->ApplyRegexRules(std::move(rules));
}

std::vector<Logger::LevelRule> JSONConfigSink::ParseRules(const std::string& text) {
  Json::CharReaderBuilder builder;  // the lenient defaults: comments are accepted
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors)) {
    log_->Log(Logger::Error, "Could not parse config: {}", errors);
    return {};
  }
  if (!root.isArray()) {
    log_->Log(Logger::Error, "Expected array in config");
    return {};
  }
  std::vector<Logger::LevelRule> rules;
  for (const Json::Value& element : root) {
    if (!element.isObject()) {
      log_->Log(Logger::Error, "Expected object inside config array");
      return {};
    }
    std::string pattern;
    std::string level;
    try {
      pattern = MemberText(element, "regex");
      level = MemberText(element, "level");
    } catch (const Json::Exception&) {
      // An array or object where text belongs: the file is as invalid as a missing member.
    }
    if (pattern.empty() || level.empty()) {
      log_->Log(Logger::Error, "Required 'regex' and 'level'");
      return {};
    }
    rules.push_back(MakeLevelRule(pattern, level));
  }
  return rules;
}

}  // namespace zarn
