// A temporary directory tree for a test, removed when the object goes away.
#pragma once

#include <string>
#include <string_view>

namespace nv::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path joined with rel.
  std::string Sub(std::string_view rel) const;
  // Writes a file (parents created) and returns its path.
  std::string Write(std::string_view rel, std::string_view bytes, unsigned mode = 0644) const;

 private:
  std::string path_;
};

// A node root: etc/ and var/ under a temporary directory, with NV_ETC_DIR and
// NV_VAR_DIR pointing there for the object's life (restored afterwards).
class TempRoot : public TempDir {
 public:
  TempRoot();
  ~TempRoot();
  std::string etc() const { return Sub("etc"); }
  std::string var() const { return Sub("var"); }

 private:
  std::string old_etc_, old_var_;
  bool had_etc_ = false, had_var_ = false;
};

// Sets an environment variable for a scope and restores the old value.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_, old_;
  bool had_ = false;
};

}  // namespace nv::testing
