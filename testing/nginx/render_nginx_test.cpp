// Every rendered tree must pass a real `nginx -t`: the table below covers the
// ordinary shapes of a policy and every input that once broke the whole node.
#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "base/files.h"
#include "base/json.h"
#include "nginxpolicy/policy.h"
#include "nginxrender/internal.h"
#include "nginxrender/render.h"
#include "testing/nginx/nginx_harness.h"

namespace nv::testing::nginx {
namespace {

class RenderNginx : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    if (!Harness::Available(&why)) {
      skip_ = why;
      return;
    }
    certs_ = new TempDir();
    (void)MkdirAll(certs_->Sub("le"), 0755);
    for (auto [name, days] : std::initializer_list<std::pair<const char*, int>>{
             {"node-fallback", 365}, {"good", 365}, {"le/failover", 365}}) {
      auto st = MakeSelfSignedPair(certs_->Sub(std::string(name) + ".crt"),
                                   certs_->Sub(std::string(name) + ".key"), days);
      if (!st) skip_ = st.error().message();
    }
  }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
  }

  nginxrender::Options OptionsFor(const Harness& h, bool modsec) {
    nginxrender::Options o;
    o.ActiveGeneratedDir = h.GeneratedDir();
    o.CertsDir = certs_->path();
    o.AcmeWebroot = h.Sub("acme");
    o.SummaryFile = h.Sub("summary.json");
    o.EventsFile = h.Sub("events.log");
    o.ModSecurityAvailable = modsec;
    o.PowFallbackSecret = "test-secret";
    o.Clock = &WallClock();  // nginx judges the certificates by the real time too
    // Names under ".invalid" never resolve; the others resolve to an
    // address off the node, which the tree names in their place.
    o.ResolveHost = [](const Context&,
                       const std::string& host) -> Result<std::vector<std::string>> {
      if (host.ends_with(".invalid")) return Fail(Errorf("lookup {}: no such host", host));
      return std::vector<std::string>{"192.0.2.80"};
    };
    return o;
  }

  // A table row's policy rendered for h; none when it does not parse or
  // render, which fails the row.
  std::optional<nginxrender::Artifacts> RenderRow(const char* doc, const Harness& h, bool modsec) {
    auto policy = nginxpolicy::Parse(doc);
    EXPECT_TRUE(policy) << policy.error().message();
    if (!policy) return std::nullopt;
    auto a = nginxrender::Render(*policy, OptionsFor(h, modsec));
    EXPECT_TRUE(a) << a.error().message();
    if (!a) return std::nullopt;
    return std::move(*a);
  }

  static inline TempDir* certs_ = nullptr;
  static inline std::string skip_;
};

struct TreeCase {
  const char* name;
  const char* policy;
  bool modsec;
  // Each must appear in some warning; no warning at all when empty.
  std::vector<const char*> warnings;
  // Each must appear in the rendered files.
  std::vector<const char*> texts;
};

std::string AllText(const nginxrender::Artifacts& a) {
  std::string s;
  for (const auto& f : a.Files) s += "==> " + f.Path + "\n" + f.Content;
  return s;
}

// What nginx reads: the configuration files and rule files, not the policy
// document that repeats the bundle as it came.
std::string ConfText(const nginxrender::Artifacts& a) {
  std::string s;
  for (const auto& f : a.Files) {
    if (f.Path.starts_with("openresty/") || f.Path.starts_with("modsec/")) {
      s += "==> " + f.Path + "\n" + f.Content;
    }
  }
  return s;
}

