#pragma once
// A small HTTPS GET for the updater: verified TLS only, redirects only to HTTPS, bounded bodies,
// the calling context's deadline and cancellation.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace tesk::app {

struct HttpsGet {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::uint64_t maxBody = 0;
  std::string caFile;  // trusted besides the system's store, when set
  int maxRedirects = 5;
};

// Receives a successful answer's body piece by piece; an error stops the transfer with that error.
using BodySink = std::function<Error(std::string_view piece)>;

// Performs the GET and returns the final HTTP status. Only a 2xx answer's body reaches the sink.
Result<int> httpsGet(const Context& ctx, const HttpsGet& request, const BodySink& sink);

}  // namespace tesk::app
