/*
 * Serves feed documents on a fake control plane from a shared, mutex-guarded map. The two GET
 * routes read from it, and PublishBot and PublishCTI fill it under the keys "bot/<id>" and
 * "cti/<type>".
 */
#include "fakecp/feeds.h"

namespace nv::fakecp {

FeedRoutes::FeedRoutes(FakeControlPlane& cp) {
  // The handlers capture the shared_ptr to the state rather than this, so the routes keep working
  // after FeedRoutes itself is destroyed.
  auto serve = [state = state_](std::string kind) {
    return [state, kind](const Request& req) {
      std::lock_guard lk(state->mu);
      auto it = state->feeds.find(kind + "/" + req.params.at(0));
      if (it == state->feeds.end()) return Reply::Text(404, "no such feed\n", "text/plain");
      const Feed& f = it->second;
      Reply r = Reply::Text(200, f.body, "application/octet-stream");
      // The ETag header is also sent with a 304, and only a non-empty etag can trigger 304.
      if (!f.etag.empty()) {
        r.headers.emplace_back("ETag", f.etag);
        if (req.Header("if-none-match") == f.etag) {
          r.status = 304;
          r.body.clear();
        }
      }
      return r;
    };
  };
  cp.Route("GET", "/v1/botfeeds/{}/raw-ipset.restore", serve("bot"));
  // false: threat-intelligence feeds need no client certificate.
  cp.Route("GET", "/public/{}/raw-ipset.restore", serve("cti"), false);
}

void FeedRoutes::PublishBot(const std::string& id, std::string body, std::string etag) {
  std::lock_guard lk(state_->mu);
  state_->feeds["bot/" + id] = Feed{std::move(body), std::move(etag)};
}

void FeedRoutes::PublishCTI(const std::string& type, std::string body, std::string etag) {
  std::lock_guard lk(state_->mu);
  state_->feeds["cti/" + type] = Feed{std::move(body), std::move(etag)};
}

}  // namespace nv::fakecp
