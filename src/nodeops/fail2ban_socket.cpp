#include "nodeops/fail2ban_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "base/files.h"
#include "base/listing.h"
#include "base/text.h"

namespace nv::nodeops {
namespace {

using nlohmann::json;

constexpr std::string_view kEnd = "<F2B_END_COMMAND>";
// How often a connect that found the server's queue full is tried again.
constexpr std::chrono::milliseconds kConnectRetry{20};
// A wait on the socket looks at ctx at least this often, so a cancellation
// (which fires no callback the wait could see) ends it promptly.
constexpr std::chrono::milliseconds kPollSlice{100};

// ---- The configuration ----

void ReadDefinition(const std::string& path, Fail2banServerFiles& f) {
  auto text = ReadFile(path);
  if (!text) return;
  f.config_files.push_back(path);
  bool in_definition = false;
  ForEachLine(*text, [&](std::string_view raw) {
    const std::string_view line = TrimSpace(raw);
    if (line.empty() || line.front() == '#' || line.front() == ';') return;
    if (line.front() == '[' && line.back() == ']') {
      in_definition = TrimSpace(line.substr(1, line.size() - 2)) == "Definition";
      return;
    }
    if (!in_definition) return;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) return;
    const std::string_view key = TrimSpace(line.substr(0, eq));
    const std::string value(TrimSpace(line.substr(eq + 1)));
    // Interpolated values are fail2ban's to expand: the default stays.
    if (value.empty() || value.find("%(") != std::string::npos) return;
    if (key == "socket") {
      f.socket = value;
    } else if (key == "pidfile") {
      f.pidfile = value;
    } else if (key == "dbfile") {
      f.dbfile = (value == ":memory:" || value == "None") ? "" : value;
    }
  });
}

// ---- Pickles ----

class Unpickler {
 public:
  Unpickler(std::string_view b, std::size_t budget, const Context* ctx)
      : b_(b), budget_(budget), limit_(budget), ctx_(ctx) {}

  Result<json> Run() {
    while (pos_ < b_.size()) {
      if (auto s = Tick(); !s) return Fail(s.error());
      const auto op = static_cast<unsigned char>(b_[pos_++]);
      if (op == '.') {
        if (stack_.size() != 1) return Bad("stop with an uneven stack");
        return ToJson(stack_.back(), 0);
      }
      if (auto s = Step(op); !s) return Fail(s.error());
    }
    return Bad("no stop");
  }

 private:
  enum class Kind { kNone, kBool, kInt, kFloat, kText, kList, kDict, kGlobalStr, kMark };
  struct Node {
    Kind kind = Kind::kNone;
    bool b = false;
    std::int64_t i = 0;
    double d = 0;
    std::string_view s{};              // into the pickle, which outlives the decoding
    std::vector<std::size_t> items{};  // list/tuple items; dict keys and values alternating
  };

  static Error BadError(std::string_view what) {
    return Error(fmt::format("fail2ban answer: {}", what));
  }
  static tl::unexpected<Error> Bad(std::string_view what) { return Fail(BadError(what)); }

  // Every record made, every index placed on the stack (a memo reference
  // too: it ends up as one more list item) and every value built is paid
  // for from one budget, so neither the pickle's length nor its references
  // decide alone how much is built.
  Status Charge(std::size_t bytes) {
    if (bytes > budget_) {
      return Fail(
          Errorf(ErrorCode::kTooLarge, "fail2ban answer: decodes to more than {} bytes", limit_));
    }
    budget_ -= bytes;
    return {};
  }
  // Decoding within its budget still takes time: the caller's deadline
  // ends it too, looked at every so many steps.
  Status Tick() {
    if (ctx_ == nullptr || ++ticks_ % 4096 != 0 || !ctx_->Done()) return {};
    return Fail(Wrap(ctx_->Err().value_or(Context::CanceledError()), "fail2ban answer: decode"));
  }
  Status Place(std::size_t n) {
    if (auto s = Charge(sizeof(std::size_t)); !s) return s;
    stack_.push_back(n);
    return {};
  }

