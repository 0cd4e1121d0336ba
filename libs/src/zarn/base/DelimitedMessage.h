#pragma once

#include <string>

#include "zarn/base/ByteStream.h"
#include "zarn/base/Logger.h"

namespace google::protobuf {
class MessageLite;
}

namespace zarn {

// The one frame of every length-prefixed message of the system: the body length as a protobuf
// varint32 (1 to 5 bytes), then the serialised message. No header, type or checksum.

// Reads the next frame from the stream into `message`. False, consuming nothing, while the
// prefix or the body is incomplete (or the prefix runs past 5 bytes). A complete body that does
// not parse is logged ("Unable to parse message from stream - skipping" at ERROR on `log`) and
// consumed, and the frames buffered behind it are read on in the same call: true as soon as one
// of them parses.
bool ReadDelimitedMessage(Logger::LogComponent& log, ByteInputStream& stream,
                          google::protobuf::MessageLite& message);

// Writes one whole frame with a single Write, so frames of several writers never interleave.
// False when the stream refuses it (or the message is over 2 GiB).
bool WriteDelimitedMessage(ByteOutputStream& stream, const google::protobuf::MessageLite& message);

// The same frame as bytes, for a caller that hands it on (a peer signal's data).
std::string DelimitedMessageBytes(const google::protobuf::MessageLite& message);

}  // namespace zarn
