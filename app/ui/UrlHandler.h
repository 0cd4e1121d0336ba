#pragma once

#include <QObject>
#include <optional>
#include <string>

// The process-wide filter on the agent's application object that takes the platform's requests
// to open "zdc" links and hands a link's invitation code (query key "invite") to whoever
// listens. A code that arrives while nobody listens is kept and handed to the first listener
// once it connects. Main thread only.
class UrlHandler : public QObject {
  Q_OBJECT

 public:
  static UrlHandler& instance();

  bool eventFilter(QObject* watched, QEvent* event) override;
  // Whether a code waits for a listener.
  bool hasPendingCode() const { return pending_.has_value(); }

 Q_SIGNALS:
  void connectCodeReceived(std::string code);

 protected:
  void connectNotify(const QMetaMethod& signal) override;

 private:
  UrlHandler() = default;

  std::optional<std::string> pending_;
};
