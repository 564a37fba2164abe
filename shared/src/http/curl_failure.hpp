// How a libcurl result code is classified into the error value's HttpFailure.
#pragma once

#include "error.hpp"

namespace shared::http {

// `connection_established`: the connection (TCP, TLS, proxy tunnel) was up
// and the request was about to be sent when the failure happened. Codes that
// can only happen while connecting are connect failures in any case; a
// time-out or a send/receive failure counts as one only before the
// connection was established. `established` is passed on as it is.
HttpFailure classify_curl_failure(int curl_code, bool connection_established);

}  // namespace shared::http
