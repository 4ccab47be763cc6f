#include "nginxpolicy/matching_cost.h"

#include <fmt/format.h>

#include <cctype>
#include <optional>
#include <string_view>

#include "nginxpolicy/policy.h"

namespace nv::nginxpolicy {
namespace {

bool IsPatternOperator(const std::string& op) { return op == "regex" || op == "nregex"; }

class CostWalk {
 public:
  explicit CostWalk(const Policy& p) : p_(p) {}

  // One feature's rules in order, up to the first whose matcher matches
  // every request (an absent name, or a matcher with no condition): the
  // engine's walk ends there whatever the request.
  template <typename Rules>
  void Walk(const Rules& rules) {
    for (const auto& r : Items(rules)) {
      if (!r.enable) continue;
      ++cost_.rules;
      auto m = p_.matchers.find(r.matcher);
      if (m == p_.matchers.end() || !Matcher(m->second)) return;
    }
  }

  // A replacement pattern run over the path: a harmless path has at most
  // one match, found by one run and closed by another.
  template <typename Rules>
  void Replacements(const Rules& rules) {
    for (const auto& r : Items(rules)) {
      if (r.enable && r.replace_re && !r.replace_re->empty()) {
        Run(*r.replace_re, 2);
        return;
      }
    }
  }

  MatchingCost Result() const { return cost_; }

 private:
  // Adds the cost of every condition; false when the matcher has none.
  bool Matcher(const nginxpolicy::Matcher& m) {
    bool any = false;
    for (const auto* c : {&m.uri, &m.ip, &m.user_agent, &m.referer, &m.host, &m.method}) {
      if (!*c) continue;
      any = true;
      Test((*c)->operator_, (*c)->value, 1);
    }
    for (const auto* c : {&m.args, &m.header, &m.cookie}) {
      if (!*c) continue;
      any = true;
      const MultiCond& mc = **c;
      if (mc.name_operator == "eq") {
        // The entry is looked up by its name; its value is tested.
        if (mc.operator_ != "nexist") Test(mc.operator_, mc.value, 1);
      } else {
        Test(mc.name_operator, mc.name_value, kOrdinaryEntries);
        if (mc.operator_ != "nexist") Test(mc.operator_, mc.value, kOrdinaryEntries);
      }
    }
    return any;
  }

  void Test(const std::string& op, const std::string& value, int64_t times) {
    if (IsPatternOperator(op)) {
      Run(value, times);
    } else if (op == "contains") {
      cost_.steps +=
          times * (kTestSteps +
                   kOrdinaryValueBytes * static_cast<int64_t>(value.size()) / kSearchBytesPerStep);
    } else {
      cost_.steps += times * kTestSteps;
    }
  }

  void Run(const std::string& pattern, int64_t times) {
    cost_.steps += times * FirstRunSteps(pattern, kOrdinaryValueBytes);
    cost_.pattern_tests += times;
  }

  const Policy& p_;
  MatchingCost cost_;
};

}  // namespace

bool ScansUncounted(const std::string& p) {
  if (p.find("(?>") != std::string::npos || p.find("(*atomic") != std::string::npos) return true;
  for (std::size_t i = 0; i + 1 < p.size(); ++i) {
    char c = p[i];
    if ((c == '*' || c == '+' || c == '?' || c == '}') && p[i + 1] == '+') return true;
  }
  // "{" and at least two digits, an optional comma and digits, "}".
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] != '{') continue;
    std::size_t j = i + 1, digits = 0;
    while (j < p.size() && std::isdigit(static_cast<unsigned char>(p[j]))) ++j, ++digits;
    if (digits < 2) continue;
    if (j < p.size() && p[j] == ',') ++j;
    while (j < p.size() && std::isdigit(static_cast<unsigned char>(p[j]))) ++j;
    if (j < p.size() && p[j] == '}') return true;
  }
  return false;
}

// What the text shows of how the engine runs a pattern, erring towards the
// dearer way: repeats wherever a repeat's sign stands, a back reference
// wherever one may be written, anchored only where no reading is doubtful.
int64_t FirstRunSteps(const std::string& p, int64_t bytes) {
  std::string_view rest = p;
  // Settings that open a pattern are not part of it.
  while (rest.starts_with("(*")) {
    std::size_t close = rest.find(')');
    if (close == std::string_view::npos) break;
    rest.remove_prefix(close + 1);
  }
  bool anchored = (rest.starts_with("^") || rest.starts_with("\\A")) &&
                  rest.find('|') == std::string_view::npos &&
                  rest.find("(?") == std::string_view::npos;
  bool quoted = p.find("\\Q") != std::string::npos;
  bool repeats = rest.find_first_of("*+?{") != std::string_view::npos;
  bool backrefs = false;
  for (std::size_t i = 0; i + 1 < p.size(); ++i) {
    if (p[i] == '\\') {
      char c = p[i + 1];
      if ((c >= '1' && c <= '9') || c == 'g' || c == 'k') backrefs = true;
      ++i;
    }
  }
  if (p.find("(?P=") != std::string::npos) backrefs = true;
  int64_t per_byte = (quoted || (repeats && !anchored)) ? kRunRepeatByteSteps : 2;
  // Quoted text, and a pattern that asks for no JIT, run under the
  // interpreter.
  bool interpreted = quoted || p.find("(*NO_JIT)") != std::string::npos;
  int64_t weight = interpreted ? kInterpreterWeight : 1;
  if (backrefs) weight *= 1 + bytes / kBackrefBytesPerStep;
  // The tries up to the one allowing per_byte steps a byte: a short one,
  // one of two steps a byte where per_byte is more, then that one.
  int64_t tries = 2 * kRunFirstSteps + per_byte * bytes;
  if (per_byte > 2) tries += kRunFirstSteps + 2 * bytes;
  int64_t steps = kRunBaseSteps + bytes / kRunScanBytes + tries * weight;
  if (ScansUncounted(p)) steps += bytes * bytes / kSquareBytesPerStep;
  return steps;
}

MatchingCost OrdinaryRequestCost(const Policy& p) {
  CostWalk w(p);
  // The features in the order the engine runs them.
  if (p.scheme_lock && p.scheme_lock->enable) w.Walk(p.scheme_lock->rules);
  if (p.redirects && p.redirects->enable) {
    w.Walk(p.redirects->rules);
    w.Replacements(p.redirects->rules);
  }
  if (p.uri_rewrites && p.uri_rewrites->enable) {
    w.Walk(p.uri_rewrites->rules);
    w.Replacements(p.uri_rewrites->rules);
  }
  if (p.summary && p.summary->request_enable && p.summary->collect_enable) {
    w.Walk(p.summary->collect_rules);
  }
  if (p.filter && p.filter->enable) w.Walk(p.filter->rules);
  if (p.browser_verify && p.browser_verify->enable) w.Walk(p.browser_verify->rules);
  if (p.rate_limits && p.rate_limits->enable) w.Walk(p.rate_limits->rules);
  if (p.proxy && p.proxy->enable) w.Walk(p.proxy->rules);
  if (p.static_files && p.static_files->enable) w.Walk(p.static_files->rules);
  return w.Result();
}

std::string MatchingCostProblem(const Policy& p) {
  MatchingCost c = OrdinaryRequestCost(p);
  if (c.steps <= kRequestMatchSteps) return "";
  return fmt::format(
      "the policy's {} rules ({} pattern tests) cost {} matching steps for a request of ordinary "
      "size, over the {} a request may take: every request would be refused; merge or drop rules",
      c.rules, c.pattern_tests, c.steps, kRequestMatchSteps);
}

}  // namespace nv::nginxpolicy
