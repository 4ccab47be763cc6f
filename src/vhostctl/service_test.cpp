/*
 * Exercises Service through New with stub collaborators. Recording DNS and audit fakes capture
 * calls, failing fakes check each phase's error wrapping, and SampleBundle supplies four sites
 * whose certificate paths come from bundle metadata in a temporary directory. Cases cover
 * certificate reports and blocking, what turns the DNS check on, planning with default
 * collaborators and hand-made drift, the order defaults are filled in and their shared clock,
 * hostname normalisation, and a policy-derived bundle rendering port zero.
 */
#include "vhostctl/service.h"

#include <gtest/gtest.h>

// Records are built by naming only the fields a case is about.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/x509.h"
#include "testing/temp_root.h"
#include "vhostctl/from_policy.h"

namespace nv::vhostctl {
namespace {

using model::Bundle;
using model::Site;

// Fixed start for every ManualClock, so CheckedAt, Timestamp and GeneratedAt can be compared
// exactly.
const TimePoint kT0 = FromUnixSeconds(1700000000);

// Records each call's hosts and expected addresses, and answers every host as published.
struct RecordingDNS : dns::Checker {
  std::vector<std::vector<std::string>> calls;
  std::vector<std::vector<std::string>> expected;
  nv::Result<std::vector<dns::HostResult>> Check(const Context&,
                                                 const std::vector<std::string>& hosts,
                                                 const std::vector<std::string>& exp) override {
    calls.push_back(hosts);
    expected.push_back(exp);
    std::vector<dns::HostResult> out;
    for (const auto& h : hosts) out.push_back({h, {}, "published", {}, {}, ""});
    return out;
  }
};

struct RecordingAudit : audit::Logger {
  std::vector<audit::Event> events;
  bool fail = false;
  // Records the event before failing, so a test sees events even when Emit reports an error.
  Status Emit(const Context&, const audit::Event& e) override {
    events.push_back(e);
    if (fail) return Fail(Error("audit down"));
    return {};
  }
};

// The bundle failure carries kUnavailable so a test can see the code survive NewPhaseError; the
// site failure keeps the default code.
struct FailingValidator : model::Validator {
  nv::Result<model::ValidationResult> ValidateBundle(const Context&, const Bundle*) override {
    return Fail(Error("bundle check broke", ErrorCode::kUnavailable));
  }
  nv::Result<model::ValidationResult> ValidateSite(const Context&, const Site*) override {
    return Fail(Error("site check broke"));
  }
};

struct FailingReader : live::Reader {
  nv::Result<live::Snapshot> Read(const Context&) override { return Fail(Error("walk failed")); }
};

struct FailingCerts : certs::Validator {
  nv::Result<certs::Report> Validate(const Context&, const certs::Request&) override {
    return Fail(Error("validator broke"));
  }
};

// Overrides only RenderBundle; under the default HashEngine, the diff surfaces this error.
struct FailingRenderer : render::Renderer {
  nv::Result<render::Output> RenderBundle(const Context&, const Bundle*) override {
    return Fail(Error("render broke"));
  }
};

// Sites: a TLS site with files that are missing, a TLS site whose paths are
// not resolved, a disabled site with broken files, a plain site.
Bundle SampleBundle(const std::string& dir) {
  Bundle b{
      .Sites = {
          Site{.ID = "shop",
               .Kind = "http",
               .Enabled = true,
               .ServerNames = {"Shop.Example.", "shop.example"},
               .Certificate = {"imported", "shop", {"shop.example"}}},
          Site{.ID = "blog",
               .Kind = "http",
               .Enabled = true,
               .ServerNames = {"blog.example"},
               .Certificate = {"imported", "blog", {}}},
          Site{.ID = "old",
               .Kind = "http",
               .Enabled = false,
               .ServerNames = {"old.example"},
               .Certificate = {"imported", "old", {}}},
          Site{.ID = "plain", .Kind = "http", .Enabled = true, .ServerNames = {"plain.example"}}}};
  // Paths come from metadata keys cert:<id>:crt and cert:<id>:key. blog has none and so gets the
  // unknown report. No files are written here, so shop's certificate is not found, and old is
  // disabled.
  b.Metadata["cert:shop:crt"] = dir + "/shop.crt";
  b.Metadata["cert:shop:key"] = dir + "/shop.key";
  b.Metadata["cert:old:crt"] = dir + "/old.crt";
  b.Metadata["cert:old:key"] = dir + "/old.key";
  return b;
}

TEST(Service, ValidateReportsCertificatesAndDNS) {
  testing::TempDir dir;
  ManualClock clock(kT0);
  auto dnsrec = std::make_shared<RecordingDNS>();
  Service svc = New(Dependencies{.DNSChecker = dnsrec}, clock);
  Bundle b = SampleBundle(dir.path());

  // No DNS call: check_dns is false and no expected addresses are given.
  auto r = svc.Validate(Context(), &b, nullptr, nullptr, false, false);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->Bundle);
  EXPECT_TRUE(r->Bundle->Valid);
  EXPECT_FALSE(r->Site);
  ASSERT_EQ(r->Certs.size(), 2u);  // the disabled site is not checked
  EXPECT_EQ(r->Certs[0].AppID, "shop");
  // A missing certificate file gives status invalid_chain with an error, and that error makes the
  // result block.
  EXPECT_EQ(r->Certs[0].Status, "invalid_chain");
  EXPECT_EQ(r->Certs[0].Errors,
            std::vector<std::string>{"certificate file not found: " + dir.path() + "/shop.crt"});
  EXPECT_EQ(r->Certs[1].AppID, "blog");
  EXPECT_EQ(r->Certs[1].Status, "unknown");
  EXPECT_EQ(r->Certs[1].CheckedAt, kT0);
  EXPECT_EQ(r->Certs[1].Warnings,
            std::vector<std::string>{"certificate paths not resolved for validation"});
  EXPECT_TRUE(r->CertBlocking);
  EXPECT_TRUE(r->DNS.empty());
  EXPECT_TRUE(dnsrec->calls.empty());

