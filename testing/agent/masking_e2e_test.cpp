// Every form a secret takes on a node, planted where it lives, and every
// byte the fake control plane receives searched for it: request targets,
// headers and bodies, acknowledgements, the audit records' raw copies
// decoded. The logs come from a real nginx: its Lua module logging keys a
// line at a time, its ModSecurity module recording form uploads.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/files.h"
#include "base/json.h"
#include "base/time.h"
#include "fakecp/webstats_gateway.h"
#include "testing/agent/agent_fixture.h"
#include "testing/nginx/nginx_harness.h"

namespace nv {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr int kNginxPort = 18391;

// A private key as its owner's program logs it: one line per call.
std::vector<std::string> PemKeyLines(const std::string& tag) {
  std::vector<std::string> lines = {"-----BEGIN PRIVATE KEY-----"};
  for (int i = 0; i < 12; ++i) {
    std::string line = "MIIE" + tag + std::to_string(10 + i);
    line += std::string(64 - line.size(), 'A');
    lines.push_back(line);
  }
  lines.push_back("-----END PRIVATE KEY-----");
  return lines;  // 14 lines
}

std::vector<std::string> OpenSSHKeyLines(const std::string& tag) {
  return {"-----BEGIN OPENSSH PRIVATE KEY-----",
          "b3BlbnNzaC1rZXktdjE" + tag + "1AAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtz",
          "c2gtZWQyNTUxOQ" + tag + "2AAAAIBLN3SSHrestAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
          "AAAEDLN3SSH" + tag + "3AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==",
          "-----END OPENSSH PRIVATE KEY-----"};
}

std::string LuaString(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string PercentEncoded(const std::string& s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// What the real nginx wrote: a site's error and access logs and the
// ModSecurity audit log.
struct NginxLogs {
  std::string error, access, audit;
};

// A server whose Lua handler logs, one ngx.log call a line, the keys and
// documents of `logged`, and whose ModSecurity records the requests the
// client makes (a form upload of a key, a JSON body, an encoded name).
NginxLogs RunRealNginx(const std::vector<std::string>& logged, const std::string& form_body,
                       const std::string& json_body) {
  NginxLogs logs;
  testing::nginx::Harness h;
  const std::string d = h.prefix();
  std::string lua = "local lines = {\n";
  for (const auto& l : logged) lua += "  " + LuaString(l) + ",\n";
  lua += "}\nfor _, l in ipairs(lines) do ngx.log(ngx.ERR, l) end\nngx.say(\"ok\")\n";
  (void)WriteFileInPlace(h.Sub("keys.lua"), lua, 0644);
  (void)MkdirAll(h.Sub("www"), 0755);
  (void)WriteFileInPlace(h.Sub("www/index.html"), "ok\n", 0644);
  (void)WriteFileInPlace(h.Sub("form.txt"), form_body, 0644);
  (void)WriteFileInPlace(h.Sub("body.json"), json_body, 0644);
  (void)WriteFileInPlace(
      h.Sub("rules.conf"),
      "SecRuleEngine On\nSecRequestBodyAccess On\nSecAuditEngine RelevantOnly\n"
      "SecAuditLogRelevantStatus \"^4\"\nSecAuditLogParts ABCFHZ\nSecAuditLogType Serial\n"
      "SecAuditLogFormat Native\nSecAuditLog " +
          h.Sub("audit.log") +
          "\n"
          "SecRule ARGS:attack \"@streq 1\" \"id:1001,phase:2,deny,status:403,log,msg:'attack'\"\n",
      0644);
  // The module's worker writes the audit log.
  (void)WriteFileInPlace(h.Sub("audit.log"), "", 0666);
  ::chmod(h.Sub("audit.log").c_str(), 0666);
  (void)MkdirAll(h.GeneratedDir() + "/openresty", 0755);
  (void)WriteFileInPlace(h.GeneratedDir() + "/openresty/norvale_http.conf",
                         "log_format e2e '$remote_addr \"$request\" $status \"$request_body\"';\n",
                         0644);
  (void)WriteFileInPlace(h.GeneratedDir() + "/openresty/norvale_sites.conf",
                         "server {\n  listen 127.0.0.1:" + std::to_string(kNginxPort) +
                             ";\n  server_name shop.test;\n  error_log " + h.Sub("site-error.log") +
                             " error;\n  access_log " + h.Sub("site-access.log") +
                             " e2e;\n  modsecurity on;\n  modsecurity_rules_file " +
                             h.Sub("rules.conf") + ";\n  location /keys { content_by_lua_file " +
                             h.Sub("keys.lua") + "; }\n  location / { root " + h.Sub("www") +
                             "; try_files $uri /index.html; }\n}\n",
                         0644);
  const std::string url = "http://127.0.0.1:" + std::to_string(kNginxPort);
  auto served = h.Serve(
      kNginxPort,
      {"sh", "-c",
       "curl -s -o /dev/null \"$1/keys\"; "
       "curl -s -o /dev/null -H 'Content-Type: application/x-www-form-urlencoded' "
       "--data-binary @\"$2\" \"$1/upload?attack=1&pass%77ord=E2E-ENC1\"; "
       "curl -s -o /dev/null -H 'Content-Type: application/json' --data-binary @\"$3\" "
       "\"$1/api?attack=1\"; "
       "curl -s -o /dev/null \"$1/report.pdf?X-Amz-Credential=AK%2F1&X-Amz-Signature=E2E-SIG1\"; "
       // A password holding a backslash, which nginx writes as "\\x5C".
       "curl -s -o /dev/null \"$1/login?password=E2E-BSREQ1\\\\E2E-BSREQ2&next=1\"",
       "sh", url, h.Sub("form.txt"), h.Sub("body.json")});
  EXPECT_TRUE(served.ok) << served.output;
  logs.error = ReadFile(h.Sub("site-error.log")).value_or("");
  logs.access = ReadFile(h.Sub("site-access.log")).value_or("");
  logs.audit = ReadFile(h.Sub("audit.log")).value_or("");
  return logs;
}

// One secret in every form this round found leaking, and forms of our own,
// each planted where it lives on a node; the whole of what reaches the
// control plane is searched for each.
TEST_F(AgentIntegration, EverySecretFormStaysOnTheNode) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace over /var/log/nginx";
  std::string why;
  if (!testing::nginx::Harness::Available(&why)) GTEST_SKIP() << why;
  if (!FileExists("/usr/bin/unshare") || !FileExists("/var/log/nginx")) {
    GTEST_SKIP() << "needs unshare and /var/log/nginx";
  }
  // Each planted secret, found in a text by the @NAME@ that stands for it.
  std::vector<std::string> secrets;
  auto planted = [&secrets](std::string text) {
    for (std::size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at)) {
      std::size_t close = text.find('@', at + 1);
      if (close == std::string::npos) break;
      std::string secret = "E2E-" + text.substr(at + 1, close - at - 1);
      secrets.push_back(secret);
      text.replace(at, close + 1 - at, secret);
      at += secret.size();
    }
    return text;
  };
  auto plant = [&secrets](std::string s) {
    secrets.push_back(s);
    return s;
  };

  // ---- A real nginx: keys, documents and headers logged a line at a time,
  // a key uploaded through a form, a JSON body, an encoded name, a
  // presigned link.
  std::vector<std::string> logged = PemKeyLines("E2ENGXPEM");
  for (const auto& l : OpenSSHKeyLines("E2ENGXSSH")) logged.push_back(l);
  for (int i = 10; i < 22; ++i) plant("E2ENGXPEM" + std::to_string(i));
  for (int i = 1; i <= 3; ++i) plant("E2ENGXSSH" + std::to_string(i));
  const std::vector<std::string> documents = {
      "{",
      R"(  "user": "ops",)",
      R"(  "password":)",
      R"(    "@PRETTY1@")",
      "}",
      "Authorization: Basic",
      "  " + plant("RTJFLUZPTEQx") + "==",
      "X-Api-Key:",
      "@XKEY1@",
      "backup: mysqldump -uroot -p@MYSQLP1@ shop",
      "deploy: curl -u ops:@CURLU1@ https://api.example/",
      R"({"kty":"oct","alg":"HS256","k":"@JWK1@"})",
      // {"sub":"E2E-JWT1"} in a token nobody named.
      "issued eyJhbGciOiJIUzI1NiJ9." + plant("eyJzdWIiOiJFMkUtSldUMSJ9") + ".c2lnbmF0dXJl",
      "<pre>{&quot;password&quot;:&quot;@ENTITY1@&quot;}</pre>",
      "<s:Body><Login><s:Password>@XML1@</s:Password></Login></s:Body>",
      // A colon on the line after its name, a name in Russian, a password
      // told in a sentence.
      R"(  "token")",
      R"(    : "@PRETTY2@")",
      "\xD0\xBF\xD0\xB0\xD1\x80\xD0\xBE\xD0\xBB\xD1\x8C=@RUSSIAN1@",
      "reset done, the new password is @PROSE1@.",
      // Credentials in a protocol's commands, past a writer's own prefix.
      "cache: 127.0.0.1:6379> AUTH default @CACHE1@",
      R"(monitor: 1702771200.123456 [0 127.0.0.1:50312] "AUTH" "@CACHE2@")",
      "mail: C: a001 LOGIN bob @IMAP1@",
      "ftp: ---> PASS @FTP1@",
      "ldap: ldapsearch -x -D cn=admin -w @LDAPW1@ -b dc=example",
      // A mail client's verbose transcript, one line a call: the password
      // in base64 on a line of its own after the server's prompt.
      "smtp: > AUTH LOGIN",
      "smtp: < 334 VXNlcm5hbWU6",
      "smtp: > Ym9i",
      "smtp: < 334 UGFzc3dvcmQ6",
      "smtp: > " + plant(base64::Encode("E2E-SMTP1")),
      // The cache's handshake in its wire form, as a client's debug log
      // writes it with its line breaks as escapes.
      // A traceback's call whose user is a variable, a password hashed
      // inside a command substitution, an application role's secret id.
      R"(worker:     imap.login(USER, "@CALL1@"))",
      R"x(provision: usermod -p "$(openssl passwd -6 @SUBST1@)" bob)x",
      "vault: write auth/approle/login role_id=675a50e7 secret_id=@APPROLE1@",
      R"(cache: sent *7\r\n$5\r\nHELLO\r\n$1\r\n3\r\n$4\r\nAUTH\r\n$7\r\ndefault\r\n$9\r\n@RESP1@\r\n$7\r\nSETNAME\r\n$1\r\nx\r\n)",
      // A password holding a backslash before a letter; a JSON string
      // inside a JSON string; a terminal's colour codes around a name.
      R"(db: connect password=@BSHEAD1@\n@BSTAIL1@ user=bob)",
      R"(svc: msg="{\"m\":\"x\\npassword=@JSONJSON1@\"}")",
      "cli: \x1b[1mapi_key\x1b[0m=@ANSI1@",
  };
  for (const auto& l : documents) logged.push_back(planted(l));
  std::string pem;
  for (const auto& l : PemKeyLines("E2EFORMKEY")) pem += l + "\r\n";
  for (int i = 10; i < 22; ++i) plant("E2EFORMKEY" + std::to_string(i));
  const std::string form =
      planted("attack=1&otp=@OTP1@&key=") + PercentEncoded(pem) + "&note=kept-in-the-clear";
  const std::string json_body =
      planted(R"({"password":{"value":"@OBJ1@"},"privateKey":"@CAMEL1@",)"
              R"("jwk":{"kty":"RSA","n":"pub","e":"AQAB","d":"@JWK2@"}})");
  plant("E2E-ENC1");
  plant("E2E-SIG1");
  plant("E2E-BSREQ1");
  plant("E2E-BSREQ2");
  const NginxLogs real = RunRealNginx(logged, form, json_body);
  ASSERT_NE(real.error.find("-----BEGIN PRIVATE KEY-----"), std::string::npos) << real.error;
  ASSERT_NE(real.audit.find("E2EFORMKEY"), std::string::npos) << real.audit;
  ASSERT_NE(real.access.find("pass%77ord=E2E-ENC1"), std::string::npos) << real.access;
  ASSERT_NE(real.access.find("E2E-BSREQ1\\x5CE2E-BSREQ2"), std::string::npos) << real.access;

  // The statistics engine's own lines (the generated access format) in the
  // same log: what it counts is what its channel reports.
  std::string counted;
  const std::string now = FormatRFC3339(WallClock().Now());
  for (const std::string uri : {"/stats-login?token=@WS1@", "/stats-login;jsessionid=@WS2@",
                                "/password/reset/@WS3@", "/oauth/callback?code=@WS4@&state=kept"}) {
    counted += planted(R"({"ts":")" + now +
                       R"(","app_id":"s1","host":"shop.test","method":"GET",)"
                       R"("uri":")" +
                       uri + R"(","status":200,"bytes":10,"request_time":0.01})") +
               "\n";
  }
  const std::string logs = root_.Sub("nginx-logs");
  root_.Write("nginx-logs/webapps/s1/error.log", real.error);
  root_.Write("nginx-logs/webapps/s1/access.log", real.access + counted);
  root_.Write("nginx-logs/error.log", real.error);

  // ---- Configuration: a site's server block (the vhost inspection) and
  // files added by hand to the active tree (the drift report).
  ASSERT_TRUE(cp_->PublishBundle(
      R"({"sites":{"enable":true,"items":[{"enable":true,"id":"s1","name":"shop.test"}]}})"));
  const std::vector<std::string> server = {
      "server {",
      "  server_name shop.test;",
      R"(  if ($http_x_api_key != "@IF1@") { return 403; })",
      "  if ($arg_token != @IF2@) { return 401; }",
      "  set $passcode @PASSCODE1@;",
      R"(  set_by_lua $res 'return "@SBL1@"';)",
      R"(  ssl_certificate_key "data:-----BEGIN PRIVATE KEY-----)",
      "@DATAKEY1@",
      R"(-----END PRIVATE KEY-----";)",
      "  location / {",
      "    access_by_lua_block {",
      R"(      local h = { ["X-Api-Key"] = "@LUATABLE1@" })",
      R"(      ngx.req.set_header("X-Api-Key", "@SETHEADER1@"))",
      R"(      local signingKey = "@CAMEL2@")",
      "    }",
      "    proxy_set_header X-Session-Key @OWN1@;",
      "    proxy_pass http://127.0.0.1:9/?sig=@OWN2@;",
      "  }",
      "  location /login {",
      R"(    return 200 '<form><input type="password" name="p" value="@HTML1@"></form>';)",
      "  }",
      "  vendor_module_secret @OWN3@;",
      "}",
  };
  std::string site;
  for (const auto& l : server) site += planted(l) + "\n";
  root_.Write("nginx/sites-enabled/shop.conf", site);
  root_.Write("var/active/generated/extra/manual.conf",
              planted("map $http_x_api_key $ok {\n  \"@MAP1@\" 1;\n  default 0;\n}\n"
                      "map $host $upstream_auth {\n  default \"@MAP2@\";\n}\n"
                      "# rotated on Monday: @COMMENT1@\n"));
  root_.Write("var/active/generated/extra/keys.json",
              planted(R"({"password":{"value":"@OBJ2@"},"jwk":{"kty":"EC","d":"@JWK3@"},)"
                      R"("clientKey":"@CAMEL3@"})"
                      "\n"));
  root_.Write("var/active/generated/lua-policy/extra.lua",
              planted("local sessionKey = \"@CAMEL4@\"\nreturn sessionKey\n"));
  testing::ScopedEnv conf_root("NV_NGINX_CONFIG_ROOT", root_.Sub("nginx"));
  const std::string nginx = root_.Write(
      "fake-nginx/nginx", "#!/bin/sh\ncase \"$*\" in *-T*|*-V*) exit 1;; esac\nexit 0\n", 0755);

  // ---- The journal: keys and documents a process logged a line at a
  // time, among another process's lines; an environment with a password.
  std::string journal = "#!/bin/sh\ncat <<'EOF'\n";
  auto journal_line = [&](const std::string& who, const std::string& line) {
    journal += "Dec 16 10:00:01 node " + who + ": " + planted(line) + "\n";
  };
  const auto jpem = PemKeyLines("E2EJRNPEM");
  for (std::size_t i = 0; i < jpem.size(); ++i) {
    journal_line("keytool[311]", jpem[i]);
    if (i == 6) journal_line("cron[9]", "job started");
  }
  for (int i = 10; i < 22; ++i) plant("E2EJRNPEM" + std::to_string(i));
  for (const auto& l : OpenSSHKeyLines("E2EJRNSSH")) journal_line("keytool[311]", l);
  for (int i = 1; i <= 3; ++i) plant("E2EJRNSSH" + std::to_string(i));
  // A key logged one line per entry by a process each (logger, systemd-cat):
  // the program's lines are one text whatever process wrote each, its short
  // last line too.
  auto one_per_entry = PemKeyLines("E2EJRNONE");
  one_per_entry[12] = plant("E2EJRNONE21") + "Qw==";
  for (std::size_t i = 0; i < one_per_entry.size(); ++i)
    journal_line("keytool[" + std::to_string(4100 + i) + "]", one_per_entry[i]);
  for (int i = 10; i < 21; ++i) plant("E2EJRNONE" + std::to_string(i));
  journal_line("app[40]", R"(  "password":)");
  journal_line("app[40]", R"(    "@JPRETTY1@")");
  journal_line("app[40]", "Authorization: Bearer");
  journal_line("app[40]", "  @JFOLD1@");
  journal_line("systemd[1]", "db.service: Environment=MYSQL_PWD=@MYSQLPWD1@");
  journal_line("keytool[312]", "keytool -list -storepass @STOREPASS1@ -keystore node.jks");
  // A mail client's debug log of its AUTH LOGIN exchange with a relay.
  journal_line("postfix/smtp[12]", "> relay.example[10.0.0.5]:25: AUTH LOGIN");
  journal_line("postfix/smtp[12]", "< relay.example[10.0.0.5]:25: 334 VXNlcm5hbWU6");
  journal_line("postfix/smtp[12]", "> relay.example[10.0.0.5]:25: Ym9i");
  journal_line("postfix/smtp[12]", "< relay.example[10.0.0.5]:25: 334 UGFzc3dvcmQ6");
  journal_line("postfix/smtp[12]",
               "> relay.example[10.0.0.5]:25: " + plant(base64::Encode("E2E-JSMTP1")));
  journal += "EOF\n";
  root_.Write("var/fake-bin/journalctl", journal, 0755);
  root_.Write("var/fake-bin/nft", "#!/bin/sh\nexit 1\n", 0755);

  // ---- The Lua engine's summary, keyed by $uri (decoded, path parameters
  // kept).
  root_.Write(
      "var/telemetry/summary.json",
      planted(R"({"summary":{"uri":{)"
              R"("/app;jsessionid=@SUM1@":{"count":2,"size":10,"time":0.5,"status":{"200":2}},)"
              R"("/cb?access_token=@SUM2@":{"count":1,"size":5,"time":0.1,"status":{"302":1}})"
              R"(}}})"));

  const std::string audit = root_.Write("audit/modsec_audit.log", "");
  root_.Write("etc/endpoint.yaml", ReadFile(etc_ + "/endpoint.yaml").value_or("") +
                                       "nginx:\n  bin: " + nginx +
                                       "\n  modsecurity_audit_log: " + audit + "\n");
  fakecp::WebstatsGateway gateway(*cp_);
  Daemon& d = StartOverNginxLogs(logs);
  // The collector's first read (it notes where the log ends) is over with
  // the first cycle; then the module's records arrive.
  ASSERT_TRUE(Daemon::WaitFor([&] { return cp_->RequestsTo("/v1/inventory").size() >= 2; }, 60s))
      << d.Log();
  {
    std::ofstream out(audit, std::ios::app | std::ios::binary);
    out << real.audit;
    ASSERT_TRUE(out.good());
  }
  cp_->QueueCommand({"diag-e2e", "diagnostics_run", "{}", std::nullopt});

  auto sent_to = [&](std::string_view path, std::string_view text) {
    for (const auto& r : cp_->RequestsTo(path)) {
      if (r.body.find(text) != std::string::npos) return true;
    }
    return false;
  };
  ASSERT_TRUE(Daemon::WaitFor(
      [&] {
        return !cp_->RequestsTo("/v1/modsecurity/events").empty() && AckFor("diag-e2e") &&
               !cp_->RequestsTo("/v1/summary").empty() &&
               sent_to("/v1/inventory", "server_name shop.test;") &&
               sent_to("/v1/inventory", "extra/keys.json") &&
               sent_to("/v1/inventory", "lua-policy/extra.lua") &&
               sent_to("/v1/logs", "[lua] keys.lua:");
      },
      60s))
      << d.Log();

  std::string received = EveryByteReceived();
  // The statistics channel's panel and its CSV and JSON exports of the
  // site's paths, asked until the engine has counted the planted requests
  // and each answer holds them; every byte the channel sent is searched
  // with the rest.
  int asked = 0;
  auto reported = [&] {
    const std::string round = std::to_string(++asked);
    auto ask = [&](const std::string& id, const std::string& what) {
      gateway.Send(R"({"v":1,"type":"query","id":")" + id + round +
                   R"(","window":"1h","panel":"requests",)" + what + "}\n");
    };
    ask("p", R"("kind":"panel")");
    ask("c", R"("kind":"export","format":"csv")");
    ask("j", R"("kind":"export","format":"json")");
    gateway.WaitFrame("result", 3 * asked - 1, 2s);
    int holding = 0;
    for (const auto& frame : gateway.Frames()) {
      for (const char* id : {"p", "c", "j"}) {
        holding += frame.find(std::string(R"("id":")") + id + round + '"') != std::string::npos &&
                   frame.find("/stats-login") != std::string::npos;
      }
    }
    return holding == 3;
  };
  EXPECT_TRUE(Daemon::WaitFor(reported, 30s)) << "the channel never reported the paths";
  received += gateway.Received();
  const std::string log = d.Log();
  for (const auto& secret : secrets) {
    auto at = received.find(secret);
    EXPECT_EQ(at, std::string::npos)
        << secret << " sent: " << received.substr(at < 300 ? 0 : at - 300, 600);
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " logged";
  }

  // What was masked still went out, in its place.
  std::size_t key_lines = 0;
  for (const auto& r : cp_->RequestsTo("/v1/logs")) {
    auto body = json::Parse(r.body);
    if (!body || (*body)["stream"] != "error") continue;
    std::size_t here = 0;
    for (const auto& l : (*body)["lines"]) {
      const std::string line = l["line"].get<std::string>();
      here += line.find("[lua]") != std::string::npos &&
              line.find("[REDACTED], client: 127.0.0.1") != std::string::npos;
    }
    key_lines = std::max(key_lines, here);
  }
  EXPECT_GE(key_lines, 14u + 5u) << "every key line shipped, masked";
  auto diag = json::Parse(AckFor("diag-e2e")->detail).value_or(json::Json());
  EXPECT_EQ(diag["checks"]["journal_errors"]["count"], 31 + 14) << diag.dump();
  EXPECT_THAT(diag.dump(), HasSubstr("cron[9]: job started"));
  EXPECT_THAT(received, HasSubstr("&note=kept-in-the-clear"));
  EXPECT_THAT(received, HasSubstr("/app;jsessionid=[REDACTED]"));
  EXPECT_THAT(received, HasSubstr("server_name shop.test;"));
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(10s), 0) << d.Log();
}

}  // namespace
}  // namespace nv