const TreeCase kCases[] = {
    {"empty", "", false, {}, {}},
    {"plain_http_proxy",
     R"({"proxy":{"enable":false,"upstreams":{"app":{"method":"ip_hash","nodes":[
          {"scheme":"http","host":"127.0.0.1","port":8080,"weight":2},
          {"scheme":"https","host":"localhost"}]}}},
        "sites":{"enable":true,"items":[{"enable":true,"name":"shop","server_names":[" shop.test ","","w;ww.shop.test"],
          "client_max_body_size":" 10m ","proxy_connect_timeout":3,"proxy_set_headers":{"X-Real-IP":"$remote_addr","Host":"origin"},
          "tessimar_firewall":true,
          "locations":[{"path":"","handler":"proxy","upstream":"app"},
                       {"path":"/static","handler":"static","root":"/srv/www"},
                       {"path":"/auth","handler":"return","return_code":302,"return_target":"https://login.test/?rd=$authelia_target_url"},
                       {"path":"/health","handler":"return"}]}]}})",
     false,
     {},
     {"server_name shop.test www.shop.test;", "include /etc/nginx/includes/waf.conf;"}},
    {"tls_with_redirect_server",
     R"({"sites":{"enable":true,"items":[
          {"enable":true,"name":"a","server_names":["a.test"],"tls":{"enable":true,"certificate":"good"},"https_redirect":true,"listen":[80,443,8443]},
          {"enable":true,"id":"failover","server_names":["f.test"],"tls":{"enable":true},"ssl_failover":true}]}})",
     false,
     {},
     {"listen 8443 ssl;", "/good.crt;", "/le/failover.crt;",
      "return 301 https://$host$request_uri;"}},
    {"redirects",
     R"({"sites":{"enable":true,"items":[{"enable":true,"name":"r","redirects":[
          {"name":"b","enable":true,"source":"/old.html","destination":"/new","status":"301","priority":10},
          {"name":"a","enable":true,"source":"^/blog/(.*)$","destination":"/posts/$1","status":"302"},
          {"name":"c","enable":true,"source":"/x","destination":"https://x.test/","status":"307","priority":5},
          {"name":"d","enable":true,"source":"/y","destination":"/z","status":"308","preserve_query":false},
          {"name":"e","enable":true,"source":"/w","destination":"/v","status":"303"}]}]}})",
     false,
     {},
     {"rewrite ^/old\\.html$ /new permanent;", "return 307 https://x.test/$is_args$args;"}},
    {"maintenance",
     R"({"sites":{"enable":true,"items":[
          {"enable":true,"id":"shop.example-1","maintenance":true,
           "maintenance_page":{"retry_after":120,"bypass_cidrs":["10.0.0.0/8"," 192.0.2.7 ","zz","abc","2001:db8::/32"],"title":"<Down> & out"},
           "locations":[{"path":"/","handler":"proxy","upstream":"missing"}]},
          {"enable":true,"id":"plain_word","maintenance":true}]}})",
     false,
     {"does not exist", "maintenance bypass entry \"abc\""},
     {"add_header Retry-After 120 always;", "if ($remote_addr = 192.0.2.7) {",
      "&lt;Down&gt; &amp; out"}},
    {"modsecurity_on",
     R"({"sites":{"enable":true,"items":[
          {"enable":true,"name":"m","server_names":["m.test"],
           "locations":[{"path":"/api","handler":"return"},{"path":"/","handler":"return"}],
           "modsecurity_custom_rules":[
             {"name":"block attack","enable":true,"rule":"SecRule ARGS \"@rx attack\" \"id:1001,phase:2,deny,status:403\""},
             {"name":"script","enable":true,"rule":"SecRuleScript /tmp/x.lua \"deny\""},
             {"name":"execs","enable":true,"rule":"SecRule ARGS \"@rx y\" \"id:1002,phase:2,exec:/bin/sh\""},
             {"name":"incl","enable":true,"rule":"  Include /etc/passwd"},
             {"name":"log","enable":true,"rule":"SecAuditLog /etc/cron.d/x"}]}]},
        "waf":{"enable":true,"mode":"block",
          "scopes":[{"enable":true,"scope":"domain","target":"m.test","mode":"detect"}],
          "modsecurity_exceptions":[
            {"enable":true,"rule_id":"942100","scope":"global","method":" get ","mode":"","reason":""},
            {"enable":true,"rule_id":"942101","scope":"domain","target":"m.test","method":"POST","mode":"","reason":""},
            {"enable":true,"rule_id":"942102","scope":"uri","uri":"/api","method":"GET","mode":"","reason":""},
            {"enable":true,"rule_id":"942103","scope":"uri","uri":"/","method":"GET","mode":"","reason":""},
            {"enable":true,"rule_id":"942104","scope":"parameter","uri":"/api","parameter":"q","mode":"","reason":""},
            {"enable":true,"rule_id":"942105","scope":"global","mode":"","reason":""}]}})",
     true,
     {"SecRuleScript", "exec action", "Include", "SecAuditLog"},
     {"id:4000000,", "id:4000001,", "id:4000002,", "id:4000003,", "SecRuleEngine DetectionOnly",
      "modsecurity_rules_file "}},
    {"modsecurity_off_mode",
     R"({"sites":{"enable":true,"items":[{"enable":true,"name":"o","locations":[{"path":"/","handler":"return"}]}]},
        "waf":{"enable":true,"mode":"weird"}})",
     true,
     {},
     {"modsecurity off;"}},
    {"streams",
     R"({"proxy":{"upstreams":{"dns":{"nodes":[{"host":"127.0.0.1","port":5353}]},
                              "off":{"nodes":[{"host":"127.0.0.1","enable":false}]}}},
        "streams":{"enable":true,"items":[
          {"enable":true,"name":"dns udp","listen":5300,"protocol":"UDP","upstream":"dns"},
          {"enable":true,"name":"dns/udp","listen":5301,"protocol":"tcp","upstream":"dns"},
          {"enable":true,"name":"dup port","listen":5301,"protocol":"tcp","upstream":"dns"},
          {"enable":true,"name":"dead","listen":5302,"upstream":"off"},
          {"enable":true,"name":"hi","listen":65536,"upstream":"dns"}]}})",
     false,
     {"upstream name norvale_stream_dns_udp is taken", "already taken", "no enabled node"},
     {"listen 5300 udp;", "upstream norvale_stream_dns_udp_2 {"}},
    {"blocklist_small",
     R"({"blocklists":{"enable":true,"items":[{"enable":true,"cidr":" 203.0.113.0/24 "},{"enable":true,"cidr":"2001:db8::1"},
          {"enable":true,"cidr":"hello"},{"enable":false,"cidr":"198.51.100.1"}]},
        "sites":{"enable":true,"items":[{"enable":true,"name":"b"}]}})",
     false,
     {"blocklist entry \"hello\""},
     {"deny 203.0.113.0/24;", "deny 2001:db8::1;"}},
    {"upstream_faults",
     R"({"proxy":{"upstreams":{
          "all off":{"nodes":[{"host":"127.0.0.1"}]},
          "dead":{"nodes":[{"host":"127.0.0.1","enable":false}]},
          "empty":{"nodes":[]},
          "v6":{"nodes":[{"host":"::1","port":8080},{"host":"a;b"},{"host":"1:2"},{"host":"127.0.0.1","port":0},{"host":"127.0.0.1","weight":0}]}}},
        "sites":{"enable":true,"items":[{"enable":true,"name":"u","listen":[8080,8080,0,70000],
          "proxy_read_timeout":7.5,"proxy_send_timeout":1000000,"client_max_body_size":"1k2",
          "redirects":[{"name":"sp","enable":true,"source":"/a b","destination":"/c","status":"301"}],
          "locations":[{"path":"/","handler":"proxy","upstream":"v6"},
                       {"path":"/dead","handler":"proxy","upstream":"dead"},
                       {"path":"/sp","handler":"proxy","upstream":"all off"},
                       {"path":"/dead","handler":"return"},
                       {"path":"#x","handler":"return"},
                       {"path":"/code","handler":"return","return_code":1000}]}]}})",
     false,
     {"upstream \"all off\": name is not a single nginx token",
      "upstream \"dead\": no enabled node", "node \"a;b\"", "node \"1:2\"", "port 0", "weight 0",
      "client_max_body_size", "redirect \"sp\"", "location \"/dead\" given twice",
      "location \"#x\"", "port 8080 given twice", "return_code 1000"},
     {"server [::1]:8080;", "proxy_read_timeout 7500ms;", "proxy_send_timeout 1000000s;"}},
    {"tls_pair_missing",
     R"({"sites":{"enable":true,"items":[
          {"enable":true,"name":"nocert","tls":{"enable":true,"certificate":"absent"}},
          {"enable":true,"name":"noname","tls":{"enable":true},"listen":[8443]}]}})",
     false,
     {"no certificate pair"},
     {"/node-fallback.crt;"}},
    {"proof_of_work",
     R"({"anti_ddos":{"enable":true,"secret":"s\"ec"},"sites":{"enable":true,"items":[{"enable":true,"name":"p","ddos_protection":true}]}})",
     false,
     {},
     {"lua_shared_dict pow_rate_limit 15m;"}},
};

TEST_F(RenderNginx, EveryTreePassesNginxCheck) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.AddHostFile("/etc/nginx/includes/waf.conf", "");
    h.AddHostFile("/etc/nginx/includes/errors", "");
    auto a = RenderRow(c.policy, h, c.modsec);
    if (!a) continue;
    std::string all = AllText(*a);
    for (const char* t : c.texts) EXPECT_NE(all.find(t), std::string::npos) << t << "\n" << all;
    std::string warnings;
    for (const auto& w : a->Warnings) warnings += w + "\n";
    if (c.warnings.empty()) {
      EXPECT_TRUE(a->Warnings.empty()) << warnings;
    }
    for (const char* w : c.warnings) {
      EXPECT_NE(warnings.find(w), std::string::npos) << w << "\n" << warnings;
    }
    ASSERT_TRUE(h.WriteTree(a->Files));
    auto r = h.Test();
    EXPECT_TRUE(r.ok) << r.output << "\n" << all;
    for (const auto& f : a->Files) {
      if (f.Path.ends_with(".lua")) {
        auto l = LuajitCompiles(h.GeneratedDir() + "/" + f.Path);
        EXPECT_TRUE(l.ok) << f.Path << ": " << l.output;
      }
    }
  }
}

