// Credentials in forms an ordinary configuration or log holds that still
// leave whole: each row plants a value and fails while any byte of it
// survives the masker that guards that exit.
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "base/json.h"
#include "logmask/logmask.h"

namespace nv::logmask {
namespace {

constexpr const char* kKtPlanted = "Zq7hQx4Lw9pV2mRk3j";

struct KtCase {
  const char* name;
  std::function<std::string()> masked;
};

TEST(KeptTokenForms, PlantedValueNeverSurvives) {
  const std::string s = kKtPlanted;
  const std::string bot = "bot123456789:AA" + s + "abcdefghijklmno";
  const std::string slack = "services/T00000000/B00000000/" + s + "abcdef";
  const std::string discord = "api/webhooks/123456789012345678/" + s + "abcdefghij";
  const KtCase cases[] = {
      // Kept arguments of configuration (a proxied bot API, a webhook
      // receiver) holding a vendor's token as a path segment.
      {"proxy_pass to a bot API",
       [&] { return NginxConfig("proxy_pass https://api.telegram.org/" + bot + "/;"); }},
      {"proxy_pass to a chat webhook",
       [&] { return NginxConfig("proxy_pass https://hooks.slack.com/" + slack + ";"); }},
      {"location of a bot webhook",
       [&] { return NginxConfig("location /" + bot + "/ { proxy_pass http://127.0.0.1:8443; }"); }},
      {"location of a webhook path", [&] { return NginxConfig("location /" + discord + " { }"); }},
      {"location named by a live API key",
       [&] { return NginxConfig("location /sk_live_" + s + "abcdefgh { }"); }},
      // XML configuration as applications log or dump it.
      {"appSettings key/value attributes",
       [&] { return Text("<add key=\"DbPassword\" value=\"" + s + "\" />"); }},
      {"property element named password",
       [&] { return Text("<property name=\"password\">" + s + "</property>"); }},
      {"entry element keyed db.password",
       [&] { return Text("<entry key=\"db.password\">" + s + "</entry>"); }},
  };
  for (const auto& c : cases) {
    const std::string out = c.masked();
    EXPECT_EQ(out.find(s.substr(0, 8)), std::string::npos) << c.name << "\n  out: " << out;
  }
}

// The token alone goes: the path, host and directive around it stay, and
// an XML entry whose name says nothing keeps its value.
TEST(KeptTokenForms, OnlyTheTokenGoes) {
  const std::string s = kKtPlanted;
  const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.abcdefghijklmnop";
  const struct {
    const char* name;
    std::function<std::string()> masked;
    std::string want;
  } cases[] = {
      {"bot token in a location",
       [&] { return NginxConfig("location /bot123456789:AA" + s + "abcdefghijklmno/ { }"); },
       "location /bot123456789:[REDACTED]/ { }"},
      {"JSON Web Token in a location",
       [&] { return NginxConfig("location = /hook/" + jwt + " { }"); },
       "location = /hook/[REDACTED] { }"},
      {"vendor key as a proxied path's segment",
       [&] {
         return NginxConfig("proxy_pass https://maps.example.com/s/AIza" + s +
                            "abcdefghijklm/x.js;");
       },
       "proxy_pass https://maps.example.com/s/[REDACTED]/x.js;"},
      {"webhook secret in a rewrite's target",
       [&] {
         return NginxConfig("rewrite ^/old$ /api/webhooks/123456789012345678/" + s + "abc last;");
       },
       "rewrite ^/old$ /api/webhooks/123456789012345678/[REDACTED] last;"},
      {"chat webhook in a return",
       [&] { return NginxConfig("return 302 https://hooks.slack.com/services/T0/B0/" + s + ";"); },
       "return 302 https://hooks.slack.com/services/T0/B0/[REDACTED];"},
      {"long plain path stays",
       [&] {
         return NginxConfig("location /static/ { root /var/www/example-site-production-build; }");
       },
       "location /static/ { root /var/www/example-site-production-build; }"},
      {"bot token in a configured URL",
       [&] { return ConfigURL("https://api.telegram.org/bot123:AA" + s + "abcdefghijklmno/send"); },
       "https://api.telegram.org/bot123:[REDACTED]/send"},
      {"vendor key as a Lua name", [&] { return LuaSource("local sk_live_" + s + "abcdefgh = 1"); },
       "local [REDACTED] = 1"},
      {"add named ApiKey", [&] { return Text("<add name=\"ApiKey\" value=\"" + s + "\"/>"); },
       "<add name=\"ApiKey\" value=\"[REDACTED]\"/>"},
      {"setting with a value child",
       [&] {
         return Text("<setting name=\"Password\" serializeAs=\"String\"><value>" + s +
                     "</value></setting>");
       },
       "<setting name=\"Password\" serializeAs=\"String\"><value>[REDACTED]</value></setting>"},
      {"entry held as CDATA",
       [&] { return Text("<entry key=\"db.password\"><![CDATA[" + s + "]]></entry>"); },
       "<entry key=\"db.password\"><![CDATA[[REDACTED]]]></entry>"},
      {"capitalised property",
       [&] { return Text("<Property Name=\"ClientSecret\">" + s + "</Property>"); },
       "<Property Name=\"ClientSecret\">[REDACTED]</Property>"},
      {"single-quoted key", [&] { return Text("<entry key='api.token'>" + s + "</entry>"); },
       "<entry key='api.token'>[REDACTED]</entry>"},
      {"entry with an ordinary key", [&] { return Text("<add key=\"Theme\" value=\"dark\" />"); },
       "<add key=\"Theme\" value=\"dark\" />"},
      {"property with an ordinary name",
       [&] { return Text("<property name=\"username\">admin</property>"); },
       "<property name=\"username\">admin</property>"},
      {"an input holds no text", [&] { return Text("<input name=\"password\"> please enter"); },
       "<input name=\"password\"> please enter"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.masked(), c.want) << c.name;
}

}  // namespace
}  // namespace nv::logmask
