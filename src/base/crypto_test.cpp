#include "base/crypto.h"

#include <gtest/gtest.h>
#include <openssl/rsa.h>

namespace nv::crypto {
namespace {

std::string Unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

Pkey GenerateRsa() {
  return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)));
}

// RFC 8032, section 7.1, test 1 (empty message) and test 2 (one byte).
TEST(Ed25519, MatchesPublishedVectors) {
  struct Case {
    const char* seed;
    const char* pub;
    const char* msg;
    const char* sig;
  } cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e397"
       "01cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f36"
       "13d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
  };
  for (const auto& c : cases) {
    auto key = Ed25519FromSeed(Unhex(c.seed));
    ASSERT_TRUE(key) << key.error().message();
    auto pub = Ed25519RawPublic(key->get());
    ASSERT_TRUE(pub);
    EXPECT_EQ(HexLower(*pub), c.pub);
    auto sig = Ed25519Sign(key->get(), Unhex(c.msg));
    ASSERT_TRUE(sig);
    EXPECT_EQ(HexLower(*sig), c.sig);
    EXPECT_TRUE(Ed25519Verify(*pub, Unhex(c.msg), *sig));
  }
}

TEST(Ed25519, VerifyRefusesAnythingButTheExactSignature) {
  auto key = GenerateEd25519();
  ASSERT_TRUE(key);
  std::string pub = *Ed25519RawPublic(key->get());
  std::string msg = "{\"a\":1}";
  std::string sig = *Ed25519Sign(key->get(), msg);
  ASSERT_TRUE(Ed25519Verify(pub, msg, sig));

  std::string flipped = sig;
  flipped[10] ^= 1;
  auto other = GenerateEd25519();
  std::string other_pub = *Ed25519RawPublic(other->get());
  EXPECT_FALSE(Ed25519Verify(pub, msg, flipped));
  EXPECT_FALSE(Ed25519Verify(pub, "{\"a\":2}", sig));
  EXPECT_FALSE(Ed25519Verify(other_pub, msg, sig));
  EXPECT_FALSE(Ed25519Verify(pub, msg, sig.substr(0, 63)));
  EXPECT_FALSE(Ed25519Verify(pub, msg, sig + "x"));
  EXPECT_FALSE(Ed25519Verify(pub.substr(0, 31), msg, sig));
  EXPECT_FALSE(Ed25519Verify("", msg, sig));
}

TEST(Ed25519, PemRoundTripSignsTheSame) {
  auto key = GenerateEd25519();
  ASSERT_TRUE(key);
  auto priv_pem = PrivateKeyPem(key->get());
  auto pub_pem = PublicKeyPem(key->get());
  ASSERT_TRUE(priv_pem && pub_pem);
  EXPECT_NE(priv_pem->find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
  auto sig = Ed25519SignPem(*priv_pem, "m");
  ASSERT_TRUE(sig);
  auto pub = ParsePublicKeyPem(*pub_pem);
  ASSERT_TRUE(pub);
  EXPECT_TRUE(IsEd25519(pub->get()));
  EXPECT_TRUE(Ed25519Verify(*Ed25519RawPublic(pub->get()), "m", *sig));
  EXPECT_TRUE(KeysMatch(key->get(), pub->get()));
  auto other = GenerateEd25519();
  EXPECT_FALSE(KeysMatch(other->get(), pub->get()));
  // An RSA key cannot sign the Ed25519 way.
  auto rsa = GenerateRsa();
  ASSERT_TRUE(rsa);
  EXPECT_FALSE(Ed25519Sign(rsa.get(), "m"));
  EXPECT_EQ(KeyKindName(rsa.get(), false), "rsa public key");
}

TEST(Pem, FirstBlockUnderAnyLabel) {
  std::string body = EncodePem("WHATEVER LABEL", "\x01\x02\x03hello");
  struct Case {
    std::string name, input;
    bool found;
    std::string type;
  } cases[] = {
      {"plain", body, true, "WHATEVER LABEL"},
      {"text before", "some text\nmore\n" + body, true, "WHATEVER LABEL"},
      {"crlf", "x\r\n-----BEGIN A-----\r\nAQID\r\n-----END A-----\r\n", true, "A"},
      {"headers",
       "-----BEGIN B-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: x\n\nAQID\n-----END B-----\n", true,
       "B"},
      {"bad base64 skipped to next", "-----BEGIN C-----\n!!!!\n-----END C-----\n" + body, true,
       "WHATEVER LABEL"},
      {"mismatched end", "-----BEGIN D-----\nAQID\n-----END E-----\n", false, ""},
      {"begin mid line", "xx-----BEGIN F-----\nAQID\n-----END F-----\n", false, ""},
      {"no block", "just text", false, ""},
      {"empty", "", false, ""},
  };
  for (const auto& c : cases) {
    auto block = DecodePem(c.input);
    EXPECT_EQ(block.has_value(), c.found) << c.name;
    if (block && c.found) {
      EXPECT_EQ(block->type, c.type) << c.name;
    }
  }
  auto block = DecodePem(body);
  ASSERT_TRUE(block);
  EXPECT_EQ(block->bytes, "\x01\x02\x03hello");
  auto headers = DecodePem(cases[3].input);
  ASSERT_TRUE(headers);
  EXPECT_EQ(headers->bytes, "\x01\x02\x03");
}

TEST(Pem, AllBlocksInOrder) {
  std::string text = EncodePem("ONE", "1") + "junk\n" + EncodePem("TWO", "22");
  auto blocks = DecodeAllPem(text);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].type, "ONE");
  EXPECT_EQ(blocks[1].bytes, "22");
}