// One site's bad value, each of a kind that made nginx refuse the whole tree
// (or bind a port nginx cannot have, or route by request data): only that
// item is left out, with a warning naming the site or upstream and the
// field, and the tree passes nginx's check.
struct BadItemCase {
  const char* name;
  const char* policy;
  bool modsec;
  std::vector<const char*> warnings;  // exactly these many, each a piece of one
  std::vector<const char*> kept;      // in the configuration files
  std::vector<const char*> left_out;  // not in the configuration files
};

const BadItemCase kBadItems[] = {
    {"upstream_name_with_a_variable",
     R"({"proxy":{"upstreams":{"a$http_x_target":{"nodes":[{"host":"127.0.0.1","port":8081}]},
                              "aevil":{"nodes":[{"host":"127.0.0.1","port":8082}]}}},
        "sites":{"enable":true,"items":[{"enable":true,"name":"front","listen":[8080],
          "locations":[{"path":"/","handler":"proxy","upstream":"a$http_x_target"},
                       {"path":"/evil","handler":"proxy","upstream":"aevil"}]}]}})",
     false,
     {"upstream \"a$http_x_target\": name holds \"$\", which an nginx name cannot; upstream left "
      "out",
      "site \"front\": location \"/\": upstream \"a$http_x_target\" is refused; the location "
      "answers 502"},
     {"proxy_pass http://norvale_up_aevil;", "upstream norvale_up_aevil {", "return 502;"},
     {"norvale_up_a$"}},
    {"stream_on_a_port_of_the_http_level",
     R"({"proxy":{"upstreams":{"dns":{"nodes":[{"host":"127.0.0.1","port":5353}]}}},
        "sites":{"enable":true,"items":[{"enable":true,"name":"w","listen":[8080]}]},
        "streams":{"enable":true,"items":[
          {"enable":true,"name":"p80","listen":80,"upstream":"dns"},
          {"enable":true,"name":"p443","listen":443,"upstream":"dns"},
          {"enable":true,"name":"status","listen":18101,"upstream":"dns"},
          {"enable":true,"name":"site","listen":8080,"upstream":"dns"},
          {"enable":true,"name":"site udp","listen":8080,"protocol":"udp","upstream":"dns"},
          {"enable":true,"name":"free","listen":5300,"upstream":"dns"}]}})",
     false,
     {"stream \"p80\": listen port 80 is used by the http level; stream left out",
      "stream \"p443\": listen port 443", "stream \"status\": listen port 18101",
      "stream \"site\": listen port 8080"},
     {"listen 8080 udp;", "proxy_pass norvale_stream_free;"},
     {"norvale_stream_p80", "norvale_stream_p443", "norvale_stream_status",
      "norvale_stream_site;"}},
    {"server_names",
     R"({"sites":{"enable":true,"items":[
          {"enable":true,"name":"n","listen":[8080],
           "server_names":["good.test","*bad.test","a.*.test",".","*.w.test",".dot.test","x.*","~^(x",
                           "~^(?<sub>[a-z]+)\\.re\\.test$"],
           "locations":[{"path":"/","handler":"static","root":"/srv/$sub"}]},
          {"enable":true,"name":"other","listen":[8080],"server_names":["other.test"]}]}})",
     false,
     {"site \"n\": server_names: \"*bad.test\":", "server_names: \"a.*.test\": a \"*\" may only",
      "server_names: \".\": a leading \".\"",
      "server_names: \"~^(x\": pattern \"^(x\" does not compile"},
     {"server_name good.test *.w.test .dot.test x.* ~^(?<sub>[a-z]+)\\.re\\.test$;",
      "root /srv/$sub;"},
     {"bad.test", "a.*.test", "~^(x"}},
    {"patterns",
     R"j({"sites":{"enable":true,"items":[{"enable":true,"name":"p","listen":[8080],
          "redirects":[
            {"name":"open","enable":true,"source":"^/(unclosed","destination":"/x","status":"301"},
            {"name":"open308","enable":true,"source":"^/(x","destination":"/x","status":"308"},
            {"name":"extra","enable":true,"source":"^/a)","destination":"/x","status":"302"},
            {"name":"good","enable":true,"source":"^/b/(?<rest>.*)$","destination":"/c/$rest","status":"301"}],
          "locations":[{"path":"~^/(unclosed","handler":"return"},
                       {"path":"~*^/ok(x)?$","handler":"return","return_target":"$1"},
                       {"path":"/","handler":"return"}]}]}})j",
     false,
     {"site \"p\": redirect \"open\": source \"^/(unclosed\": pattern",
      "redirect \"open308\": source \"^/(x\": pattern \"^/(x\" does not compile",
      "redirect \"extra\": source \"^/a)\": pattern \"^/a)\" does not compile",
      "location \"~^/(unclosed\": path \"~^/(unclosed\": pattern"},
     {"rewrite ^/b/(?<rest>.*)$ /c/$rest permanent;", "location ~*^/ok(x)?$ {"},
     {"unclosed", "^/a)", "^/(x"}},
    {"unknown_variables",
     R"({"proxy":{"upstreams":{"app":{"nodes":[{"host":"127.0.0.1","port":8081}]}}},
        "sites":{"enable":true,"items":[{"enable":true,"name":"v","listen":[8080],
          "proxy_set_headers":{"X-Real-IP":"$nv_bogus","X-Forwarded-For":"$proxy_add_x_forwarded_for",
                               "X-Forwarded-Host":"$norvale_app_id"},
          "redirects":[{"name":"bad","enable":true,"source":"/r","destination":"/$nv_bogus","status":"301"},
                       {"name":"end","enable":true,"source":"/e","destination":"/x$","status":"302"},
                       {"name":"good","enable":true,"source":"^/g/(.*)$","destination":"/n/$1?a=$arg_a","status":"301"}],
          "locations":[{"path":"/","handler":"proxy","upstream":"app"},
                       {"path":"/ret","handler":"return","return_code":302,"return_target":"https://x.test/$nv_bogus"},
                       {"path":"/ret0","handler":"return","return_target":"$0"},
                       {"path":"/retok","handler":"return","return_code":302,"return_target":"https://x.test$request_uri"},
                       {"path":"/auth","handler":"return","return_code":302,"return_target":"https://login.test/?rd=$authelia_target_url"},
                       {"path":"/s","handler":"static","root":"/srv/$nv_bogus"},
                       {"path":"/s2","handler":"static","root":"$document_root/x"},
                       {"path":"/sok","handler":"static","root":"/srv/$host"}]}]}})",
     false,
     {"site \"v\": proxy_set_headers \"X-Real-IP\": \"$nv_bogus\": $nv_bogus is a variable neither",
      "redirect \"bad\": destination \"/$nv_bogus\": $nv_bogus",
      "redirect \"end\": destination \"/x$\": it ends in a \"$\"",
      "location \"/ret\": return_target \"https://x.test/$nv_bogus\": $nv_bogus",
      "location \"/ret0\": return_target \"$0\": $0", "location \"/s\": root \"/srv/$nv_bogus\"",
      "location \"/s2\": root \"$document_root/x\": a root cannot be made of the root itself"},
     {"proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;",
      "proxy_set_header X-Forwarded-Host $norvale_app_id;", "proxy_set_header Host $host;",
      "rewrite ^/g/(.*)$ /n/$1?a=$arg_a permanent;", "return 302 https://x.test$request_uri;",
      "set_escape_uri $authelia_target_url", "root /srv/$host;"},
     {"nv_bogus", "X-Real-IP", "$0", "$document_root/x", "/x$"}},
    {"upstream_host_that_does_not_resolve",
     R"({"proxy":{"upstreams":{"dead":{"nodes":[{"host":"origin.invalid","port":8081}]},
                              "mixed":{"nodes":[{"host":"origin.invalid"},{"host":"localhost","port":8081}]}}},
        "sites":{"enable":true,"items":[{"enable":true,"name":"d","listen":[8080],
          "locations":[{"path":"/","handler":"proxy","upstream":"mixed"},
                       {"path":"/dead","handler":"proxy","upstream":"dead"}]}]},
        "streams":{"enable":true,"items":[{"enable":true,"name":"s","listen":5300,"upstream":"mixed"}]}})",
     false,
     {"upstream \"dead\": node \"origin.invalid\": host does not resolve: lookup origin.invalid: "
      "no "
      "such host; node left out",
      "upstream \"mixed\": node \"origin.invalid\": host does not resolve",
      "upstream \"dead\": no enabled node; upstream left out",
      "site \"d\": location \"/dead\": upstream \"dead\" has no usable node"},
     {"server 192.0.2.80:8081;", "proxy_pass http://norvale_up_mixed;",
      "proxy_pass norvale_stream_s;"},
     {"origin.invalid"}},
    {"modsecurity_rule_without_an_id",
     R"({"waf":{"enable":true,"mode":"block"},
        "sites":{"enable":true,"items":[
          {"enable":true,"name":"m","listen":[8080],"locations":[{"path":"/","handler":"return"}],
           "modsecurity_custom_rules":[
             {"name":"no id","enable":true,"rule":"SecRule ARGS \"@rx a\" \"phase:2,deny\""},
             {"name":"zero","enable":true,"rule":"SecRule ARGS \"@rx a\" \"id:0,phase:2,deny\""},
             {"name":"good","enable":true,"rule":"SecRule ARGS \"@rx a\" \"id:1001,phase:2,deny,chain\"\nSecRule ARGS \"@rx b\" \"t:none\""},
             {"name":"again","enable":true,"rule":"SecRule ARGS \"@rx c\" \"id:1001,phase:2,deny\""},
             {"name":"own range","enable":true,"rule":"SecRule ARGS \"@rx d\" \"id:4000000,phase:2,deny\""}]},
          {"enable":true,"name":"m2","listen":[8081],"locations":[{"path":"/","handler":"return"}],
           "modsecurity_custom_rules":[{"name":"same id elsewhere","enable":true,"rule":"SecRule ARGS \"@rx a\" \"id:1001,phase:2,deny\""}]}]}})",
     true,
     {"site \"m\": modsecurity custom rule \"no id\" refused: a SecRule has no \"id\" action",
      "custom rule \"zero\" refused: rule id \"0\" is not a number above 0",
      "custom rule \"again\" refused: rule id 1001 is taken by another rule of the site",
      "custom rule \"own range\" refused: rule id 4000000 is reserved for the node's own rules"},
     {"==> modsec/m.conf\n# GENERATED by internal/nginxrender \u2014 per-site custom ModSecurity "
      "rules\n# good\n",
      "==> modsec/m2.conf\n", "# sameidelsewhere\n"},
     {"# noid", "# zero", "# again", "# ownrange"}},
    // Rules ModSecurity's own parser refuses, each of which alone failed
    // nginx's check of the whole tree.
    {"modsecurity_rules_the_parser_refuses",
     R"({"waf":{"enable":true,"mode":"block","modsecurity_exceptions":[
          {"enable":true,"rule_id":"1001","scope":"global","method":"GET","mode":"","reason":""},
          {"enable":true,"rule_id":"1001","scope":"domain","target":"p.test","parameter":"q","mode":"","reason":""}]},
        "sites":{"enable":true,"items":[
          {"enable":true,"name":"p","server_names":["p.test"],"listen":[8080],"locations":[{"path":"/","handler":"return"}],
           "modsecurity_custom_rules":[
             {"name":"default","enable":true,"rule":"SecDefaultAction \"phase:2,log,pass\""},
             {"name":"good","enable":true,"rule":"SecRule ARGS \"@rx evil\" \"id:1001,phase:2,deny,status:403\""},
             {"name":"proxy","enable":true,"rule":"SecRule ARGS \"@rx a\" \"id:1002,phase:2,proxy:http://x.test/\""},
             {"name":"action","enable":true,"rule":"SecRule ARGS \"@rx a\" \"id:1003,phase:2,nosuch\""},
             {"name":"variable","enable":true,"rule":"SecRule NO_SUCH \"@rx a\" \"id:1004,deny\""},
             {"name":"transformation","enable":true,"rule":"SecRule ARGS \"@rx a\" \"id:1005,t:nosuch,deny\""},
             {"name":"argument","enable":true,"rule":"SecRule REMOTE_ADDR \"@ipMatch nope\" \"id:1006,deny\""},
             {"name":"directive","enable":true,"rule":"SecNoSuchDirective On"},
             {"name":"default again","enable":true,"rule":"SecDefaultAction \"phase:2,log,deny\""},
             {"name":"bytes","enable":true,"rule":"SecRule ARGS \"@validateByteRange 1-300\" \"id:1007,deny\""},
             {"name":"also good","enable":true,"rule":"SecRule ARGS \"@rx worse\" \"id:1008,phase:2,deny,status:403\""}]},
          {"enable":true,"name":"q","server_names":["q.test"],"listen":[8080],"locations":[{"path":"/","handler":"return"}],
           "modsecurity_custom_rules":[{"name":"same id","enable":true,"rule":"SecRule ARGS \"@rx evil\" \"id:1001,phase:2,deny\""}]}]}})",
     true,
     {"site \"p\": modsecurity custom rule \"proxy\" refused: ModSecurity refuses it: ",
      "\"action\" refused: ModSecurity refuses it: ", "\"variable\" refused: ModSecurity",
      "\"transformation\" refused: ModSecurity", "\"argument\" refused: ModSecurity",
      "\"directive\" refused: ModSecurity", "\"default again\" refused: ModSecurity",
      "\"bytes\" refused: the validateByteRange operator takes bytes"},
     {"# good\n", "# alsogood\n", "==> modsec/q.conf\n"},
     {"proxy:", "nosuch", "NO_SUCH", "@ipMatch nope", "SecNoSuchDirective", "phase:2,log,deny",
      "1-300"}},
    // ModSecurity would fetch the list by name at every load (and fail the
    // whole tree when it cannot), and look the zone up in the worker for
    // each request, holding every site's requests behind it.
    {"modsecurity_operators_that_reach_out",
     R"({"waf":{"enable":true,"mode":"block"},
        "sites":{"enable":true,"items":[
          {"enable":true,"name":"o","listen":[8080],"locations":[{"path":"/","handler":"return"}],
           "modsecurity_custom_rules":[
             {"name":"fetch","enable":true,"rule":"SecRule ARGS \"@pmf https://list.example.test/x\" \"id:1,phase:2,deny\""},
             {"name":"zone","enable":true,"rule":"SecRule REMOTE_ADDR \"@rbl rbl.example.test\" \"id:2,phase:1,deny\""},
             {"name":"inside","enable":true,"rule":"SecRule REQUEST_HEADERS:From \"!@rx ^[a-z]+@rbl\\.test$\" \"id:3,phase:1,deny\""}]}]}})",
     true,
     {"site \"o\": modsecurity custom rule \"fetch\" refused: the pmf operator reaches beyond",
      "custom rule \"zone\" refused: the rbl operator reaches beyond"},
     {"# inside\n"},
     {"list.example.test", "rbl.example.test"}},
    {"reserved_location_names",
     R"({"sites":{"enable":true,"items":[{"enable":true,"name":"r","listen":[8080],
          "locations":[{"path":"@norvale_proxy","handler":"return","return_target":"mine"},
                       {"path":"@norvale_static","handler":"return"},
                       {"path":"@mine","handler":"return"},{"path":"/","handler":"return"}]}]}})",
     false,
     {"site \"r\": location \"@norvale_proxy\": path \"@norvale_proxy\" is a name the "
      "configuration itself defines; location left out",
      "location \"@norvale_static\": path \"@norvale_static\" is a name"},
     {"    location @mine {"},
     {"    location @norvale_proxy", "    location @norvale_static"}},
    {"sites_whose_names_slug_alike",
     R"({"sites":{"enable":true,"items":[
          {"enable":true,"name":"shop-ä","listen":[8080],"maintenance":true,
           "modsecurity_custom_rules":[{"name":"r","enable":true,"rule":"SecRule ARGS \"@rx a\" \"id:1,phase:2,deny\""}]},
          {"enable":true,"name":"shop-ö","listen":[8081],"maintenance":true,
           "modsecurity_custom_rules":[{"name":"r","enable":true,"rule":"SecRule ARGS \"@rx a\" \"id:1,phase:2,deny\""}]},
          {"enable":true,"name":"other","listen":[8082]}]}})",
     true,
     {"site \"shop-ö\": its slug \"shop-_\" is already the slug of site \"shop-ä\"; site left out"},
     {"listen 8080;", "listen 8082;", "geo $nv_maint_bypass_shop-_ {"},
     {"listen 8081;"}},
};

