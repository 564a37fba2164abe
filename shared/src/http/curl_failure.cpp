/*
 * Turns a libcurl result code into failure flags with one stateless switch; the caller's
 * connection flag settles the codes that can occur both before and after connecting.
 */
#include "http/curl_failure.hpp"

#include <curl/curl.h>

namespace shared::http {

HttpFailure classify_curl_failure(int curl_code, bool connection_established) {
  HttpFailure failure;
  failure.established = connection_established;
  switch (static_cast<CURLcode>(curl_code)) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_PROXY:
      failure.connect = true;
      break;
    // Both flags can be set together: a time-out with `connection_established` false gives timeout
    // and connect.
    case CURLE_OPERATION_TIMEDOUT:
      failure.timeout = true;
      failure.connect = !connection_established;
      break;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      failure.connect = !connection_established;
      break;
    // Other codes, CURLE_OK included, leave `connect` and `timeout` as HttpFailure initialises
    // them.
    default:
      break;
  }
  return failure;
}

}  // namespace shared::http
