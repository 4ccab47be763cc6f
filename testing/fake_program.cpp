#include "testing/fake_program.h"

namespace nv::testing {

FakeBin::FakeBin() {}
FakeBin::~FakeBin() {}
void FakeBin::Add(std::string_view, const FakeAnswer&, bool) {}
void FakeBin::AddSequence(std::string_view, const std::vector<FakeAnswer>&, bool) {}
std::vector<std::vector<std::string>> FakeBin::Calls(std::string_view) const { return {}; }
std::string FakeBin::Stdin(std::string_view, std::size_t) const { return {}; }
std::string FakeBin::Path(std::string_view name) const { return dir_.Sub(name); }
std::vector<std::vector<std::string>> ParseFakeCalls(std::string_view) { return {}; }

}  // namespace nv::testing