TEST_F(RenderNginx, OneBadItemIsLeftOutAndTheTreePasses) {
  for (const auto& c : kBadItems) {
    SCOPED_TRACE(c.name);
    Harness h;
    auto a = RenderRow(c.policy, h, c.modsec);
    if (!a) continue;
    std::string conf = ConfText(*a);
    std::string warnings;
    for (const auto& w : a->Warnings) warnings += w + "\n";
    EXPECT_EQ(a->Warnings.size(), c.warnings.size()) << warnings;
    for (const char* w : c.warnings) {
      EXPECT_NE(warnings.find(w), std::string::npos) << w << "\n" << warnings;
    }
    for (const char* t : c.kept) EXPECT_NE(conf.find(t), std::string::npos) << t << "\n" << conf;
    for (const char* t : c.left_out) {
      EXPECT_EQ(conf.find(t), std::string::npos) << t << "\n" << conf;
    }
    ASSERT_TRUE(h.WriteTree(a->Files));
    auto r = h.Test();
    EXPECT_TRUE(r.ok) << r.output << "\n" << conf;
  }
}

// Every variable the renderer lets a value name is one that this nginx, with
// the modules the tree loads, knows: a value naming all of them passes.
TEST_F(RenderNginx, EveryVariableTheRendererAcceptsIsNginxs) {
  const char* doc = R"({"sites":{"enable":true,"items":[{"enable":true,"id":"m","maintenance":true,
      "listen":[8080],"locations":[{"path":"/","handler":"return","return_target":"TARGET"}]}]}})";
  auto policy = nginxpolicy::Parse(doc);
  ASSERT_TRUE(policy);
  Harness h;
  nginxrender::Options o = OptionsFor(h, false);
  nginxrender::RenderState st(*policy, o);
  nginxrender::renderHTTPConf(st);
  nginxrender::renderServerConf(st);
  std::string target;
  for (std::string_view v : nginxrender::NginxFixedVariables()) target += fmt::format("${}", v);
  for (std::string_view p : nginxrender::NginxVariablePrefixes()) target += fmt::format("${}x", p);
  for (const auto& v : st.tree_variables) target += "$" + v;
  ASSERT_GT(st.tree_variables.size(), 9u);
  std::string with_target = doc;
  with_target.replace(with_target.find("TARGET"), 6, target);
  policy = nginxpolicy::Parse(with_target);
  ASSERT_TRUE(policy);
  auto a = nginxrender::Render(*policy, o);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_TRUE(a->Warnings.empty()) << a->Warnings.front();
  EXPECT_NE(ConfText(*a).find("$ssl_session_reused$"), std::string::npos);
  ASSERT_TRUE(h.WriteTree(a->Files));
  auto r = h.Test();
  EXPECT_TRUE(r.ok) << r.output;
}