  bool Take(std::size_t n, std::string_view* out) {
    if (b_.size() - pos_ < n) return false;
    *out = b_.substr(pos_, n);
    pos_ += n;
    return true;
  }
  bool Uint(std::size_t n, std::uint64_t* v) {
    std::string_view raw;
    if (!Take(n, &raw)) return false;
    *v = 0;
    for (std::size_t k = 0; k < n; ++k) {
      *v |= static_cast<std::uint64_t>(static_cast<unsigned char>(raw[k])) << (8 * k);
    }
    return true;
  }
  Status Push(Node n) {
    if (auto s = Charge(sizeof(Node)); !s) return s;
    nodes_.push_back(std::move(n));
    return Place(nodes_.size() - 1);
  }
  Status PushText(std::size_t len_bytes) {
    std::uint64_t len = 0;
    std::string_view text;
    if (!Uint(len_bytes, &len) || len > b_.size() || !Take(len, &text)) return Bad("short text");
    return Push(Node{.kind = Kind::kText, .s = text});
  }
  Result<std::size_t> Pop() {
    if (stack_.empty() || nodes_[stack_.back()].kind == Kind::kMark) return Bad("empty stack");
    const std::size_t n = stack_.back();
    stack_.pop_back();
    return n;
  }
  // The items above the topmost mark, the mark removed.
  Result<std::vector<std::size_t>> PopMark() {
    auto mark = stack_.end();
    while (mark != stack_.begin() && nodes_[*(mark - 1)].kind != Kind::kMark) --mark;
    if (mark == stack_.begin()) return Bad("no mark");
    std::vector<std::size_t> items(mark, stack_.end());
    stack_.erase(mark - 1, stack_.end());
    return items;
  }
  Status Tuple(std::size_t n) {
    if (stack_.size() < n) return Bad("short tuple");
    Node t{.kind = Kind::kList};
    t.items.assign(stack_.end() - static_cast<std::ptrdiff_t>(n), stack_.end());
    stack_.resize(stack_.size() - n);
    return Push(std::move(t));
  }
  Status Extend(const std::vector<std::size_t>& items) {
    if (stack_.empty()) return Bad("append to nothing");
    Node& target = nodes_[stack_.back()];
    if (target.kind == Kind::kList) {
      target.items.insert(target.items.end(), items.begin(), items.end());
    } else if (target.kind == Kind::kDict && items.size() % 2 == 0) {
      target.items.insert(target.items.end(), items.begin(), items.end());
    } else {
      return Bad("append to a non-list");
    }
    return {};
  }

