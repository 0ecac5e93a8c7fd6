// The WinHTTP transport is to be built in the next step. Until then every
// request fails with a clear error, so the rest of the agent builds and its
// offline parts (containers, restore of downloaded files, the control page)
// run on Windows.
#include "../http_transport.h"

namespace vq {

struct HttpClient::Pool {};

namespace platform {

std::shared_ptr<HttpClient::Pool> newHttpPool() { return std::make_shared<HttpClient::Pool>(); }

Result<std::unique_ptr<Response::Impl>> startHttpTransfer(const std::shared_ptr<HttpClient::Pool>&,
                                                          const HttpSend& send) {
  return Error::make(send.errorPrefix + "HTTP is not available in this Windows build yet");
}

}  // namespace platform
}  // namespace vq