TEST_F(RenderNginx, ManySitesWithEverythingOn) {
  std::string items;
  for (int i = 0; i < 60; ++i) {
    if (i) items += ",";
    items += fmt::format(
        R"({{"enable":true,"id":"site-{0}.example","server_names":["s{0}.test"],"maintenance":{1},
            "tls":{{"enable":{2},"certificate":"good"}},"https_redirect":{2},
            "locations":[{{"path":"/","handler":"proxy","upstream":"app"}},{{"path":"/s","handler":"static","root":"/srv"}}],
            "modsecurity_custom_rules":[{{"name":"r","enable":true,"rule":"SecRule ARGS \"@rx x{0}\" \"id:{3},phase:2,deny\""}}]}})",
        i, i % 3 == 0 ? "true" : "false", i % 2 == 0 ? "true" : "false", 20000 + i);
  }
  std::string blocklist;
  for (int i = 0; i < 1200; ++i) {
    blocklist += fmt::format(R"({}{{"enable":true,"cidr":"10.{}.{}.0/24"}})", i ? "," : "", i / 256,
                             i % 256);
  }
  std::string doc = R"({"blocklists":{"enable":true,"items":[)" + blocklist + R"(]},
      "proxy":{"upstreams":{"app":{"nodes":[{"host":"127.0.0.1","port":9000}]}}},
      "waf":{"enable":true,"mode":"block","modsecurity_exceptions":[
        {"enable":true,"rule_id":"1","scope":"uri","uri":"/","method":"GET","mode":"","reason":""}]},
      "sites":{"enable":true,"items":[)" +
                    items + "]}}";
  auto policy = nginxpolicy::Parse(doc);
  ASSERT_TRUE(policy) << policy.error().message();
  Harness h;
  auto a = nginxrender::Render(*policy, OptionsFor(h, true));
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_TRUE(a->Warnings.empty());
  EXPECT_NE(AllText(*a).find("# manual blocklist: 1200 entries"), std::string::npos);
  ASSERT_TRUE(h.WriteTree(a->Files));
  auto r = h.Test();
  EXPECT_TRUE(r.ok) << r.output;
}