  Status Step(unsigned char op) {
    std::uint64_t v = 0;
    std::string_view raw;
    switch (op) {
      case 0x80:  // PROTO
        return Uint(1, &v) ? Status{} : Bad("short proto");
      case 0x95:  // FRAME
        return Uint(8, &v) ? Status{} : Bad("short frame");
      case ']':
      case ')':
        return Push(Node{.kind = Kind::kList});
      case '}':
        return Push(Node{.kind = Kind::kDict});
      case '(':
        return Push(Node{.kind = Kind::kMark});
      case 'a': {
        auto item = Pop();
        if (!item) return Fail(item.error());
        return Extend({*item});
      }
      case 'e':
      case 'u': {
        auto items = PopMark();
        if (!items) return Fail(items.error());
        return Extend(*items);
      }
      case 's': {
        auto value = Pop();
        if (!value) return Fail(value.error());
        auto key = Pop();
        if (!key) return Fail(key.error());
        return Extend({*key, *value});
      }
      case 't': {
        auto items = PopMark();
        if (!items) return Fail(items.error());
        Node t{.kind = Kind::kList};
        t.items = std::move(*items);
        return Push(std::move(t));
      }
      case 0x85:
        return Tuple(1);
      case 0x86:
        return Tuple(2);
      case 0x87:
        return Tuple(3);
      case 'K':
        if (!Uint(1, &v)) return Bad("short int");
        return Push(Node{.kind = Kind::kInt, .i = static_cast<std::int64_t>(v)});
      case 'M':
        if (!Uint(2, &v)) return Bad("short int");
        return Push(Node{.kind = Kind::kInt, .i = static_cast<std::int64_t>(v)});
      case 'J':
        if (!Uint(4, &v)) return Bad("short int");
        return Push(Node{.kind = Kind::kInt,
                         .i = static_cast<std::int32_t>(static_cast<std::uint32_t>(v))});
      case 0x8a: {  // LONG1
        std::uint64_t n = 0;
        if (!Uint(1, &n) || n > 8 || !Take(n, &raw)) return Bad("long too long");
        std::uint64_t u = 0;
        for (std::size_t k = 0; k < n; ++k) {
          u |= static_cast<std::uint64_t>(static_cast<unsigned char>(raw[k])) << (8 * k);
        }
        if (n > 0 && n < 8 && (static_cast<unsigned char>(raw[n - 1]) & 0x80)) {
          u |= ~std::uint64_t{0} << (8 * n);  // sign extension
        }
        return Push(Node{.kind = Kind::kInt, .i = static_cast<std::int64_t>(u)});
      }
      case 'G': {
        if (!Take(8, &raw)) return Bad("short float");
        std::uint64_t bits = 0;
        for (char c : raw) bits = (bits << 8) | static_cast<unsigned char>(c);
        double d = 0;
        std::memcpy(&d, &bits, sizeof d);
        return Push(Node{.kind = Kind::kFloat, .d = d});
      }
      case 'X':
        return PushText(4);
      case 0x8c:
        return PushText(1);
      case 0x8d:
        return PushText(8);
      case 'N':
        return Push(Node{.kind = Kind::kNone});
      case 0x88:
      case 0x89:
        return Push(Node{.kind = Kind::kBool, .b = op == 0x88});
      case 0x94:  // MEMOIZE
        if (stack_.empty()) return Bad("memoize nothing");
        if (auto s = Charge(sizeof(std::size_t) * 4); !s) return s;
        memo_[memo_.size()] = stack_.back();
        return {};
      case 'q':
      case 'r':
        if (!Uint(op == 'q' ? 1 : 4, &v) || stack_.empty()) return Bad("bad put");
        if (auto s = Charge(sizeof(std::size_t) * 4); !s) return s;
        memo_[v] = stack_.back();
        return {};
      case 'h':
      case 'j': {
        if (!Uint(op == 'h' ? 1 : 4, &v)) return Bad("bad get");
        auto it = memo_.find(v);
        if (it == memo_.end()) return Bad("get of an unknown memo");
        return Place(it->second);
      }
      case 0x93: {  // STACK_GLOBAL
        auto name = Pop();
        if (!name) return Fail(name.error());
        auto module = Pop();
        if (!module) return Fail(module.error());
        if (nodes_[*module].kind != Kind::kText || nodes_[*module].s != "builtins" ||
            nodes_[*name].kind != Kind::kText || nodes_[*name].s != "str") {
          return Bad("a global other than str");
        }
        return Push(Node{.kind = Kind::kGlobalStr});
      }
      case 'R': {  // REDUCE: only str(text)
        auto args = Pop();
        if (!args) return Fail(args.error());
        auto callable = Pop();
        if (!callable) return Fail(callable.error());
        const Node& a = nodes_[*args];
        if (nodes_[*callable].kind != Kind::kGlobalStr || a.kind != Kind::kList ||
            a.items.size() != 1 || nodes_[a.items[0]].kind != Kind::kText) {
          return Bad("a call other than str(text)");
        }
        return Place(a.items[0]);
      }
      default:
        return Bad(fmt::format("opcode 0x{:02x}", op));
    }
  }