  // The unresolved report alone does not block.
  Bundle only_blog{.Sites = {b.Sites[1]}};
  auto blog = svc.Validate(Context(), &only_blog, nullptr, nullptr, false, false);
  ASSERT_TRUE(blog);
  EXPECT_FALSE(blog->CertBlocking);

  // Certificates skipped, DNS on. "Shop.Example." and "shop.example" merge into one name, and
  // disabled old is left out.
  auto skipped = svc.Validate(Context(), &b, nullptr, nullptr, true, true);
  ASSERT_TRUE(skipped);
  EXPECT_TRUE(skipped->Certs.empty());
  ASSERT_EQ(dnsrec->calls.size(), 1u);
  EXPECT_EQ(dnsrec->calls[0],
            (std::vector<std::string>{"shop.example", "blog.example", "plain.example"}));
  EXPECT_EQ(skipped->DNS.size(), 3u);

  // Expected addresses alone turn the DNS check on; a site's names are used as written.
  std::vector<std::string> expected{"192.0.2.1"};
  // Site-only validation with a null bundle.
  auto site = svc.Validate(Context(), nullptr, &b.Sites[1], &expected, false, false);
  ASSERT_TRUE(site);
  EXPECT_FALSE(site->Bundle);
  ASSERT_TRUE(site->Site);
  EXPECT_TRUE(site->Site->Valid);
  ASSERT_EQ(site->Certs.size(), 1u);  // no bundle: no paths, the "unknown" report
  EXPECT_EQ(site->Certs[0].Status, "unknown");
  EXPECT_EQ(dnsrec->calls.back(), std::vector<std::string>{"blog.example"});
  EXPECT_EQ(dnsrec->expected.back(), expected);

  // Keys come out in the order the encoders add them; certificate fields never set still appear
  // with their zero values.
  EXPECT_EQ(*json::Encode(json::OrderedJson(*blog)),
            R"({"bundle":{"valid":true},"certs":[{"app_id":"blog","status":"unknown",)"
            R"("checked_at":"2023-11-14T22:13:20Z","expires_at":"0001-01-01T00:00:00Z",)"
            R"("warnings":["certificate paths not resolved for validation"]}]})");
  EXPECT_EQ(*json::Encode(json::OrderedJson(ValidationResult{})), "{}");
}

TEST(Service, ValidateWithAGoodCertificate) {
  testing::TempDir dir;
  // Builds a certificate valid from a day before kT0 to sixty days after it, for shop.example,
  // which the default FileValidator then checks.
  auto key = crypto::GenerateEcP256();
  ASSERT_TRUE(key);
  crypto::CertificateTemplate t;
  t.common_name = "shop";
  t.not_before_unix = UnixSeconds(kT0) - 86400;
  t.not_after_unix = UnixSeconds(kT0) + 60 * 86400;
  t.dns_names = {"shop.example"};
  auto cert = crypto::CreateCertificate(t, key->get());
  ASSERT_TRUE(cert);
  dir.Write("shop.crt", *crypto::CertificatePem(cert->get()), 0644);
  // Mode 0600 because the default validator requires safe private-key permissions.
  dir.Write("shop.key", *crypto::PrivateKeyPem(key->get()), 0600);
  ManualClock clock(kT0);
  Service svc = New({}, clock);
  Bundle b = SampleBundle(dir.path());
  // Removes blog, leaving shop as the only site with resolvable paths.
  b.Sites.erase(b.Sites.begin() + 1);  // drop the unresolved one
  auto r = svc.Validate(Context(), &b, nullptr, nullptr, false, false);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->Certs.size(), 1u);
  EXPECT_EQ(r->Certs[0].Status, "valid")
      << (r->Certs[0].Errors.empty() ? "" : r->Certs[0].Errors[0]);
  EXPECT_FALSE(r->CertBlocking);
}

