// The time limits of every sign-in request, so that a server that accepts a
// request and never answers it ends the login as a time-out instead of
// leaving it waiting. Parameters of each back-end's settings, so tests make
// them short.
//
//   auto options = settings.limits.applied(http::RequestOptions::bearer(token));
#pragma once

#include <chrono>

#include "http/client.hpp"

namespace launcher::auth {

struct RequestLimits {
  std::chrono::milliseconds head{std::chrono::seconds(30)};   // until the response head has arrived
  std::chrono::milliseconds whole{std::chrono::seconds(30)};  // the whole request, body included

  // `options` with these limits where it sets none of its own.
  shared::http::RequestOptions applied(shared::http::RequestOptions options = {}) const {
    if (!options.head_timeout) options.head_timeout = head;
    if (!options.timeout) options.timeout = whole;
    return options;
  }
};

}  // namespace launcher::auth