  // The most bytes v's compact text can take: a text byte at most six (an
  // escape or a replacement), a number or a name at most 32.
  static std::size_t DumpBound(const json& v) {
    if (v.is_string()) return 2 + 6 * v.get_ref<const std::string&>().size();
    if (v.is_array()) {
      std::size_t n = 2;
      for (const auto& e : v) n += DumpBound(e) + 1;
      return n;
    }
    if (v.is_object()) {
      std::size_t n = 2;
      for (const auto& [k, e] : v.items()) n += 2 + 6 * k.size() + 2 + DumpBound(e);
      return n;
    }
    return 32;
  }

  // Each value is paid for before it is built, so a value that the memo
  // lets the pickle name many times (or name inside itself) stops at the
  // budget rather than at the end of memory.
  Result<json> ToJson(std::size_t n, int depth) {
    if (depth > 64) return Bad("nested too deep");
    if (auto s = Tick(); !s) return Fail(s.error());
    const Node& node = nodes_[n];
    // A list or dict also holds its items' storage, allocated on its own.
    const bool holds = node.kind == Kind::kList || node.kind == Kind::kDict;
    const std::size_t cost =
        sizeof(json) + node.s.size() + (holds ? sizeof(std::vector<json>) + 2 * sizeof(void*) : 0);
    if (auto s = Charge(cost); !s) return Fail(s.error());
    switch (node.kind) {
      case Kind::kNone:
        return json(nullptr);
      case Kind::kBool:
        return json(node.b);
      case Kind::kInt:
        return json(node.i);
      case Kind::kFloat:
        return json(node.d);
      case Kind::kText:
        return json(std::string(node.s));
      case Kind::kList: {
        json a = json::array();
        for (std::size_t i : node.items) {
          auto v = ToJson(i, depth + 1);
          if (!v) return v;
          a.push_back(std::move(*v));
        }
        return a;
      }
      case Kind::kDict: {
        json o = json::object();
        for (std::size_t k = 0; k + 1 < node.items.size(); k += 2) {
          auto key = ToJson(node.items[k], depth + 1);
          if (!key) return key;
          auto value = ToJson(node.items[k + 1], depth + 1);
          if (!value) return value;
          if (key->is_string()) {
            o[key->get<std::string>()] = std::move(*value);
            continue;
          }
          // A key that is no text is written out as text: a copy of its
          // own, whose escapes grow with each level a key nests in a key.
          // It is paid for at the most it can take before it is built.
          if (auto s = Charge(DumpBound(*key)); !s) return Fail(s.error());
          o[key->dump(-1, ' ', false, json::error_handler_t::replace)] = std::move(*value);
        }
        return o;
      }
      default:
        return Bad("a value of no known kind");
    }
  }

  std::string_view b_;
  std::size_t pos_ = 0;
  std::size_t budget_;
  const std::size_t limit_;
  const Context* ctx_;
  std::uint64_t ticks_ = 0;
  std::vector<Node> nodes_;
  std::vector<std::size_t> stack_;
  std::map<std::uint64_t, std::size_t> memo_;
};

// str() of an answer's value as Python prints it for the kinds the status
// answers hold.
std::string Plain(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_null()) return "None";
  if (v.is_array()) {
    std::string out = "[";
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out += ", ";
      out += v[i].is_string() ? "'" + v[i].get<std::string>() + "'" : Plain(v[i]);
    }
    return out + "]";
  }
  // Texts from the server need not be UTF-8: written, never thrown over.
  return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A list value is written as its items joined by spaces, anything else as
// str() of it.
std::string Value(const json& v) {
  if (!v.is_array()) return Plain(v);
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ' ';
    out += Plain(v[i]);
  }
  return out;
}

bool IsPair(const json& v) { return v.is_array() && v.size() == 2 && v[0].is_string(); }

// How the end of ctx reads for one step on the socket: its deadline as the
// server not answering in time, a cancellation as the cancellation.
Error Ended(const Context& ctx, std::string_view step, const std::string& socket) {
  Error err = ctx.Err().value_or(Context::CanceledError());
  if (!err.Is(ErrorCode::kTimeout)) return Wrap(err, "fail2ban socket {}: {}", socket, step);
  return Errorf(ErrorCode::kTimeout, "fail2ban socket {}: {}: no answer in time", socket, step);
}