TEST(Service, PlanWithDefaults) {
  testing::TempDir dir;
  ManualClock clock(kT0);
  auto auditrec = std::make_shared<RecordingAudit>();
  // Only the audit logger is supplied, so every other collaborator comes from withDefaults.
  Service svc = New(Dependencies{.Audit = auditrec}, clock);
  Bundle b = SampleBundle(dir.path());
  b.Streams.push_back({.ID = "db", .Enabled = true, .ListenPort = 5432});
  auto plan = svc.Plan(Context(), &b, nullptr);
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_TRUE(plan->Validation.Valid);
  // With the default live reader every entry is json_changed_pending_render, and no entry blocks,
  // so no audit event is sent.
  ASSERT_EQ(plan->Drift.Entries.size(), 5u);
  for (const auto& e : plan->Drift.Entries)
    EXPECT_EQ(e.State, "json_changed_pending_render") << e.TargetID;
  EXPECT_EQ(plan->Drift.GeneratedAt, kT0);
  EXPECT_TRUE(auditrec->events.empty());
  // Reports for shop and blog; plain has no certificate, and old is disabled.
  ASSERT_EQ(plan->Certs.size(), 2u);
  EXPECT_FALSE(reconcile::ShouldBlockOverwrite(plan->Drift, false, "keep-live"));

  // A hand-made live site: the plan reports it and the audit trail hears of it,
  // even when the trail fails.
  auditrec->fail = true;
  live::Snapshot snap;
  // A live site unknown to the bundle adds a sixth entry, and that entry blocks.
  snap.Sites["legacy"] = {"legacy", "abc", "/etc/nginx/sites-enabled/legacy", {}, {}, false};
  auto drifted = svc.Plan(Context(), &b, &snap);
  ASSERT_TRUE(drifted) << drifted.error().message();
  ASSERT_EQ(auditrec->events.size(), 1u);
  const auto& e = auditrec->events[0];
  EXPECT_EQ(e.Type, "drift_detected");
  EXPECT_EQ(e.Result, "detected");
  EXPECT_EQ(e.Timestamp, kT0);
  EXPECT_EQ(e.Details, (std::map<std::string, std::string>{{"entries", "6"}}));
  EXPECT_TRUE(reconcile::ShouldBlockOverwrite(drifted->Drift, false, "keep-live"));
}

