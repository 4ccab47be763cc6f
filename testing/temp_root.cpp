#include "testing/temp_root.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "base/files.h"
#include "base/text.h"

namespace nv::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string base = nv::Getenv("TMPDIR");
  if (base.empty()) base = "/tmp";
  std::string tmpl = base + "/nvtest-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string TempDir::Sub(std::string_view rel) const { return nv::JoinPath({path_, rel}); }

std::string TempDir::Write(std::string_view rel, std::string_view bytes, unsigned mode) const {
  std::string p = Sub(rel);
  auto dir = p.substr(0, p.rfind('/'));
  if (!nv::MkdirAll(dir, 0755)) throw std::runtime_error("mkdir " + dir);
  if (!nv::WriteFileInPlace(p, bytes, mode)) throw std::runtime_error("write " + p);
  ::chmod(p.c_str(), mode);
  return p;
}

TempRoot::TempRoot() {
  if (const char* v = std::getenv("NV_ETC_DIR")) had_etc_ = true, old_etc_ = v;
  if (const char* v = std::getenv("NV_VAR_DIR")) had_var_ = true, old_var_ = v;
  fs::create_directories(etc());
  fs::create_directories(var());
  ::setenv("NV_ETC_DIR", etc().c_str(), 1);
  ::setenv("NV_VAR_DIR", var().c_str(), 1);
}

TempRoot::~TempRoot() {
  if (had_etc_) ::setenv("NV_ETC_DIR", old_etc_.c_str(), 1); else ::unsetenv("NV_ETC_DIR");
  if (had_var_) ::setenv("NV_VAR_DIR", old_var_.c_str(), 1); else ::unsetenv("NV_VAR_DIR");
}

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
  if (const char* v = std::getenv(name)) had_ = true, old_ = v;
  ::setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (had_) ::setenv(name_.c_str(), old_.c_str(), 1); else ::unsetenv(name_.c_str());
}

}  // namespace nv::testing
