// Backups of files that a vhost-control apply would replace. Declared for the
// service's dependency set; nothing calls it yet.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace nv::vhostctl::backup {

using Category = std::string;

struct Item {
  std::string Path;
  backup::Category Category;
};

struct Record {
  std::string Path;
  std::string BackupPath;
  bool ExistedBefore = false;
  backup::Category Category;
};

class Store {
 public:
  virtual ~Store() = default;
  virtual Status Rollback(const Context& ctx, const std::vector<Record>& records) = 0;
  virtual Result<std::vector<Record>> Snapshot(const Context& ctx,
                                               const std::vector<Item>& items) = 0;
};

// Keeps nothing: no records, nothing to roll back.
class NopStore : public Store {
 public:
  Status Rollback(const Context&, const std::vector<Record>&) override { return {}; }
  Result<std::vector<Record>> Snapshot(const Context&, const std::vector<Item>&) override {
    return std::vector<Record>{};
  }
};

inline void to_json(json::OrderedJson& j, const Item& v) {
  j = json::OrderedJson{{"path", v.Path}, {"category", v.Category}};
}
inline void to_json(json::OrderedJson& j, const Record& v) {
  j = json::OrderedJson{{"path", v.Path},
                        {"backup_path", v.BackupPath},
                        {"existed_before", v.ExistedBefore},
                        {"category", v.Category}};
}

}  // namespace nv::vhostctl::backup