TEST(Service, Failures) {
  Bundle b{.Sites = {Site{.ID = "a",
                          .Kind = "http",
                          .Enabled = true,
                          .ServerNames = {"a.example"},
                          .Certificate = {"imported", "a", {}}}}};
  // Only the certificate path is set, yet the paths count as resolved, so the validator is really
  // called.
  b.Metadata["cert:a:crt"] = "/nonexistent/a.crt";
  // A bare site with only an ID, enough for the site-validator case.
  Site s{.ID = "a"};
  struct Case {
    std::string name;
    Dependencies deps;
    bool plan;
    const Bundle* bundle;
    const Site* site;
    std::string want;
  };
  std::vector<Case> cases = {
      {"nothing to validate", {}, false, nullptr, nullptr, "vhostctl: bundle or site is required"},
      {"nothing to plan", {}, true, nullptr, nullptr, "vhostctl: bundle is required"},
      {"bundle validator",
       {.ModelValidator = std::make_shared<FailingValidator>()},
       false,
       &b,
       nullptr,
       "vhostctl: validate: validate bundle: bundle check broke"},
      {"site validator",
       {.ModelValidator = std::make_shared<FailingValidator>()},
       false,
       nullptr,
       &s,
       "vhostctl: validate: validate site: site check broke"},
      {"plan validator",
       {.ModelValidator = std::make_shared<FailingValidator>()},
       true,
       &b,
       nullptr,
       "vhostctl: validate: validate bundle: bundle check broke"},
      {"cert validator",
       {.CertValidator = std::make_shared<FailingCerts>()},
       false,
       &b,
       nullptr,
       "vhostctl: certs: cert validation: validator broke"},
      {"live reader",
       {.LiveReader = std::make_shared<FailingReader>()},
       true,
       &b,
       nullptr,
       "vhostctl: validate: read live state: walk failed"},
      {"renderer under the default differ",
       {.Renderer = std::make_shared<FailingRenderer>()},
       true,
       &b,
       nullptr,
       "vhostctl: validate: diff live state: vhostctl/differ: render for hash: render broke"},
  };
  for (auto& c : cases) {
    // A fresh Service per case, so one case's collaborator does not leak into the next.
    Service svc = New(c.deps, WallClock());
    std::string got = "succeeded";
    if (c.plan) {
      auto r = svc.Plan(Context(), c.bundle, nullptr);
      if (!r) got = r.error().message();
    } else {
      auto r = svc.Validate(Context(), c.bundle, c.site, nullptr, false, false);
      if (!r) got = r.error().message();
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
  // The cause's kUnavailable survives NewPhaseError's wrapping.
  EXPECT_TRUE(New(Dependencies{.ModelValidator = std::make_shared<FailingValidator>()}, WallClock())
                  .Validate(Context(), &b, nullptr, nullptr, false, false)
                  .error()
                  .Is(ErrorCode::kUnavailable));
  // The plan ignores a failing certificate validator.
  auto plan = New(Dependencies{.CertValidator = std::make_shared<FailingCerts>()}, WallClock())
                  .Plan(Context(), &b, nullptr);
  // Plan drops the failing validator's error and reports no certificates.
  ASSERT_TRUE(plan);
  EXPECT_TRUE(plan->Certs.empty());
}

TEST(Service, DefaultsAreFilledInOrder) {
  ManualClock clock(kT0);
  auto renderer = std::make_shared<render::BundleRenderer>(render::DefaultOptions(), clock);
  // Only the renderer is given; the rest must be filled, and the differ must pick up this
  // renderer.
  Dependencies d = withDefaults(Dependencies{.Renderer = renderer}, clock);
  for (bool filled :
       {!!d.ModelValidator, !!d.LiveReader, !!d.Differ, !!d.Reconciler, !!d.Runtime, !!d.Backups,
        !!d.CertValidator, !!d.DNSChecker, !!d.Audit, !!d.Lock, !!d.PanelState}) {
    EXPECT_TRUE(filled);
  }
  auto* engine = dynamic_cast<differ::HashEngine*>(d.Differ.get());
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(engine->Renderer, renderer);
  auto* fv = dynamic_cast<certs::FileValidator*>(d.CertValidator.get());
  ASSERT_NE(fv, nullptr);
  // The default certificate validator checks names and private-key permissions.
  EXPECT_TRUE(fv->RequireNameMatch);
  EXPECT_TRUE(fv->RequirePrivateKeySafePermissions);
  // The defaults read the clock they were given.
  clock.Advance(std::chrono::hours(1));
  auto live = d.LiveReader->Read(Context());
  ASSERT_TRUE(live);
  EXPECT_EQ(live->CollectedAt, kT0 + std::chrono::hours(1));
  auto report = fv->Validate(Context(), certs::Request{.AppID = "a", .CertPath = "/nonexistent"});
  ASSERT_TRUE(report);
  EXPECT_EQ(report->CheckedAt, kT0 + std::chrono::hours(1));
  // The default differ accepts a null bundle and snapshot.
  auto drift = d.Differ->Diff(Context(), nullptr, nullptr);
  ASSERT_TRUE(drift);
  EXPECT_EQ(drift->GeneratedAt, kT0 + std::chrono::hours(1));
}

TEST(BundleHostnames, NormalisedOnce) {
  // " " trims to empty and is dropped, and site c's "B.EXAMPLE" repeats b.example, so only two
  // names remain.
  Bundle b{.Sites = {Site{.ID = "a",
                          .Enabled = true,
                          .ServerNames = {"A.Example.", "a.example", " ", "b.example"}},
                     Site{.ID = "off", .Enabled = false, .ServerNames = {"off.example"}},
                     Site{.ID = "c", .Enabled = true, .ServerNames = {"B.EXAMPLE"}}}};
  EXPECT_EQ(bundleHostnames(b), (std::vector<std::string>{"a.example", "b.example"}));
}

TEST(BundleFromPolicy, SiteUpstreamRendersWithPortZero) {
  auto policy = nginxpolicy::Parse(
      R"({"sites":{"items":[{"enable":true,"id":"shop","locations":[{"path":"/","upstream":"app_backend"}]}]}})");
  ASSERT_TRUE(policy);
  // A location upstream without a port becomes an upstream of port 0, which then shows in
  // proxy_pass.
  Bundle b = BundleFromPolicy(&*policy, "");
  render::BundleRenderer r(render::DefaultOptions(), WallClock());
  auto out = r.RenderBundle(Context(), &b);
  ASSERT_TRUE(out);
  EXPECT_NE(out->Artifacts[0].Content.find("        proxy_pass http://app_backend:0;\n"),
            std::string::npos);
}

}  // namespace
}  // namespace nv::vhostctl
