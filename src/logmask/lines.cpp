// Lines that leave together, masked as a reader reads them: one after the
// other. A program that logs a key one call per line, a pretty-printed
// JSON document with a value on the line after its name, a header folded
// onto the next line: none of them shows in a line alone. The messages of
// the lines one writer wrote (a connection's lines in nginx's error log, a
// process's in the journal) are masked as one text; what each line's
// prefix and nginx's trailing context (", client: ...") hold is masked
// with the line.
#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/text.h"
#include "logmask/internal.h"
#include "logmask/logmask.h"
#include "logmask/passes.h"
#include "logmask/scan.h"

namespace nv::logmask {
namespace {

using internal::Span;

bool DigitsAt(std::string_view s, std::size_t at, std::size_t n) {
  if (at + n > s.size()) return false;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

std::size_t SkipDigits(std::string_view s, std::size_t at) {
  while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
  return at;
}

// Where a line's message lies, and who wrote it.
struct Message {
  std::size_t begin = 0, end = 0;
  // Where the prefix's free text (a host and an ident, a Lua chunk's name)
  // begins; begin when the prefix holds none (time stamps, levels, ids).
  std::size_t free = 0;
  std::string_view writer;  // lines of one writer are read together
  bool prefixed = false;    // the line opens with a log's prefix of its own
};

// nginx's error log: "2026/12/15 10:00:00 [error] 7#7: *3 [lua] chunk:12:
// message, client: ..., request: ...". The writer is the worker and its
// connection.
bool NginxErrorLine(std::string_view line, Message* m) {
  if (!(DigitsAt(line, 0, 4) && line.size() > 21 && line[4] == '/' && DigitsAt(line, 5, 2) &&
        line[7] == '/' && DigitsAt(line, 8, 2) && line[10] == ' ' && DigitsAt(line, 11, 2) &&
        line[13] == ':' && DigitsAt(line, 14, 2) && line[16] == ':' && DigitsAt(line, 17, 2) &&
        line[19] == ' ' && line[20] == '['))
    return false;
  std::size_t level_end = line.find("] ", 21);
  if (level_end == std::string_view::npos || level_end > 32) return false;
  const std::size_t writer = level_end + 2;
  std::size_t p = SkipDigits(line, writer);
  if (p == writer || p >= line.size() || line[p] != '#') return false;
  std::size_t q = SkipDigits(line, p + 1);
  if (q == p + 1 || line.compare(q, 2, ": ") != 0) return false;
  std::size_t writer_end = q;
  p = q + 2;
  if (p < line.size() && line[p] == '*') {
    std::size_t c = SkipDigits(line, p + 1);
    if (c > p + 1 && c < line.size() && line[c] == ' ') {
      writer_end = c;
      p = c + 1;
    }
  }
  // The Lua module names the chunk and the line that logged.
  m->free = std::string_view::npos;
  if (line.compare(p, 6, "[lua] ") == 0) {
    m->free = p + 6;
    constexpr std::size_t kMaxChunk = 256;
    for (std::size_t c = line.find(": ", p + 6); c != std::string_view::npos && c < p + kMaxChunk;
         c = line.find(": ", c + 1)) {
      std::size_t d = c;
      while (d > p + 6 && line[d - 1] >= '0' && line[d - 1] <= '9') --d;
      if (d < c && line[d - 1] == ':') {
        p = c + 2;
        break;
      }
    }
  }
  m->begin = p;
  if (m->free == std::string_view::npos) m->free = p;
  // nginx appends the request's context once, after the message.
  std::size_t context = internal::FindText(line, ", client: ", p);
  m->end = context == std::string_view::npos ? line.size() : context;
  m->writer = line.substr(writer, writer_end - writer);
  return true;
}

// After a syslog time stamp: "host ident[pid]: message". The writer is the
// host and the process.
bool SyslogRest(std::string_view line, std::size_t at, Message* m) {
  std::size_t host_end = line.find(' ', at);
  if (host_end == std::string_view::npos || host_end == at || host_end - at > 255) return false;
  std::size_t colon = line.find(": ", host_end + 1);
  if (colon == std::string_view::npos || colon == host_end + 1 || colon - host_end > 128)
    return false;
  std::string_view ident = line.substr(host_end + 1, colon - host_end - 1);
  if (ident.find_first_of(" \t") != std::string_view::npos) return false;
  m->begin = colon + 2;
  m->end = line.size();
  m->free = at;
  // The writer is the program, whatever process of it wrote: a key logged
  // one line per entry by a process each (logger, systemd-cat, a job) is
  // one writer's text.
  std::size_t writer_end = colon;
  if (ident.ends_with(']')) {
    const std::size_t open = ident.rfind('[');
    if (open != std::string_view::npos && open > 0 && open + 2 < ident.size() &&
        std::all_of(ident.begin() + static_cast<std::ptrdiff_t>(open + 1), ident.end() - 1,
                    [](char c) { return c >= '0' && c <= '9'; }))
      writer_end = host_end + 1 + open;
  }
  m->writer = line.substr(at, writer_end - at);
  return true;
}

// The journal's short forms: "Dec 15 10:00:01 host app[7]: message" and
// "2026-12-15T10:00:01+0000 host app[7]: message".
bool JournalLine(std::string_view line, Message* m) {
  auto alpha = [&](std::size_t i) {
    return i < line.size() &&
           ((line[i] >= 'A' && line[i] <= 'Z') || (line[i] >= 'a' && line[i] <= 'z'));
  };
  if (alpha(0) && alpha(1) && alpha(2) && line.size() > 16 && line[3] == ' ' &&
      (line[4] == ' ' || DigitsAt(line, 4, 1)) && DigitsAt(line, 5, 1) && line[6] == ' ' &&
      DigitsAt(line, 7, 2) && line[9] == ':' && DigitsAt(line, 10, 2) && line[12] == ':' &&
      DigitsAt(line, 13, 2) && line[15] == ' ')
    return SyslogRest(line, 16, m);
  if (DigitsAt(line, 0, 4) && line.size() > 20 && line[4] == '-' && DigitsAt(line, 5, 2) &&
      line[7] == '-' && DigitsAt(line, 8, 2) && line[10] == 'T' && DigitsAt(line, 11, 2) &&
      line[13] == ':') {
    std::size_t stamp_end = line.find(' ', 19);
    if (stamp_end == std::string_view::npos || stamp_end > 40) return false;
    return SyslogRest(line, stamp_end + 1, m);
  }
  return false;
}

Message MessageOf(std::string_view line) {
  Message m;
  if (NginxErrorLine(line, &m) || JournalLine(line, &m)) {
    m.prefixed = true;
    return m;
  }
  m.begin = 0;
  m.end = line.size();
  return m;
}

// A line without a prefix of its own after one of a writer's: the rest of
// that writer's message. nginx writes a message as it was given, its line
// breaks too (a key logged in one call), and its context after the
// message's last line; the journal indents the lines of a message after its
// first.
Message ContinuedMessage(std::string_view line, std::string_view writer) {
  Message m;
  m.end = line.size();
  const std::size_t context = internal::FindText(line, ", client: ", 0);
  if (context != std::string_view::npos) m.end = context;
  m.writer = writer;
  return m;
}

// Whether a JSON record's raw text holds a string value that ends with a
// name's ":" or "=" ("password:"): the value may be in the next record.
bool EndsWithSeparator(std::string_view raw) {
  for (std::size_t q = raw.find('"'); q != std::string_view::npos; q = raw.find('"', q + 1)) {
    if (q + 1 >= raw.size() || (raw[q + 1] != ',' && raw[q + 1] != '}')) continue;
    std::size_t b = q;
    while (b > 0 && (raw[b - 1] == ' ' || raw[b - 1] == '\t')) --b;
    if (b > 0 && (raw[b - 1] == ':' || raw[b - 1] == '=')) return true;
  }
  return false;
}

// A JSON record whose member ends with a name ({"msg":"password:"}) and
// the next record: the same member of both read together as text lines
// are, and what that finds in the next one's member hidden there.
// next_out: the next record as masked so far, masked again.
void ValueInNextRecord(std::string_view raw, std::string_view next_raw, std::string* next_out) {
  auto doc = json::Parse(raw);
  auto next = json::Parse(next_raw);
  auto shown = json::Parse(*next_out);
  if (!doc || !next || !shown || !doc->is_object() || !next->is_object() || !shown->is_object())
    return;
  bool changed = false;
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    if (!it->is_string()) continue;
    auto other = next->find(it.key());
    auto out = shown->find(it.key());
    if (other == next->end() || !other->is_string() || out == shown->end() || !out->is_string())
      continue;
    const std::string& first = it->get_ref<const std::string&>();
    const std::string& second = other->get_ref<const std::string&>();
    const std::string joined = first + "\n" + second;
    std::vector<Span> found;
    internal::CollectSpans(joined, found);
    std::vector<Span> own;
    for (const Span& f : found) {
      const std::size_t b = std::max(f.begin, first.size() + 1), e = f.end;
      if (b < e) own.push_back({b - first.size() - 1, e - first.size() - 1});
    }
    if (own.empty()) continue;
    std::string masked;
    internal::CollectSpans(second, own);
    internal::ApplySpans(second, own, &masked);
    *out = masked;
    changed = true;
  }
  if (!changed) return;
  if (auto encoded = json::Encode(*shown)) *next_out = std::move(*encoded);
}

// The text path of Lines over lines that leave together (an empty one is
// none of its): each writer's messages read as one text, their prefixes and
// nginx's context left out, and each line's prefix and context read with
// the line. json: the lines that are JSON records, read with the others
// only when json_blocks (a key block stands in one). Returns what each
// line holds to hide.
std::vector<std::vector<Span>> SpansOfLines(const std::vector<std::string_view>& text,
                                            const std::vector<char>& json, bool json_blocks) {
  const std::size_t n = text.size();
  std::vector<Message> messages(n);
  std::vector<std::vector<Span>> spans(n);
  // Each writer's lines, in order.
  std::unordered_map<std::string_view, std::vector<std::size_t>> writers;
  std::vector<std::string_view> order;
  // The writer of the last line with a prefix, whose message a line
  // without one goes on with.
  std::string_view writing;
  bool continued = false;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string_view line = text[i];
    if (line.empty()) continue;
    if (json[i]) {
      messages[i] = Message{0, line.size(), 0, {}};
      continued = false;
      continue;
    }
    messages[i] = MessageOf(line);
    if (messages[i].prefixed) {
      writing = messages[i].writer;
      continued = true;
    } else if (continued) {
      messages[i] = ContinuedMessage(line, writing);
    }
    auto [it, added] = writers.try_emplace(messages[i].writer);
    if (added) order.push_back(messages[i].writer);
    it->second.push_back(i);
  }
  if (json_blocks) {
    auto [it, added] = writers.try_emplace(std::string_view{});
    if (added) order.push_back(std::string_view{});
    for (std::size_t i = 0; i < n; ++i) {
      if (json[i]) it->second.push_back(i);
    }
    std::sort(it->second.begin(), it->second.end());
  }
  std::string joined;
  std::vector<std::size_t> starts;
  std::vector<Span> found;
  for (std::string_view writer : order) {
    const std::vector<std::size_t>& members = writers[writer];
    joined.clear();
    starts.clear();
    for (std::size_t i : members) {
      if (!joined.empty()) joined.push_back('\n');
      starts.push_back(joined.size());
      const Message& m = messages[i];
      joined.append(text[i].substr(m.begin, m.end - m.begin));
    }
    found.clear();
    internal::CollectSpans(joined, found);
    // A public block logged one line per message is whole here only.
    internal::KeepPublicBlocks(joined, found);
    // Each span back onto the lines it covers; the line breaks between
    // messages are the masker's own. Spans that overlap are one first: a
    // long span under each of many finds is not laid over its lines again
    // for each.
    internal::MergeOverlapping(found);
    for (const Span& f : found) {
      auto first = std::upper_bound(starts.begin(), starts.end(), f.begin);
      std::size_t k = static_cast<std::size_t>(first - starts.begin()) - 1;
      for (; k < members.size() && starts[k] < f.end; ++k) {
        const Message& m = messages[members[k]];
        std::size_t len = m.end - m.begin;
        std::size_t b = std::max(f.begin, starts[k]) - starts[k];
        std::size_t e = std::min(f.end, starts[k] + len) - starts[k];
        if (b < e) spans[members[k]].push_back({m.begin + b, m.begin + e});
      }
    }
  }
  std::vector<Span> context;
  for (std::size_t i = 0; i < n; ++i) {
    if (text[i].empty() || (json[i] && !json_blocks)) continue;
    const Message& m = messages[i];
    // A line is masked at least as Line masks it: what its prefix holds
    // (a journal ident that is a header's name, "X-Api-Key: S") is read
    // with the message after it. A prefix whose free text holds nothing a
    // pass looks for, a few bytes into the message included, adds nothing
    // to it; time stamps, levels and ids hold nothing.
    // The "+" of an ISO time stamp's zone opens nothing without another
    // trigger; the escapes that spell a name do. The head is short: a
    // plain look at its bytes costs less than the vector scan's setup.
    constexpr std::size_t kLongestNeedle = 16;
    std::string_view head =
        text[i].substr(m.free, std::min(m.end, m.begin + kLongestNeedle) - m.free);
    if (m.free < m.begin && internal::HeadHoldsTrigger(head)) {
      context.clear();
      internal::CollectSpans(text[i].substr(0, m.end), context);
      spans[i].insert(spans[i].end(), context.begin(), context.end());
    }
    // What follows the message (nginx's client, request and upstream) is
    // masked with its line.
    if (m.end < text[i].size()) {
      context.clear();
      internal::CollectSpans(text[i].substr(m.end), context);
      for (const Span& c : context) spans[i].push_back({m.end + c.begin, m.end + c.end});
    }
  }
  return spans;
}

}  // namespace

