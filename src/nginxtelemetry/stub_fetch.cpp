#include "base/text.h"
#include "logmask/logmask.h"
#include "nginxtelemetry/nginxtelemetry.h"
#include "transfer/transfer.h"

namespace nv::nginxtelemetry {

namespace {

// The status page is four short lines; anything beyond this is not one.
constexpr std::size_t kMaxBody = std::size_t{1} << 20;

}  // namespace

Result<HttpReply> FetchPage(const Context& ctx, const std::string& url,
                            std::chrono::milliseconds timeout) {
  // Errors reach the agent's log: the URL's user and password stay out.
  const std::string shown = logmask::WithoutUserInfo(url);
  if (auto e = ctx.Err()) return Fail(Errorf(e->code(), "Get {}: {}", Quote(shown), e->message()));

  transfer::Handle h;
  transfer::Request req;
  req.url = url;
  req.protocols = "http,https";
  req.limit = timeout;
  req.max_body = kMaxBody;
  transfer::Outcome out = h.Run(ctx, req);
  if (out.error && out.error->Is(ErrorCode::kInvalid) && !out.ended_by_context) {
    return Fail(Wrap(*out.error, "parse {}", Quote(shown)));
  }
  // Once a status line arrived, a failure while reading the body keeps what
  // was read, as a reader that stops early would.
  if (out.error && out.status == 0) return Fail(Wrap(*out.error, "Get {}", Quote(shown)));
  return HttpReply{static_cast<int>(out.status), std::move(out.body)};
}

}  // namespace nv::nginxtelemetry
