// Feed documents served by the fake control plane: bot feeds under
// /v1/botfeeds/<id>/raw-ipset.restore (client certificate required) and
// threat-intelligence feeds under /public/<type>/raw-ipset.restore (none),
// each with an entity tag that an If-None-Match naming it turns into 304.
// Large, malformed, slow and cut-short answers come from ScriptReply.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "fakecp/server.h"

namespace nv::fakecp {

class FeedRoutes {
 public:
  // Installs the routes on cp; they serve what Publish* set (404 otherwise).
  explicit FeedRoutes(FakeControlPlane& cp);

  // An empty etag serves the feed without an ETag header.
  void PublishBot(const std::string& id, std::string body, std::string etag = "");
  void PublishCTI(const std::string& type, std::string body, std::string etag = "");

 private:
  struct Feed {
    std::string body;
    std::string etag;
  };
  struct State {
    std::mutex mu;                      // guards feeds
    std::map<std::string, Feed> feeds;  // "bot/<id>" or "cti/<type>"
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace nv::fakecp
