/*
 * Filters file-open events for links of one scheme, pulls the invitation code out of the query and
 * passes it on as a signal. With no listener connected the code goes into pending_, and
 * connectNotify() delivers it from the event loop once somebody connects.
 */
#include "UrlHandler.h"

#include <QFileOpenEvent>
#include <QMetaMethod>
#include <QTimer>
#include <QUrl>
#include <vector>

#include "zarn/base/Logger.h"
#include "zarn/base/StringUtils.h"
#include "zarn/connect/app/RedeemConnectCode.h"
#include "zarn/net/core/Url.h"

namespace {

constexpr char kScheme[] = "zdc";

const zarn::LogComponentPtr& UrlHandlerLog() {
  static const zarn::LogComponentPtr log = zarn::Logger::Instance()->CreateComponent("zdc", {});
  return log;
}

}  // namespace

UrlHandler& UrlHandler::instance() {
  static UrlHandler handler;
  return handler;
}

bool UrlHandler::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::FileOpen) return QObject::eventFilter(watched, event);
  const QUrl url = static_cast<QFileOpenEvent*>(event)->url();
  if (url.isEmpty() || url.scheme() != QLatin1String(kScheme)) return false;

  const std::string text = url.toString().toStdString();
  // The invitation code is a credential: the log names the link without its query.
  if (UrlHandlerLog()->IsEnabled(zarn::Logger::Debug))
    UrlHandlerLog()->Log(zarn::Logger::Debug, "Url to handle: {}",
                         url.toString(QUrl::RemoveQuery).toStdString());
  std::vector<std::string> parts;
  zarn::SplitString(text, "?", parts, 999999);
  if (parts.size() >= 2) {
    zarn::Url::QueryTable query;
    zarn::ParseQuery(parts[1], query);
    if (auto it = query.find("invite"); it != query.end()) {
      UrlHandlerLog()->Log(zarn::Logger::Debug, "Invite parameter is : {}",
                           zarn::MaskConnectCode(it->second));
      if (isSignalConnected(QMetaMethod::fromSignal(&UrlHandler::connectCodeReceived)))
        Q_EMIT connectCodeReceived(it->second);
      else
        pending_ = it->second;
    }
  }
  // A link of this scheme is consumed even when it carries no code.
  return true;
}

void UrlHandler::connectNotify(const QMetaMethod& signal) {
  if (signal != QMetaMethod::fromSignal(&UrlHandler::connectCodeReceived) || !pending_) return;
  // Handed over once the new listener's connection is complete.
  QTimer::singleShot(0, this, [this] {
    // Two listeners connecting before the event loop runs queue two timers; the second finds
    // nothing left.
    if (!pending_) return;
    std::string code = std::move(*pending_);
    // Emptied before the signal goes out, so a slot that asks hasPendingCode() already gets false.
    pending_.reset();
    Q_EMIT connectCodeReceived(std::move(code));
  });
}