// The harness must see a broken tree as broken, or every test above proves
// nothing.
TEST_F(RenderNginx, HarnessReportsABrokenTree) {
  Harness h;
  auto a = nginxrender::Render(nullptr, OptionsFor(h, false));
  ASSERT_TRUE(a);
  for (auto& f : a->Files) {
    if (f.Path == "openresty/norvale_sites.conf")
      f.Content += "server { listen 80; bogus_directive; }\n";
  }
  ASSERT_TRUE(h.WriteTree(a->Files));
  auto r = h.Test();
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.output.find("bogus_directive"), std::string::npos) << r.output;
}

// What the mended faults used to produce, run through nginx, so the reason
// for each mend stays demonstrated.
TEST_F(RenderNginx, TheUnmendedFormsFail) {
  const char* bodies[] = {
      "upstream norvale_up_x {\n}\n",
      "server {\n    listen 8081;\n    location / {\n        proxy_pass "
      "http://norvale_up_missing;\n    }\n}\n",
      "upstream norvale_up_v6 {\n    server ::1:8080;\n}\n",
      "server {\n    listen 8082;\n    location / {\n        proxy_read_timeout 7.5s;\n    }\n}\n",
      "server {\n    listen 8083 ssl;\n}\n",
      "server {\n    listen 8087;\n    listen 8087;\n}\n",
      "server {\n    listen 8088;\n    location /a {\n    }\n    location /a {\n    }\n}\n",
      "server {\n    listen 8089;\n    location /a {\n    }\n    location ^~ /a {\n    }\n}\n",
      "server {\n    listen 8090;\n    deny e;\n}\n",
      "server {\n    listen 8092;\n    return 1000;\n}\n",
      "server {\n    listen 8091;\n    location / {\n        client_max_body_size 1k2;\n    }\n}\n",
      // Server names nginx refuses; the wildcard only once two servers share
      // the port.
      "server {\n    listen 8093;\n    server_name *bad.test;\n}\n",
      "server {\n    listen 8094;\n    server_name .;\n}\n",
      "server {\n    listen 8095;\n    server_name a.*.test;\n}\n"
      "server {\n    listen 8095;\n    server_name b.test;\n}\n",
      "server {\n    listen 8096;\n    server_name ~^(x;\n}\n",
      // Patterns PCRE2 refuses, in a location, a rewrite and a return's if.
      "server {\n    listen 8097;\n    location ~^/(unclosed {\n    }\n}\n",
      "server {\n    listen 8098;\n    rewrite ^/a) /x redirect;\n}\n",
      "server {\n    listen 8099;\n    if ($uri ~ ^/(x) {\n        return 308 /x;\n    }\n}\n",
      // Variables nginx does not know, and a root made of the root.
      "server {\n    listen 8100;\n    location /r {\n        return 302 /$nv_bogus;\n    }\n}\n",
      "server {\n    listen 8101;\n    location /r {\n        root /srv/$nv_bogus;\n    }\n}\n",
      "server {\n    listen 8102;\n    location /r {\n        proxy_set_header X-Real-IP "
      "$nv_bogus;\n        proxy_pass http://127.0.0.1:1;\n    }\n}\n",
      "server {\n    listen 8103;\n    rewrite ^/r /x$ permanent;\n}\n",
      "server {\n    listen 8104;\n    location /r {\n        root $document_root/x;\n    }\n}\n",
      // An upstream host that does not resolve.
      "upstream norvale_up_dead {\n    server origin.invalid:8081;\n}\n",
      // ModSecurity rules without an id, or with one taken.
      "server {\n    listen 8105;\n    modsecurity on;\n"
      "    modsecurity_rules 'SecRule ARGS \"@rx a\" \"phase:2,deny\"';\n}\n",
      "server {\n    listen 8106;\n    modsecurity on;\n"
      "    modsecurity_rules 'SecRule ARGS \"@rx a\" \"id:7,phase:2,deny\"\n"
      "SecRule ARGS \"@rx b\" \"id:7,phase:2,deny\"';\n}\n",
      // One rule id in two scopes of the same configuration.
      "modsecurity on;\nmodsecurity_rules 'SecRule REQUEST_METHOD \"@streq GET\" "
      "\"id:4000000,phase:1,pass,nolog\"';\nserver {\n    listen 8085;\n    location / {\n"
      "        modsecurity_rules 'SecRule REQUEST_METHOD \"@streq GET\" "
      "\"id:4000000,phase:1,pass,nolog\"';\n    }\n}\n",
      // A target exclusion whose text does not end in a newline.
      "server {\n    listen 8086;\n    modsecurity on;\n    location /a {\n"
      "        modsecurity_rules 'SecRuleUpdateTargetById 1 \"!ARGS:q\"';\n    }\n"
      "    location / {\n        modsecurity_rules 'SecRule ARGS \"@rx x\" "
      "\"id:5,phase:2,pass\"';\n"
      "    }\n}\n",
  };
  for (const char* body : bodies) {
    Harness h;
    auto a = nginxrender::Render(nullptr, OptionsFor(h, false));
    ASSERT_TRUE(a);
    for (auto& f : a->Files) {
      if (f.Path == "openresty/norvale_sites.conf") f.Content += body;
    }
    ASSERT_TRUE(h.WriteTree(a->Files));
    EXPECT_FALSE(h.Test().ok) << body;
  }
}

}  // namespace
}  // namespace nv::testing::nginx