std::vector<std::string> Lines(const std::vector<std::string_view>& lines) {
  NV_LOGMASK_PASS("Lines");
  std::vector<std::string> out(lines.size());
  // The text path's lines: trimmed when a JSON record, empty when blank.
  std::vector<std::string_view> text(lines.size());
  std::vector<char> on_json(lines.size(), 0);  // text[i] is a JSON object
  bool json_blocks = false;
  // Lines past the bound of one record: read up to it, the rest hidden.
  std::vector<char> cut(lines.size(), 0);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (line.size() > kMaxMaskedBytes) {
      line = line.substr(0, internal::BoundedCut(line));
      cut[i] = 1;
    }
    std::string_view trimmed = TrimSpace(line);
    if (trimmed.empty()) {
      out[i] = std::string(line);
      continue;
    }
    if (trimmed.front() == '{') {
      if (auto masked = internal::MaskedJSONObject(trimmed)) {
        // Masked member by member, and read with the lines around it as
        // well: a key or a value logged over several JSON lines shows in
        // none of them alone.
        out[i] = std::move(*masked);
        on_json[i] = 1;
        // Only a key block's lines need the records around them (its body
        // lines of a key's width are hidden by their shape alone).
        json_blocks |= internal::FindText(trimmed, "-----BEGIN", 0) != std::string_view::npos;
      }
      line = trimmed;  // as Line masks it
    }
    text[i] = line;
  }
  std::vector<std::vector<Span>> spans = SpansOfLines(text, on_json, json_blocks);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (text[i].empty() || (on_json[i] && !json_blocks)) continue;
    if (on_json[i]) {
      if (spans[i].empty()) continue;
      // What the text around it found in the record: hidden in its raw
      // text, which is then masked member by member again (or, no longer
      // an object, shipped as the masked text).
      std::string raw;
      internal::ApplySpans(text[i], spans[i], &raw);
      auto again = internal::MaskedJSONObject(raw);
      out[i] = again ? std::move(*again) : std::move(raw);
    } else if (spans[i].empty()) {
      out[i] = std::string(text[i]);
    } else {
      internal::ApplySpans(text[i], spans[i], &out[i]);
    }
  }
  // A JSON record's value on the record after its name, as a text's value
  // on the line after its name.
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    if (on_json[i] && on_json[i + 1] && EndsWithSeparator(text[i]))
      ValueInNextRecord(text[i], text[i + 1], &out[i + 1]);
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (cut[i]) out[i].append(kRedacted);
  }
  return out;
}

