// Shared by the section tests.
#pragma once

#include "base/exec.h"
#include "base/exec_fake.h"

namespace nv::nodeops {

// The answer to a run a test did not script: a failure, so a program the
// test did not expect shows in the section instead of passing unseen.
inline const exec::Output kUnscripted = exec::FakeRunner::Exited(1);

}  // namespace nv::nodeops