namespace nv::testing::nginx {
namespace {

// A real master: an upstream key that names a request header routes
// nothing (the location answers 502 instead of reaching another site's
// origin), and streams on the ports of the http level are left out so that
// nginx starts at all.
TEST_F(RenderNginx, RequestDataCannotPickTheUpstream) {
  auto policy = nginxpolicy::Parse(R"({
    "proxy":{"upstreams":{
      "a$http_x_target":{"nodes":[{"host":"127.0.0.1","port":8081}]},
      "aevil":{"nodes":[{"host":"127.0.0.1","port":8082}]},
      "a":{"nodes":[{"host":"127.0.0.1","port":8081}]}}},
    "sites":{"enable":true,"items":[
      {"enable":true,"id":"front","listen":[8080],
       "locations":[{"path":"/","handler":"proxy","upstream":"a$http_x_target"},
                    {"path":"/plain","handler":"proxy","upstream":"a"}]},
      {"enable":true,"id":"own","listen":[8081],"locations":[{"path":"/","handler":"return","return_target":"own-origin"}]},
      {"enable":true,"id":"evil","listen":[8082],"locations":[{"path":"/","handler":"return","return_target":"evil-origin"}]}]},
    "streams":{"enable":true,"items":[
      {"enable":true,"name":"on the site port","listen":8080,"upstream":"a"},
      {"enable":true,"name":"on the status port","listen":18101,"upstream":"a"},
      {"enable":true,"name":"free","listen":8090,"upstream":"a"}]}})");
  ASSERT_TRUE(policy) << policy.error().message();
  Harness h;
  auto a = nginxrender::Render(*policy, OptionsFor(h, false));
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->Warnings.size(), 4u);
  // No proxy_pass names a variable but the engine's own scheme.
  std::string conf = ConfText(*a);
  for (std::size_t pos = conf.find("proxy_pass"); pos != std::string::npos;
       pos = conf.find("proxy_pass", pos + 1)) {
    std::string line = conf.substr(pos, conf.find('\n', pos) - pos);
    std::size_t dollar = line.find('$');
    EXPECT_TRUE(dollar == std::string::npos ||
                line == "proxy_pass $norvale_proxy_scheme://norvale_dynamic;")
        << line;
  }
  ASSERT_TRUE(h.WriteTree(a->Files));
  auto r = h.Serve(8090, {"curl", "-s", "-i", "--max-time", "5", "-H", "X-Target: evil",
                          "http://127.0.0.1:8080/", "http://127.0.0.1:8080/plain",
                          "http://127.0.0.1:8090/", "http://127.0.0.1:18101/norvale_status"});
  ASSERT_TRUE(r.ok) << r.output;
  const std::string& out = r.output;
  EXPECT_EQ(out.find("evil-origin"), std::string::npos) << out;
  std::vector<std::string> codes;
  for (std::size_t pos = out.find("HTTP/1.1 "); pos != std::string::npos;
       pos = out.find("HTTP/1.1 ", pos + 1)) {
    codes.push_back(out.substr(pos + 9, 3));
  }
  EXPECT_EQ(codes, (std::vector<std::string>{"502", "200", "200", "200"})) << out;
  // Through the site's proxy and through the stream.
  std::size_t own = out.find("own-origin");
  ASSERT_NE(own, std::string::npos) << out;
  EXPECT_NE(out.find("own-origin", own + 1), std::string::npos) << out;
  EXPECT_NE(out.find("Active connections:"), std::string::npos) << out;
}

// A real master: a request that names no site served on its port (shop,
// left out of the tree; an unknown name; no Host at all) gets not a byte
// of the site that shares the port, over plain HTTP or TLS; the sites'
// own names are served as before, and a site that names no host keeps
// every host on its port but those of the sites not served.
TEST_F(RenderNginx, ARequestNamingNoSiteServedReachesNoSitesBackend) {
  auto policy = nginxpolicy::Parse(R"({
    "proxy":{"upstreams":{"theirs":{"nodes":[{"host":"127.0.0.1","port":8081}]},
                          "mine":{"nodes":[{"host":"127.0.0.1","port":8082}]}}},
    "sites":{"enable":true,"items":[
      {"enable":true,"id":"other","server_names":["other.test"],"listen":[8080],
       "locations":[{"path":"/","handler":"proxy","upstream":"theirs"}]},
      {"enable":false,"id":"shop","server_names":["shop.test"],"listen":[8080],
       "locations":[{"path":"/","handler":"proxy","upstream":"mine"}]},
      {"enable":true,"id":"tls","server_names":["tls.test"],"listen":[8443],
       "tls":{"enable":true,"certificate":"good"},
       "locations":[{"path":"/","handler":"proxy","upstream":"theirs"}]},
      {"enable":true,"id":"backend","listen":[8081],
       "locations":[{"path":"/","handler":"return","return_target":"other-backend"}]},
      {"enable":true,"id":"shopbackend","listen":[8082],
       "locations":[{"path":"/","handler":"return","return_target":"shop-backend"}]},
      {"enable":true,"id":"anyname","listen":[8090],
       "locations":[{"path":"/","handler":"return","return_target":"any-name"}]},
      {"enable":false,"id":"gone","server_names":["gone.test"],"listen":[8090],
       "locations":[{"path":"/","handler":"proxy","upstream":"mine"}]}]}})");
  ASSERT_TRUE(policy) << policy.error().message();
  Harness h;
  auto a = nginxrender::Render(*policy, OptionsFor(h, false));
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(h.WriteTree(a->Files));
  // Each request's answer, then a line with its name and curl's exit code.
  const std::string script =
      R"(ask() { name=$1; shift; curl -s -i -k --max-time 5 "$@"; echo "@@$name rc=$?@@"; }
