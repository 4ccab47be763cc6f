#include "ipfeeds/syncer.h"

namespace nv::ipfeeds {

HTTPDoer DefaultDoer() {
  auto client =
      std::make_shared<endpoint::HttpClient>(endpoint::TLSConfig{}, std::chrono::seconds(300));
  return [client](const Context& ctx, const endpoint::HttpRequest& req) {
    return client->Do(ctx, req);
  };
}

}  // namespace nv::ipfeeds
