#pragma once
// Topics across processes over Redis: the process's hub relays each publish
// as a PUBLISH on "<prefix><topic>", and one subscriber connection per
// process SUBSCRIBEs to the topics its sockets hold and delivers what comes
// back to them. Local sockets get a publish only that way, never as a second
// local copy, so every process sees one order.
//
// On the wire a message is one byte, 't' (text) or 'b' (binary), then the
// payload, so that a text frame stays a text frame in every process.

#include <optional>
#include <string>

namespace ombrel {

/// How long `publish` waits for Redis's answer (the receiver count) before
/// it reports the publish lost.
inline constexpr int kPublishTimeoutMs = 1000;

/// Points the process's topics at the Redis `url` (channels under
/// `prefix`; a rediss:// server's certificate checked against `ca_file`, or
/// the system's CAs when it is empty), or back to this process alone when
/// `url` is empty. Calling it again with the same values keeps the
/// connections. Why the URL names no server, if so (without the password).
std::optional<std::string> use_topic_bridge(const std::string& url, const std::string& prefix,
                                            const std::string& ca_file);

}  // namespace ombrel