ask shop -H 'Host: shop.test' http://127.0.0.1:8080/
ask unknown -H 'Host: unknown.test' http://127.0.0.1:8080/
ask no-host -0 -H 'Host:' http://127.0.0.1:8080/
ask other -H 'Host: other.test' http://127.0.0.1:8080/
ask tls-unknown-name --resolve unknown.test:8443:127.0.0.1 https://unknown.test:8443/
ask tls-no-name https://127.0.0.1:8443/
ask tls-other-host --resolve tls.test:8443:127.0.0.1 -H 'Host: shop.test' https://tls.test:8443/
ask tls --resolve tls.test:8443:127.0.0.1 https://tls.test:8443/
ask gone -H 'Host: gone.test' http://127.0.0.1:8090/
ask any-name -H 'Host: whatever.test' http://127.0.0.1:8090/
)";
  auto r = h.Serve(8080, {"sh", "-c", script});
  ASSERT_TRUE(r.ok) << r.output;
  std::map<std::string, std::string> answers;  // name -> answer and exit code
  std::size_t from = 0;
  for (std::size_t at; (at = r.output.find("@@", from)) != std::string::npos;) {
    const std::size_t close = r.output.find("@@", at + 2);
    ASSERT_NE(close, std::string::npos) << r.output;
    const std::string tag = r.output.substr(at + 2, close - at - 2);
    const std::size_t blank = tag.find(' ');
    answers[tag.substr(0, blank)] = r.output.substr(from, at - from) + tag.substr(blank + 1);
    from = close + 3;
  }
  struct Want {
    std::string name, answer;  // the answer's first line, or curl's exit code alone
  };
  const std::vector<Want> wants = {
      {"shop", "rc=52"},  // nginx closed the connection without a byte
      {"unknown", "rc=52"},
      {"no-host", "rc=52"},
      {"other", "HTTP/1.1 200 OK"},
      {"tls-unknown-name", "rc=35"},  // the handshake is refused
      {"tls-no-name", "rc=35"},
      {"tls-other-host", "HTTP/1.1 421 Misdirected Request"},
      {"tls", "HTTP/1.1 200 OK"},
      // A site that names no host takes every host on its port but those
      // of the sites not served.
      {"gone", "rc=52"},
      {"any-name", "HTTP/1.1 200 OK"},
  };
  for (const auto& w : wants) {
    const std::string& got = answers[w.name];
    EXPECT_EQ(got.substr(0, got.find('\r')), w.answer) << w.name << ":\n" << r.output;
    const bool reaches = w.name == "other" || w.name == "tls";
    EXPECT_EQ(got.find("other-backend") != std::string::npos, reaches) << w.name << ": " << got;
    EXPECT_EQ(got.find("shop-backend"), std::string::npos) << w.name << ": " << got;
    EXPECT_EQ(got.find("any-name") != std::string::npos, w.name == "any-name")
        << w.name << ": " << got;
  }
}

// A real master serving a rendered tree on loopback: the maintenance gate,
// its bypass, redirects, the status server and the access-log format.
TEST_F(RenderNginx, ServesTheRenderedBehaviour) {
  auto policy = nginxpolicy::Parse(R"({
    "proxy":{"upstreams":{"origin":{"nodes":[{"scheme":"http","host":"127.0.0.1","port":8081}]}}},
    "sites":{"enable":true,"items":[
      {"enable":true,"id":"origin","listen":[8081],"locations":[{"path":"/","handler":"return","return_target":"from-origin"}]},
      {"enable":true,"id":"shut","listen":[8080],"maintenance":true,
       "maintenance_page":{"retry_after":60,"title":"Gone <fishing>"},
       "redirects":[{"name":"a","enable":true,"source":"/old","destination":"/new","status":"301"},
                    {"name":"b","enable":true,"source":"/q","destination":"/r","status":"308"}],
       "locations":[{"path":"/","handler":"proxy","upstream":"origin"},{"path":"/free","handler":"return","return_target":"free"}]},
      {"enable":true,"id":"bypassed","listen":[8082],"maintenance":true,
       "maintenance_page":{"bypass_cidrs":["127.0.0.1"]},
       "locations":[{"path":"/","handler":"proxy","upstream":"origin"}]}]}})");
  ASSERT_TRUE(policy) << policy.error().message();
  Harness h;
  auto a = nginxrender::Render(*policy, OptionsFor(h, false));
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(a->Warnings.empty());
  ASSERT_TRUE(h.WriteTree(a->Files));
  auto r = h.Serve(8082,
                   {"curl", "-s", "-i", "--max-time", "5", "http://127.0.0.1:8080/",
                    "http://127.0.0.1:8080/free", "http://127.0.0.1:8080/old",
                    "http://127.0.0.1:8080/q?x=1", "http://127.0.0.1:8082/",
                    "http://127.0.0.1:18101/norvale_status", "http://127.0.0.1:18101/other"},
                   "/var/log/nginx/webapps/origin/access.log");
  ASSERT_TRUE(r.ok) << r.output;
  const std::string& out = r.output;
  EXPECT_NE(out.find("HTTP/1.1 503"), std::string::npos) << out;
  EXPECT_NE(out.find("Retry-After: 60"), std::string::npos) << out;
  EXPECT_NE(out.find("Gone &lt;fishing&gt;"), std::string::npos) << out;
  EXPECT_NE(out.find("\r\n\r\nfree"), std::string::npos) << out;
  EXPECT_NE(out.find("HTTP/1.1 301"), std::string::npos) << out;
  EXPECT_NE(out.find("/new\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("HTTP/1.1 308"), std::string::npos) << out;
  EXPECT_NE(out.find("/r?x=1\r\n"), std::string::npos) << out;
  // The responses in request order; only the bypassed site reached the origin.
  std::vector<std::string> codes;
  for (std::size_t pos = out.find("HTTP/1.1 "); pos != std::string::npos;
       pos = out.find("HTTP/1.1 ", pos + 1)) {
    codes.push_back(out.substr(pos + 9, 3));
  }
  EXPECT_EQ(codes, (std::vector<std::string>{"503", "200", "301", "308", "200", "200", "404"}))
      << out;
  std::size_t origin = out.find("from-origin");
  EXPECT_NE(origin, std::string::npos) << out;
  EXPECT_EQ(out.find("from-origin", origin + 1), std::string::npos) << out;
  EXPECT_NE(out.find("Active connections:"), std::string::npos) << out;
  EXPECT_NE(out.find("HTTP/1.1 404"), std::string::npos) << out;

  std::size_t log = out.find("==> log\n");
  ASSERT_NE(log, std::string::npos) << out;
  std::string lines = out.substr(log + 8);
  ASSERT_FALSE(lines.empty()) << out;
  std::size_t nl = lines.find('\n');
  auto doc = json::Parse(lines.substr(0, nl));
  ASSERT_TRUE(doc) << lines;
  EXPECT_EQ((*doc)["app_id"], "origin");
  EXPECT_EQ((*doc)["status"], 200);
  EXPECT_TRUE((*doc)["request_time"].is_number());
  EXPECT_EQ(doc->size(), 21u);
}

}  // namespace
}  // namespace nv::testing::nginx
