// How a failed HTTP exchange is classified and worded for the user. Every command that talks
// to the gateway reports transport failures with these three sentences (or rewords the class).
#pragma once

#include <string_view>

namespace keplux {

// The three classes a transport failure falls into, tested in this order.
enum class TransportFailure {
  kTimedOut,  // the connect time-out or the caller's total time-out ran out
  kConnect,   // name resolution, TCP connect, proxy connect, TLS handshake or verification
  kOther,     // anything else (the connection broke, a malformed reply, a bad request header)
};

// A failed exchange: its class, and how far it had got.
struct TransportError {
  TransportFailure kind = TransportFailure::kOther;
  bool head_received = false;        // the status and headers had arrived (the body broke)
  bool request_body_failed = false;  // reading the request body from its file failed
};

inline constexpr std::string_view kTimedOutMessage = "The public API didn't respond in time";
inline constexpr std::string_view kConnectMessage =
    "Couldn't connect to the public API; check the address, connection, and TLS trust";
inline constexpr std::string_view kOtherTransportMessage =
    "Couldn't complete the public API request";

// The user-facing sentence for a class.
std::string_view describe_transport_failure(TransportFailure kind);

// Classifies a libcurl result code (a CURLcode other than CURLE_OK).
TransportFailure classify_curl_code(int code);

}  // namespace keplux
