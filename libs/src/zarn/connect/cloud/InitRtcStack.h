#pragma once

// Sets up the older built-in real-time stack once per process; later calls return at once. Its
// TLS adapters then check a server certificate that OpenSSL does not accept through the host's
// chain check (zarn::VerifyRtcPeerCertificate), and its log lines reach the program logger
// (component "webrtc", INFO and above). Called before the first thread or socket of that stack.
void InitRtcStackOnce();
