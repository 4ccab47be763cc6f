// A whole inventory snapshot taken over a node seeded with known secrets
// must carry none of them: the snapshot leaves the node on every telemetry
// cycle.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/host_fake.h"
#include "base/json.h"
#include "nodeops/exposure_policy.h"
#include "nodeops/inventory.h"
#include "testing/netns.h"
#include "testing/temp_root.h"

namespace nv::nodeops {
namespace {

constexpr std::string_view kNodeKey = "NODEKEYc2VjcmV0LW5vZGUta2V5LWJ5dGVz";
constexpr std::string_view kEnrollToken = "ENROLLTOKEN-7f3a9c1e55d04b2e";
constexpr std::string_view kPowSecret =
    "a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90";
constexpr std::string_view kCsync2Key = "CSYNC2KEY9f8e7d6c5b4a3928171615141312";
constexpr std::string_view kCertKey = "CERTKEYMIIEvQIBADANBgkqhkiG9w0BAQEFAASC";
constexpr std::string_view kSiteSecret = "SITESECRET-0c0ffee0c0ffee";
constexpr std::string_view kArgvToken = "ARGVTOKEN-4242424242";

bool Connects(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  close(fd);
  return ok;
}

TEST(InventorySecrets, NoSecretInTheSnapshot) {
  testing::TempRoot root;
  paths::Paths p{root.etc(), root.var()};
  root.Write(
      "etc/identity/node.key",
      "-----BEGIN PRIVATE KEY-----\n" + std::string(kNodeKey) + "\n-----END PRIVATE KEY-----\n",
      0600);
  root.Write("etc/endpoint.yaml",
             "url: https://cp.invalid\nenroll_token: " + std::string(kEnrollToken) + "\n", 0600);
  root.Write("var/state/pow_secret", std::string(kPowSecret) + "\n", 0600);
  root.Write(
      "var/bundles/current.json",
      R"({"config_version":"sha256:x","bundle":{)"
      R"("certificates":[{"name":"c","cert_pem":"x","key_pem":")" +
          std::string(kCertKey) +
          R"("}],)"
          R"("sites":{"enable":true,"items":[{"id":"s","name":"s","anti_ddos":{"enable":true,"secret":")" +
          std::string(kSiteSecret) +
          R"("}}]},)"
          R"("firewall":{"default_input_policy":"drop","rules":[{"name":"ssh","ports":[22]}]}},)"
          R"("signature":"","issued_at":""})",
      0600);
  root.Write("csync2/csync2.cfg", "group g {\n  host node1;\n  key " +
                                      root.Sub("csync2/palisor_cluster.key") +
                                      ";\n  include /srv/www;\n}\n");
  root.Write("csync2/palisor_cluster.key", std::string(kCsync2Key) + "\n", 0600);
  testing::ScopedEnv csync2_dir("NV_CSYNC2_DIR", root.Sub("csync2"));

  // systemctl has no manager to ask here, csync2 would keep its own database
  // on the host, and apt's listing takes seconds while reading nothing of
  // the node's: all three answer from canned text. The host's other
  // programs run for real, ss among them, inside the namespace below.
  TestHost host;
  host.programs
      .UseHost({"ss", "nft", "iptables", "ip6tables", "ipset", "fail2ban-client", "auditctl",
                "dpkg-query"})
      .Install("systemctl")
      .Install("csync2")
      .Install("apt")
      .Answer("systemctl", "ssh.service loaded active running OpenBSD Secure Shell server\n"
                           "nginx.service loaded failed failed nginx\n")
      .Answer("csync2", "")
      .Answer("apt", "Listing... Done\nopenssl/stable-security 3.0.15-1 amd64 [upgradable "
                     "from: 3.0.11-1]\n");

  NV_RUN_IN_NETNS({
    // A listener whose command line carries a token, as a daemon started
    // with a password on its command line would.
    const int port = 18443;
    pid_t pid = fork();
    if (pid == 0) {
      const std::string code =
          "import socket,time\n"
          "s=socket.socket(); s.bind(('0.0.0.0'," +
          std::to_string(port) + ")); s.listen()\ntime.sleep(60)\n";
      execlp("python3", "python3", "-c", code.c_str(), std::string(kArgvToken).c_str(),
             static_cast<char*>(nullptr));
      _exit(127);
    }
    ASSERT_GT(pid, 0);
    struct Reap {
      pid_t pid;
      ~Reap() {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    } reap{pid};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!Connects(port) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(Connects(port)) << "the listener did not come up";

    json::OrderedJson snap = nodeops::Collect(Context::Background(), host);
    Logger log("", [](std::string_view) {});
    enrichExposureSection(p, log, snap);

    auto encoded = json::Encode(snap);
    ASSERT_TRUE(encoded);
    // The snapshot did see what the secrets lie beside.
    EXPECT_EQ(snap["services_source"], "units");
    EXPECT_EQ(snap["diagnostics"]["services_failed"], 1);
    EXPECT_EQ(snap["diagnostics"]["updates_available"], 1);
    EXPECT_EQ(snap["csync2"]["key_present"], true);
    EXPECT_EQ(snap["csync2"]["includes"], json::OrderedJson::array({"/srv/www"}));
    EXPECT_EQ(snap["exposure"]["source"], "ss");
    bool seen = false;
    for (const auto& l : snap["exposure"]["listeners"]) {
      if (l["port"] == port) {
        seen = true;
        EXPECT_EQ(l["process"], "python3");
        EXPECT_EQ(l["class"], "filtered");
      }
    }
    EXPECT_TRUE(seen) << *encoded;
    for (std::string_view secret :
         {kNodeKey, kEnrollToken, kPowSecret, kCsync2Key, kCertKey, kSiteSecret, kArgvToken}) {
      // A fragment catches a secret cut short or split over lines as well.
      const std::string_view fragment = secret.substr(4, 16);
      EXPECT_EQ(encoded->find(fragment), std::string::npos) << secret << " leaked";
    }
  });
}

}  // namespace
}  // namespace nv::nodeops