// Waits until fd is ready for events or ctx ends.
Status WaitReady(const Context& ctx, int fd, short events, std::string_view step,
                 const std::string& socket) {
  for (;;) {
    if (ctx.Done()) return Fail(Ended(ctx, step, socket));
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(ctx.Remaining());
    pollfd p{fd, events, 0};
    const int n = ::poll(
        &p, 1,
        static_cast<int>(std::clamp(left, std::chrono::milliseconds(1), kPollSlice).count()));
    if (n < 0 && errno != EINTR) return Fail(SysError("poll", socket, errno));
    if (n > 0) return {};
  }
}

}  // namespace

Fail2banServerFiles ReadFail2banServerFiles(const std::string& conf_dir) {
  Fail2banServerFiles f;
  ReadDefinition(JoinPath({conf_dir, "fail2ban.conf"}), f);
  ReadDefinition(JoinPath({conf_dir, "fail2ban.local"}), f);
  const std::string d = JoinPath({conf_dir, "fail2ban.d"});
  if (auto entries = ReadDirSorted(d)) {
    for (std::string_view suffix : {".conf", ".local"}) {
      for (const DirEntry& e : *entries) {
        if (!e.is_dir && std::string_view(e.name).ends_with(suffix)) {
          ReadDefinition(JoinPath({d, e.name}), f);
        }
      }
    }
  }
  return f;
}

Result<json> DecodePickle(std::string_view bytes, std::size_t max_decoded) {
  return Unpickler(bytes, max_decoded, nullptr).Run();
}

Result<json> DecodePickle(const Context& ctx, std::string_view bytes, std::size_t max_decoded) {
  return Unpickler(bytes, max_decoded, &ctx).Run();
}

std::string EncodePickleWords(const std::vector<std::string>& words) {
  std::string out = "\x80\x02]";
  if (!words.empty()) out += '(';
  for (const std::string& w : words) {
    out += 'X';
    const auto n = static_cast<std::uint32_t>(w.size());
    for (int k = 0; k < 4; ++k) out += static_cast<char>((n >> (8 * k)) & 0xff);
    out += w;
  }
  if (!words.empty()) out += 'e';
  out += '.';
  return out;
}

Result<UniqueFd> ConnectFail2ban(const Context& ctx, const Clock& clock,
                                 const std::string& socket) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket.empty() || socket.size() >= sizeof addr.sun_path) {
    return Fail(Error(fmt::format("fail2ban socket {}: path too long", socket)));
  }
  std::memcpy(addr.sun_path, socket.data(), socket.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return Fail(SysError("socket", socket, errno));
  for (;;) {
    if (ctx.Done()) return Fail(Ended(ctx, "connect", socket));
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EINPROGRESS) {
      // Not what a local socket does today, but it is what the call may say.
      if (auto s = WaitReady(ctx, fd.get(), POLLOUT, "connect", socket); !s) return Fail(s.error());
      int so = 0;
      socklen_t len = sizeof so;
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &so, &len) != 0) {
        return Fail(SysError("connect", socket, errno));
      }
      if (so == 0) return fd;
      return Fail(SysError("connect", socket, so));
    }
    // The server's queue of connections it has not yet accepted is full: a
    // busy server empties it within moments, a stopped one never does.
    if (err != EAGAIN) return Fail(SysError("connect", socket, err));
    if (clock.WaitFor(ctx, kConnectRetry)) return Fail(Ended(ctx, "connect", socket));
  }
}

Status SendFail2ban(const Context& ctx, int fd, std::string_view bytes, const std::string& socket) {
  while (!bytes.empty()) {
    if (ctx.Done()) return Fail(Ended(ctx, "send", socket));
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      return Fail(SysError("send", socket, errno));
    }
    if (auto s = WaitReady(ctx, fd, POLLOUT, "send", socket); !s) return s;
  }
  return {};
}

