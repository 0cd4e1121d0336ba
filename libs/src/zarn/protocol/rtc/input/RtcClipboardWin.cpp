/*
 * Translates between the viewer's clipboard messages, which name content by type, and the
 * clipboard thread, which works in Windows format numbers. Messages from the control are turned
 * into calls on the thread, and the thread's signals come back through the runner and leave as
 * messages. A paste therefore crosses this code twice, as a request going out and as content
 * coming in, and no state here ties the two together.
 */
#include "zarn/protocol/rtc/input/RtcClipboardWin.h"

#include <algorithm>
#include <bit>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "win32/Clipboard.h"
#include "zarn/base/StringUtils.h"
#include "zarn/protocol/messages/ClipboardHtml.h"
#include "zarn/protocol/messages/control.pb.h"
#include "zarn/protocol/messages/desktop.pb.h"
#include "zarn/protocol/rtc/session/RtcControl.h"

namespace zarn {
namespace {

constexpr int kText = rtcproto::ClipboardTypeText;
constexpr int kRtf = rtcproto::ClipboardTypeRtf;
constexpr int kHtml = rtcproto::ClipboardTypeHtml;

// Windows returns the same number for the same name for the whole session, so repeated calls act
// as a lookup; 0 means registration failed.
int RegisteredFormat(const char16_t* name) {
  return static_cast<int>(win32::RegisterClipboardFormatW(name));
}

}  // namespace

RtcClipboardWin::RtcClipboardWin(const LogComponentPtr& log, ThreadRunner* runner)
    : log_(log->CreateChild("rtc_clip")), runner_(runner), connections_(runner, "rtc_clip") {
  thread_ = std::make_unique<ClipboardThreadWin>(log_);
  connections_.Add(thread_->LocalFormatsChanged.connect(SignalConnections::AsyncWithLifetimeCheck(
      connections_,
      [this](const std::vector<int>& formats) { OnLocalClipboardChanged(formats); })));
  connections_.Add(thread_->LocalContentRetrieved.connect(SignalConnections::AsyncWithLifetimeCheck(
      connections_, [this](int format, const std::vector<uint8_t>& bytes) {
        OnLocalContentRetrieved(format, bytes);
      })));
  connections_.Add(thread_->RenderFormatRequested.connect(SignalConnections::AsyncWithLifetimeCheck(
      connections_, [this](int format) { OnRenderFormatRequested(format); })));
}

// The control is detached first because the message handlers use thread_ without a null check, so
// none may run once it is gone.
RtcClipboardWin::~RtcClipboardWin() {
  if (control_) control_->SignalClientClipboard.disconnect(this);
  control_.reset();
  thread_.reset();
  connections_.DisconnectAll(true);
}

void RtcClipboardWin::SetControl(std::shared_ptr<RtcControl> control) {
  // Without this the previous control would go on delivering its messages here. A null control is
  // allowed and just leaves the extension detached.
  if (control_) control_->SignalClientClipboard.disconnect(this);
  control_ = std::move(control);
  if (control_) control_->SignalClientClipboard.connect(this, &RtcClipboardWin::OnClipboardMesg);
}

void RtcClipboardWin::OnClipboardMesg(RtcControl*, const rtcproto::ClipboardMesg& message) {
  if (message.has_available()) OnPeerContentAvailable(message.available());
  if (message.has_request_content()) OnPeerRequestedContent(message.request_content());
  if (message.has_content()) OnPeerContent(message.content());
}

int RtcClipboardWin::FormatForType(int type) const {
  switch (type) {
    case kText:
      return static_cast<int>(win32::CF_UNICODETEXT);
    case kRtf:
      return RegisteredFormat(u"Rich Text Format");
    case kHtml:
      return RegisteredFormat(u"HTML Format");
    default:
      return 0;
  }
}

int RtcClipboardWin::TypeForFormat(int format) const {
  // Both text formats give the same type, so a copy offered in both is announced as {1, 1}.
  if (format == static_cast<int>(win32::CF_UNICODETEXT) ||
      format == static_cast<int>(win32::CF_TEXT))
    return kText;
  // A failed registration also yields 0, so without the guard format 0 would pass for rich text.
  if (format != 0 && format == RegisteredFormat(u"Rich Text Format")) return kRtf;
  if (format != 0 && format == RegisteredFormat(u"HTML Format")) return kHtml;
  return -1;
}

void RtcClipboardWin::OnPeerContentAvailable(const rtcproto::ClipboardAvailableMesg& message) {
  log_->Log(Logger::Debug, "Received peer content available");
  // Each of the three formats there are is promised once, however long the viewer's list.
  std::vector<int> formats;
  for (const int type : message.types()) {
    const int format = FormatForType(type);
    if (format && std::find(formats.begin(), formats.end(), format) == formats.end())
      formats.push_back(format);
  }
  // An empty list is passed on too: it ends a paste that is still waiting but leaves existing
  // promises on the clipboard.
  thread_->PeerFormatsAnnounced(formats);
}

void RtcClipboardWin::OnPeerRequestedContent(const rtcproto::ClipboardRequestContentMesg& message) {
  log_->Log(Logger::Debug, "Peer requested content");
  const int format = FormatForType(message.type());
  if (format == 0) return;
  thread_->LocalContentRequested(format);
}

void RtcClipboardWin::OnPeerContent(const rtcproto::ClipboardContentMesg& message) {
  log_->Log(Logger::Debug, "Received peer content");
  const int type = message.type();
  const int format = FormatForType(type);
  if (format == 0) {
    log_->Log(Logger::Error, "Invalid clipboard type received from peer");
    // The empty list releases the waiting paste now instead of letting it run into its timeout.
    thread_->PeerFormatsAnnounced(std::vector<int>());
    return;
  }
  const std::string& data = message.data();
  auto block = std::make_shared<std::vector<uint8_t>>();
  if (type == kText) {
    // Up to the first NUL, converted straight into the block (a paste may be megabytes, so no
    // second buffer), which is sized for the longest result and then cut to the units written
    // and one NUL unit of its own.
    static_assert(std::endian::native == std::endian::little, "CF_UNICODETEXT is UTF-16LE");
    const std::string_view text = std::string_view(data).substr(0, data.find('\0'));
    // UTF-8 never yields more UTF-16 units than it has bytes: four bytes become at most two units.
    // An "a", a four-byte emoji and a "z" are 6 bytes, so 14 are reserved; 4 units are written and
    // the block is cut to 10.
    block->resize((text.size() + 1) * sizeof(char16_t));
    auto* units = reinterpret_cast<char16_t*>(block->data());
    // Invalid UTF-8 counts as zero units, so the block holds just the NUL and the paste is empty.
    const size_t written = Utf8ToWideInto(text, units).value_or(0);
    units[written] = u'\0';
    block->resize((written + 1) * sizeof(char16_t));
  } else {
    block->assign(data.begin(), data.end());
  }
  thread_->PeerContentArrived(format, std::move(block));
}

void RtcClipboardWin::OnLocalClipboardChanged(const std::vector<int>& formats) {
  log_->Log(Logger::Debug, "Local clipboard changed, notifying client");
  rtcproto::ClipboardMesg message;
  for (const int format : formats) {
    const int type = TypeForFormat(format);
    if (type > 0)
      message.mutable_available()->add_types(static_cast<rtcproto::ClipboardType>(type));
  }
  // Reading available() does not set the field, so a change with no known format sends nothing.
  if (message.available().types_size() > 0) SendClipboardMesg(message);
}

void RtcClipboardWin::OnLocalContentRetrieved(int format, const std::vector<uint8_t>& bytes) {
  log_->Log(Logger::Debug, "Local content retrieved, sending to peer");
  const int type = TypeForFormat(format);
  // With nothing retrieved the viewer gets no reply at all, not an empty one.
  if (bytes.empty() || type < 0) return;
  std::string content(bytes.begin(), bytes.end());
  if (format == static_cast<int>(win32::CF_UNICODETEXT)) {
    std::u16string text;
    // Bytes are joined low byte first, so 0x61 0x00 gives 'a'; an odd last byte is ignored. The
    // loop stops at the NUL because the clipboard block may be longer than its text.
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
      const auto unit = static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8));
      if (unit == 0) break;
      text.push_back(unit);
    }
    content = WideToUtf8(text);
  } else if (type == kHtml) {
    // Drops the header of byte offsets that Windows puts before HTML, so a marked fragment "hi"
    // inside "<html>hi</html>" travels as "hi". The new string is complete before content is
    // overwritten, so the payload may point into it.
    content = std::string(HtmlClipboardPayload(content));
  }
  rtcproto::ClipboardMesg message;
  message.mutable_content()->set_type(static_cast<rtcproto::ClipboardType>(type));
  message.mutable_content()->set_data(std::move(content));
  SendClipboardMesg(message);
}

void RtcClipboardWin::OnRenderFormatRequested(int format) {
  log_->Log(Logger::Debug, "Render format requested, sending request to peer");
  const int type = TypeForFormat(format);
  if (type < 0) {
    log_->Log(Logger::Error, "Unknown CFTYPE: {}", format);
    // No type means nothing to ask the viewer for, so the paste is ended at once.
    thread_->PeerFormatsAnnounced(std::vector<int>());
    return;
  }
  rtcproto::ClipboardMesg message;
  message.mutable_request_content()->set_type(static_cast<rtcproto::ClipboardType>(type));
  SendClipboardMesg(message);
}

void RtcClipboardWin::SendClipboardMesg(const rtcproto::ClipboardMesg& message) {
  // Messages are dropped here, not queued. A lost content request leaves the local paste waiting
  // until the clipboard thread's timeout.
  if (!control_ || !control_->CanSendPeerMessage()) return;
  rtcproto::ControlPeer peer;
  *peer.mutable_desktop_server()->mutable_clipboard() = message;
  control_->SendPeerMessage(peer, true);
}

}  // namespace zarn
