#include "http/transport_error.h"

#include <curl/curl.h>

namespace keplux {

std::string_view describe_transport_failure(TransportFailure kind) {
  switch (kind) {
    case TransportFailure::kTimedOut:
      return kTimedOutMessage;
    case TransportFailure::kConnect:
      return kConnectMessage;
    case TransportFailure::kOther:
      break;
  }
  return kOtherTransportMessage;
}

TransportFailure classify_curl_code(int code) {
  switch (static_cast<CURLcode>(code)) {
    // libcurl reports both the connect time-out and the total time-out this way.
    case CURLE_OPERATION_TIMEDOUT:
      return TransportFailure::kTimedOut;

    // Everything that goes wrong before a usable connection to the server exists.
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_PROXY:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_USE_SSL_FAILED:
      return TransportFailure::kConnect;

    default:
      return TransportFailure::kOther;
  }
}

}  // namespace keplux
