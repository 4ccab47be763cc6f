// Feed documents and address texts from outside: the restore-text parser
// and the one address parser it reads entries with. Whatever a document
// gives is a normalised list within the bound whose every entry reads back
// to itself; whatever text parses as a network writes back to text that
// reads the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/netaddr.h"
#include "ipfeeds/feed_lists.h"
#include "ipfeeds/restore.h"

namespace {

void Require(bool ok) {
  if (!ok) std::abort();
}

template <std::size_t N>
void CheckList(const nv::ipfeeds::Entries<N>& list) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    const std::string text = list.Text(i);
    auto back = nv::ParsePrefix(text);
    Require(back.has_value());
    Require(back->IsV4() == (N == 4));
    if (list.form() == nv::ipfeeds::EntryForm::kNetwork) Require(*back == list.At(i));
    if (i == 0) continue;
    // Strictly ascending, and no network inside the one before it.
    const nv::IPPrefix prev = list.At(i - 1), cur = list.At(i);
    Require(prev.addr.bytes < cur.addr.bytes ||
            (prev.addr.bytes == cur.addr.bytes && prev.bits < cur.bits));
    Require(!prev.Contains(cur));
  }
  (void)list.Coverage();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto p = nv::ParsePrefix(text)) {
    Require(nv::ParsePrefix(nv::FormatPrefix(*p)) == p);
    Require(nv::ParsePrefix(nv::FormatPrefixShort(*p)) == p);
    Require(p->Contains(*p));
  }

  constexpr std::size_t kBound = 64;
  for (auto form : {nv::ipfeeds::EntryForm::kNetwork, nv::ipfeeds::EntryForm::kAddress}) {
    auto r = nv::ipfeeds::ParseRestore(text, form, "fuzz", kBound);
    if (!r) continue;
    Require(r->lists.size() <= kBound);
    CheckList(r->lists.v4);
    CheckList(r->lists.v6);
    (void)nv::ipfeeds::JudgeFeed({kBound, 1u << 24, std::uint64_t{1} << 48}, "fuzz", "f",
                                 r->lists);
  }
  return 0;
}
