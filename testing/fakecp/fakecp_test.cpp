/*
 * Exercises the fake control plane. It checks percent-decoding of path segments, and it checks
 * that the test CA signs CSRs into client certificates that chain to its root. It also checks
 * route dispatch over real TLS. FakeRoutesTest starts a fresh server for each test, trusts that
 * server's CA and sends GET requests with or without a newly issued node certificate. The tests
 * look at the status codes for open routes, certificate-only routes, wrong methods and unknown
 * paths, and for a handler that writes the raw HTTP response itself.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <boost/asio/write.hpp>

#include "base/context.h"
#include "endpoint/http.h"
#include "fakecp/server.h"

namespace nv::fakecp {
namespace {

using ::testing::HasSubstr;

TEST(FakeControlPlaneTest, DecodeSegment) {
  // Hex digits are accepted in either case, so "%2e" and "%2E" both give '.', and "%2F" gives '/'.
  EXPECT_EQ(DecodeSegment("a%2Fb%2e%2E"), "a/b..");
  EXPECT_EQ(DecodeSegment("plain"), "plain");
  // A '%' must be followed by two characters: in "bad%2" the escape starts at index 3 of 5, and 3
  // + 2 >= 5 rejects it.
  EXPECT_FALSE(DecodeSegment("bad%2"));
  EXPECT_FALSE(DecodeSegment("bad%zz"));
}

// A CSR for a fresh P-256 key with the given common name.
std::string MakeCSR(const std::string& cn) {
  // The key, the request and the memory BIO are all freed before returning; only the PEM text
  // leaves the function.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509_REQ* req = X509_REQ_new();
  X509_NAME* name = X509_REQ_get_subject_name(req);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_REQ_set_pubkey(req, key);
  X509_REQ_sign(req, key, EVP_sha256());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509_REQ(bio, req);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, n);
  BIO_free(bio);
  X509_REQ_free(req);
  EVP_PKEY_free(key);
  return pem;
}

// Reads the subject common name into a zeroed 256-byte buffer, so a certificate without a CN
// yields an empty string.
std::string CommonName(const std::string& cert_pem) {
  auto cert = crypto::ParseCertificatePem(cert_pem);
  EXPECT_TRUE(cert);
  char buf[256] = {0};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert->get()), NID_commonName, buf, sizeof buf);
  return buf;
}

TEST(FakeControlPlaneTest, SignsCertificateRequestsUnderItsCA) {
  auto ca = TestCA::Create("ca");
  ASSERT_TRUE(ca);
  // With no name argument the CSR's own common name is kept.
  auto cert = ca->SignCSR(MakeCSR("node-42"));
  ASSERT_TRUE(cert) << cert.error().message();
  EXPECT_EQ(CommonName(*cert), "node-42");
  // The second argument overrides the CN the CSR asked for.
  auto renamed = ca->SignCSR(MakeCSR("asked"), "given");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(CommonName(*renamed), "given");

  // Builds a store holding only the CA root and verifies the leaf for the SSL client purpose, so
  // the issued certificate must both chain to the root and allow client use.
  auto issued = crypto::ParseCertificatePem(*cert);
  auto root = crypto::ParseCertificatePem(ca->cert_pem());
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, root->get());
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, issued->get(), nullptr);
  X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_CLIENT);
  EXPECT_EQ(X509_verify_cert(ctx), 1);
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);

  EXPECT_FALSE(ca->SignCSR("not a request"));
}

class FakeRoutesTest : public ::testing::Test {
 protected:
  // Each test gets its own server; roots_ holds that server's CA as the only trust anchor the
  // client uses.
  void SetUp() override {
    auto cp = FakeControlPlane::Start();
    ASSERT_TRUE(cp) << cp.error().message();
    cp_ = std::move(*cp);
    auto roots = endpoint::ServerRoots(cp_->ca().cert_pem());
    ASSERT_TRUE(roots);
    roots_ = *roots;
  }

  // An empty certificate and key send no client certificate; with_cert issues a new certificate
  // with CN "n1" on every call.
  Result<endpoint::HttpResponse> Get(std::string path, bool with_cert) {
    endpoint::TLSConfig tls{"", "", roots_};
    if (with_cert) {
      auto pair = cp_->IssueNodeCertificate("n1");
      tls.cert_pem = pair->cert_pem;
      tls.key_pem = pair->key_pem;
    }
    endpoint::HttpClient http(tls);
    return http.Do(Context(), endpoint::HttpRequest{"GET", cp_->URL() + path, {}, {}});
  }

  std::unique_ptr<FakeControlPlane> cp_;
  std::optional<endpoint::CertPool> roots_;
};

TEST_F(FakeRoutesTest, RoutesDecideAboutTheClientCertificate) {
  // The route is open to clients without a certificate; Match decodes the "{}" segment before the
  // handler sees it, so "a%2Fb" arrives as "a/b".
  cp_->Route(
      "GET", "/v1/enroll/{}",
      [](const Request& r) {
        return Reply::Json(200, {{"param", r.params.at(0)}});
      },
      /*client_cert_required=*/false);
  auto open = Get("/v1/enroll/a%2Fb", false);
  ASSERT_TRUE(open) << open.error().message();
  EXPECT_EQ(open->status, 200);
  EXPECT_EQ(open->body, R"({"param":"a/b"})");

  // /v1/whoami is a default route that needs a client certificate, so an anonymous GET gets 401.
  auto closed = Get("/v1/whoami", false);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->status, 401);

  // /v1/heartbeat exists only for POST; the path matches but the method does not, which Dispatch
  // turns into 405 rather than 404.
  auto wrong_method = Get("/v1/heartbeat", true);
  ASSERT_TRUE(wrong_method);
  EXPECT_EQ(wrong_method->status, 405);
  auto unknown = Get("/v2/x", true);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
}

TEST_F(FakeRoutesTest, HandlersCanTakeTheConnectionOver) {
  cp_->Route("GET", "/v1/stream", [](const Request&) {
    Reply r;
    // The takeover writes the whole response itself and Serve returns after it; target
    // "/v1/stream" with substr(4, 5) gives "strea", matching Content-Length 5.
    r.takeover = [](TlsStream& stream, boost::beast::flat_buffer&, const RawRequest& raw) {
      std::string text = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\n" +
                         std::string(raw.target().substr(4, 5));
      boost::system::error_code ec;
      boost::asio::write(stream, boost::asio::buffer(text), ec);
    };
    return r;
  });
  auto r = Get("/v1/stream", true);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "strea");
}

}  // namespace
}  // namespace nv::fakecp
