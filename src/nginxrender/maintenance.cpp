// Maintenance mode: bypass maps, the gate, the page location and the page.
#include <fmt/format.h>

#include "base/text.h"
#include "nginxrender/internal.h"
#include "nginxrender/text.h"

namespace nv::nginxrender {
namespace {

struct Bypass {
  std::vector<std::string> networks;
  std::vector<std::string> addresses;
};

Bypass SplitBypass(const Site& site) {
  Bypass b;
  if (!site.maintenance_page) return b;
  for (const auto& e : site.maintenance_page->bypass_cidrs) {
    std::string c = sanitizeCIDR(e);
    // An entry nginx cannot read as an address would fail the whole node.
    if (c.empty() || !IsAddressOrNetwork(c)) continue;
    if (c.find('/') != std::string::npos) {
      b.networks.push_back(std::move(c));
    } else {
      b.addresses.push_back(std::move(c));
    }
  }
  return b;
}

std::string EscapeHTML(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string MaintBypassVar(const std::string& slug) { return "nv_maint_bypass_" + slug; }

std::string maintenanceURI(const Site& site) {
  return "/__norvale_maint__/" + siteMaintSlug(site) + ".html";
}

std::string maintenanceHTMLPath(const Site& site) {
  return "openresty/maintenance/" + siteMaintSlug(site) + ".html";
}

std::string maintenanceHTMLRuntimePath(const Options& opt, const Site& site) {
  return opt.ActiveGeneratedDir + "/" + maintenanceHTMLPath(site);
}

void writeMaintenanceGeoMaps(std::string& out, const Policy& p) {
  for (const Site* s : RenderedSites(p)) {
    if (!s->maintenance) continue;
    out += fmt::format("geo ${} {{\n", MaintBypassVar(siteMaintSlug(*s)));
    out += "    default 0;\n";
    for (const auto& n : SplitBypass(*s).networks) out += fmt::format("    {} 1;\n", n);
    out += "}\n\n";
  }
}

void writeMaintenanceServerDirectives(std::string& out, const Site& site, const Options& opt) {
  out += fmt::format("    error_page 503 {};\n", maintenanceURI(site));
  const auto& mp = site.maintenance_page;
  if (mp && mp->retry_after && *mp->retry_after > 0) {
    out += fmt::format("    add_header Retry-After {} always;\n", *mp->retry_after);
  }
}

void writeMaintenanceGate(std::string& out, const Site& site) {
  if (!site.maintenance) return;
  out += "        set $nv_maint 1;\n";
  out += fmt::format("        if (${} = 1) {{\n", MaintBypassVar(siteMaintSlug(site)));
  out += "            set $nv_maint 0;\n";
  out += "        }\n";
  for (const auto& a : SplitBypass(site).addresses) {
    out += fmt::format("        if ($remote_addr = {}) {{\n", a);
    out += "            set $nv_maint 0;\n";
    out += "        }\n";
  }
  out += "        if ($nv_maint = 1) {\n";
  out += "            return 503;\n";
  out += "        }\n";
}

void writeMaintenanceInternalLocation(std::string& out, const Site& site, const Options& opt) {
  out += fmt::format("    location = {} {{\n", maintenanceURI(site));
  out += "        internal;\n";
  out += "        default_type text/html;\n";
  out += fmt::format("        alias {};\n", maintenanceHTMLRuntimePath(opt, site));
  out += "    }\n";
}

std::string defaultMaintenanceHTML(const Site& site) {
  const auto& mp = site.maintenance_page;
  if (mp) {
    std::string_view html = TrimSpace(mp->html);
    if (!html.empty()) return std::string(html);
  }
  std::string title(mp ? TrimSpace(mp->title) : "");
  if (title.empty()) title = "Maintenance";
  std::string message(mp ? TrimSpace(mp->message) : "");
  if (message.empty()) message = "This site is temporarily unavailable. Please try again later.";
  title = EscapeHTML(title);
  message = EscapeHTML(message);
  return fmt::format(R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta http-equiv="X-UA-Compatible" content="IE=edge">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="robots" content="noindex, nofollow">
<title>{0}</title>
<style>
*{{box-sizing:border-box}}
html,body{{height:100%;margin:0}}
body{{display:grid;grid-template-rows:1fr auto;min-height:100vh;font-family:Arial,Helvetica,sans-serif;color:#222;background:#fff}}
#notfound{{display:grid;place-items:center;padding:24px}}
.notfound{{position:relative;max-width:560px;text-align:center}}
.notfound-bg{{position:absolute;left:50%;top:50%;transform:translate(-50%,-50%);z-index:-1;font-size:220px;font-weight:900;line-height:1;color:#ececec;user-select:none}}
.notfound h2{{margin:0 0 12px;font-size:32px;text-transform:uppercase}}
.notfound p{{margin:0 0 24px;font-size:16px;text-transform:uppercase}}
.notfound a{{display:inline-block;padding:12px 30px;border:2px solid #005cb8;border-radius:40px;background:#005cb8;color:#fff;font-weight:700;text-decoration:none;text-transform:uppercase;transition:background .2s,color .2s}}
.notfound a:hover{{background:#fff;color:#005cb8}}
.notfound a:focus-visible,footer a:focus-visible{{outline:3px solid #005cb8;outline-offset:3px}}
footer{{padding:16px 24px;text-align:right;font-size:13px}}
footer a{{color:#005cb8}}
@media (max-width:480px){{footer{{text-align:center}}.notfound-bg{{font-size:140px}}}}
@media (prefers-reduced-motion:reduce){{.notfound a{{transition:none}}}}
</style>
</head>
<body>
<main id="notfound">
<section class="notfound" aria-labelledby="error-title">
<div class="notfound-bg" aria-hidden="true">503</div>
<h2 id="error-title">{0}</h2>
<p>{1}</p>
<a href="" onclick="location.reload();return false;">Reload</a>
</section>
</main>
<footer><a href="https://norvale.net/">Norvale</a></footer>
</body>
</html>
)",
                     title, message);
}

}  // namespace nv::nginxrender
