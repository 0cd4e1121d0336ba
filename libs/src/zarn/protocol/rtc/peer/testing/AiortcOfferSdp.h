#pragma once

// Test support: the offer of an aiortc viewer that receives video and sends and receives audio
// (besides its "rtc" channel), as aiortc writes it, without candidates and with fewer codecs.
// aiortc numbers each media section's header extensions from 1, so in this one bundle id 2 is
// abs-send-time in the video section and the audio level in the audio section.

#include <string>
#include <vector>

namespace zarn::test {

inline std::string AiortcOfferSdp() {
  return "v=0\r\n"
         "o=- 4006392352 4006392352 IN IP4 0.0.0.0\r\n"
         "s=-\r\n"
         "t=0 0\r\n"
         "a=group:BUNDLE 0 1 2\r\n"
         "a=msid-semantic:WMS *\r\n"
         "m=video 9 UDP/TLS/RTP/SAVPF 97 98\r\n"
         "c=IN IP4 0.0.0.0\r\n"
         "a=recvonly\r\n"
         "a=extmap:1 urn:ietf:params:rtp-hdrext:sdes:mid\r\n"
         "a=extmap:2 http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time\r\n"
         "a=mid:0\r\n"
         "a=msid:14a743f9-1d05-4707-9367-38850b06c90a "
         "3d1864db-bfd6-4cf5-a920-2424350fe3d2\r\n"
         "a=rtcp:9 IN IP4 0.0.0.0\r\n"
         "a=rtcp-mux\r\n"
         "a=ssrc-group:FID 3773797921 3054058859\r\n"
         "a=ssrc:3773797921 cname:1f164b2e-03dc-40f3-9a6e-ab0c504cea7a\r\n"
         "a=ssrc:3054058859 cname:1f164b2e-03dc-40f3-9a6e-ab0c504cea7a\r\n"
         "a=rtpmap:97 VP8/90000\r\n"
         "a=rtcp-fb:97 nack\r\n"
         "a=rtcp-fb:97 nack pli\r\n"
         "a=rtcp-fb:97 goog-remb\r\n"
         "a=rtpmap:98 rtx/90000\r\n"
         "a=fmtp:98 apt=97\r\n"
         "a=end-of-candidates\r\n"
         "a=ice-ufrag:dumq\r\n"
         "a=ice-pwd:f6LTFcpvPghHwZEtSoCEgI\r\n"
         "a=fingerprint:sha-256 "
         "8B:6B:56:95:C4:2A:70:65:C0:89:7B:9F:1C:64:7B:A2:E7:76:E1:AA:3A:97:E0:46:FE:10:E8:11:10:"
         "41:90:B6\r\n"
         "a=setup:actpass\r\n"
         "m=audio 9 UDP/TLS/RTP/SAVPF 96 0\r\n"
         "c=IN IP4 0.0.0.0\r\n"
         "a=sendrecv\r\n"
         "a=extmap:1 urn:ietf:params:rtp-hdrext:sdes:mid\r\n"
         "a=extmap:2 urn:ietf:params:rtp-hdrext:ssrc-audio-level\r\n"
         "a=mid:1\r\n"
         "a=msid:14a743f9-1d05-4707-9367-38850b06c90a "
         "1c1cfec4-56fb-4c34-9ef2-efd3c0c673f6\r\n"
         "a=rtcp:9 IN IP4 0.0.0.0\r\n"
         "a=rtcp-mux\r\n"
         "a=ssrc:782933697 cname:1f164b2e-03dc-40f3-9a6e-ab0c504cea7a\r\n"
         "a=rtpmap:96 opus/48000/2\r\n"
         "a=rtpmap:0 PCMU/8000\r\n"
         "a=end-of-candidates\r\n"
         "a=ice-ufrag:Pz3Z\r\n"
         "a=ice-pwd:UMb8fxiHIwwci60MFjDhAN\r\n"
         "a=fingerprint:sha-256 "
         "8B:6B:56:95:C4:2A:70:65:C0:89:7B:9F:1C:64:7B:A2:E7:76:E1:AA:3A:97:E0:46:FE:10:E8:11:10:"
         "41:90:B6\r\n"
         "a=setup:actpass\r\n"
         "m=application 9 DTLS/SCTP 5000\r\n"
         "c=IN IP4 0.0.0.0\r\n"
         "a=mid:2\r\n"
         "a=sctpmap:5000 webrtc-datachannel 65535\r\n"
         "a=max-message-size:65536\r\n"
         "a=end-of-candidates\r\n"
         "a=ice-ufrag:fv02\r\n"
         "a=ice-pwd:1x5Sao4GxycFgNKyF4NY0C\r\n"
         "a=fingerprint:sha-256 "
         "8B:6B:56:95:C4:2A:70:65:C0:89:7B:9F:1C:64:7B:A2:E7:76:E1:AA:3A:97:E0:46:FE:10:E8:11:10:"
         "41:90:B6\r\n"
         "a=setup:actpass\r\n";
}

// The same offer with one meaning per id across the bundle, as browsers number it.
inline std::string AiortcOfferSdpWithUniqueIds() {
  std::string sdp = AiortcOfferSdp();
  const std::string from = "a=extmap:2 urn:ietf:params:rtp-hdrext:ssrc-audio-level";
  sdp.replace(sdp.find(from), from.size(),
              "a=extmap:3 urn:ietf:params:rtp-hdrext:ssrc-audio-level");
  return sdp;
}

// Both numberings, and whether the host refuses the offer.
struct AiortcOfferCase {
  const char* name;
  std::string offer;
  bool refused;
};
inline std::vector<AiortcOfferCase> AiortcOfferCases() {
  return {{"per section", AiortcOfferSdp(), true},
          {"unique", AiortcOfferSdpWithUniqueIds(), false}};
}

// What the host logs as it refuses aiortc's numbering.
inline constexpr const char* kAiortcOfferRefusedLine =
    "Refusing remote description: header extension id 2 means both "
    "http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time and "
    "urn:ietf:params:rtp-hdrext:ssrc-audio-level in one bundle";

}  // namespace zarn::test