struct Fixture {
  Pkey ca_key, leaf_key;
  std::string chain_pem, key_pem;
};

Fixture MakeChain(int64_t leaf_not_after) {
  Fixture f;
  f.ca_key = *GenerateEd25519();
  f.leaf_key = *GenerateEd25519();
  auto leaf =
      SelfSignedCertificate(f.leaf_key.get(), "node-1", 1700000000, leaf_not_after, f.ca_key.get());
  auto ca = SelfSignedCertificate(f.ca_key.get(), "ca", 1700000000, 2000000000);
  f.chain_pem = *CertificatePem(leaf->get()) + *CertificatePem(ca->get());
  f.key_pem = *PrivateKeyPem(f.leaf_key.get());
  return f;
}

TEST(Certificate, NotAfterOfTheFirstCertificate) {
  Fixture f = MakeChain(1893456000);  // 2030-01-01T00:00:00Z
  auto cert = ParseCertificatePem(f.chain_pem);
  ASSERT_TRUE(cert) << cert.error().message();
  EXPECT_EQ(*CertificateNotAfterUnix(cert->get()), 1893456000);
  EXPECT_EQ(*CertificateNotBeforeUnix(cert->get()), 1700000000);
  EXPECT_FALSE(ParseCertificateDer("not der"));
}

TEST(KeyPair, LoadsAMatchingPairAndRefusesOthers) {
  Fixture f = MakeChain(1893456000);
  auto pair = LoadX509KeyPair(f.chain_pem, f.key_pem);
  ASSERT_TRUE(pair) << pair.error().message();
  EXPECT_EQ(pair->chain.size(), 2u);
  EXPECT_TRUE(KeysMatch(pair->key.get(), f.leaf_key.get()));
  EXPECT_EQ(pair->cert_pem, f.chain_pem);

  auto other_key = *PrivateKeyPem(GenerateEd25519()->get());
  auto rsa_key = *PrivateKeyPem(GenerateRsa().get());
  struct Case {
    std::string name, cert, key, message;
  } cases[] = {
      {"wrong key", f.chain_pem, other_key, "tls: private key does not match public key"},
      {"wrong key type", f.chain_pem, rsa_key,
       "tls: private key type does not match public key type"},
      {"no cert", "nothing", f.key_pem, "tls: failed to find any PEM data in certificate input"},
      {"no key", f.chain_pem, "", "tls: failed to find any PEM data in key input"},
      {"cert as key", f.chain_pem, f.chain_pem,
       "tls: found a certificate rather than a key in the PEM for the private key"},
  };
  for (const auto& c : cases) {
    auto r = LoadX509KeyPair(c.cert, c.key);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
}

TEST(Digest, Sha256AndHex) {
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256Hasher h;
  h.Update("a");
  h.Update("bc");
  EXPECT_EQ(HexLower(h.Final()), Sha256Hex("abc"));
  h.Update("");
  EXPECT_EQ(HexLower(h.Final()), Sha256Hex(""));
}

TEST(Random, BytesDiffer) {
  auto a = RandomBytes(32), b = RandomBytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace nv::crypto