Result<std::string> ReadFail2banAnswer(const Context& ctx, int fd, const std::string& socket,
                                       std::size_t max_bytes) {
  std::string answer;
  char buf[65536];
  while (answer.size() < kEnd.size() ||
         answer.compare(answer.size() - kEnd.size(), kEnd.size(), kEnd) != 0) {
    if (auto s = WaitReady(ctx, fd, POLLIN, "read", socket); !s) return Fail(s.error());
    // Never more than the cap allows, so an endless answer is cut where
    // the cap says rather than one buffer later.
    const std::size_t room = std::min(sizeof buf, max_bytes + 1 - answer.size());
    const ssize_t n = ::recv(fd, buf, room, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0) return Fail(SysError("recv", socket, errno));
    if (n == 0) return Fail(Error(fmt::format("fail2ban socket {}: closed early", socket)));
    answer.append(buf, static_cast<std::size_t>(n));
    if (answer.size() > max_bytes) {
      return Fail(Errorf(ErrorCode::kTooLarge, "fail2ban socket {}: answer larger than {} bytes",
                         socket, max_bytes));
    }
  }
  answer.resize(answer.size() - kEnd.size());
  return answer;
}

Result<json> AskFail2ban(const Context& ctx, const Clock& clock, const std::string& socket,
                         const std::vector<std::string>& command) {
  // One deadline for the four steps, taken from the caller's context.
  const Context limited = ctx.WithTimeout(kFail2banAskLimit);
  auto ask = [&]() -> Result<json> {
    auto fd = ConnectFail2ban(limited, clock, socket);
    if (!fd) return Fail(fd.error());
    const std::string request = EncodePickleWords(command) + std::string(kEnd);
    if (auto s = SendFail2ban(limited, fd->get(), request, socket); !s) return Fail(s.error());
    auto answer = ReadFail2banAnswer(limited, fd->get(), socket);
    if (!answer) return Fail(answer.error());
    return DecodePickle(limited, *answer);
  };
  auto decoded = ask();
  limited.Cancel();
  if (!decoded) return decoded;
  if (!decoded->is_array() || decoded->size() != 2 || !(*decoded)[0].is_number_integer()) {
    return Fail(Error("fail2ban answer: not a [code, value] pair"));
  }
  if ((*decoded)[0].get<std::int64_t>() != 0) {
    return Fail(Error(fmt::format("fail2ban answer: {}", Plain((*decoded)[1]))));
  }
  return std::move((*decoded)[1]);
}

std::string FormatFail2banStatus(const json& answer) {
  std::string out = "Status";
  if (!answer.is_array()) return out + "\n";
  for (std::size_t n = 0; n < answer.size(); ++n) {
    if (!IsPair(answer[n])) continue;
    const bool last = n + 1 == answer.size();
    out += fmt::format("\n{} {}:\t{}", last ? "`-" : "|-", answer[n][0].get<std::string>(),
                       Value(answer[n][1]));
  }
  return out + "\n";
}

std::string FormatFail2banJailStatus(std::string_view jail, const json& answer) {
  std::string out = fmt::format("Status for the jail: {}", jail);
  if (!answer.is_array()) return out + "\n";
  for (std::size_t n = 0; n < answer.size(); ++n) {
    if (!IsPair(answer[n])) continue;
    const bool last = n + 1 == answer.size();
    out += fmt::format("\n{} {}", last ? "`-" : "|-", answer[n][0].get<std::string>());
    const std::string indent = last ? "   " : "|  ";
    const json& inner = answer[n][1];
    if (!inner.is_array()) continue;
    for (std::size_t m = 0; m < inner.size(); ++m) {
      if (!IsPair(inner[m])) continue;
      out += fmt::format("\n{}{} {}:\t{}", indent, m + 1 == inner.size() ? "`-" : "|-",
                         inner[m][0].get<std::string>(), Value(inner[m][1]));
    }
  }
  return out + "\n";
}

}  // namespace nv::nodeops