namespace internal {

void LogLineSpans(std::string_view text, std::vector<Span>& spans) {
  // One line is read as one text already; most texts of lines hold no
  // log's line, told at a look at each line's start.
  if (text.find('\n') == std::string_view::npos) return;
  // A log's prefix opens with a date: a digit (nginx's "2026/12/16", an
  // ISO stamp) or a month's name ("Dec 16"). Other lines are passed at one
  // look at their first bytes.
  auto may_open_with_prefix = [](std::string_view line) {
    auto letter = [](char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; };
    return line.size() > 16 &&
           ((line[0] >= '0' && line[0] <= '9') ||
            (letter(line[0]) && letter(line[1]) && letter(line[2]) && line[3] == ' '));
  };
  bool prefixed = false;
  for (std::size_t b = 0; b < text.size() && !prefixed;) {
    const std::size_t e = std::min(text.find('\n', b), text.size());
    const std::string_view line = text.substr(b, e - b);
    prefixed = may_open_with_prefix(line) && MessageOf(line).prefixed;
    b = e + 1;
  }
  if (!prefixed) return;
  std::vector<std::string_view> lines;
  std::vector<std::size_t> at;
  for (std::size_t b = 0; b <= text.size();) {
    const std::size_t e = std::min(text.find('\n', b), text.size());
    const std::string_view line = text.substr(b, e - b);
    lines.push_back(TrimSpace(line).empty() ? std::string_view{} : line);
    at.push_back(b);
    b = e + 1;
  }
  const auto found = SpansOfLines(lines, std::vector<char>(lines.size(), 0), false);
  for (std::size_t k = 0; k < lines.size(); ++k) {
    for (const Span& s : found[k]) spans.push_back({at[k] + s.begin, at[k] + s.end});
  }
}

}  // namespace internal

std::vector<std::string> Lines(const std::vector<std::string>& lines) {
  return Lines(std::vector<std::string_view>(lines.begin(), lines.end()));
}

}  // namespace nv::logmask
