// The ModSecurity pass: the literals of rules on credentials and the notes
// that quote what a rule saw.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "logmask/form_rows.h"
#include "logmask/internal.h"
#include "logmask/logmask.h"

namespace nv::logmask {
namespace {

using namespace rows;

// What ModSecurity saw in a body and wrote into its messages.
TEST(ModSecurityNotes, WhatARuleSawNeverLeaves) {
  const std::string s = kFormPlanted;
  ExpectRows({
      // What ModSecurity saw in an XML body: every text node, one after
      // the other, the password among them.
      {"ModSecurity note on the XML body", s,
       [s] {
         return Text(
             "Matched \"Operator `Rx' with parameter `x' against variable `XML:/*' "
             "(Value: `bob " +
             s + "' )");
       },
       false},
      // What ModSecurity saw in a body.
      {"ModSecurity matched data in a JSON body", s,
       [s] {
         return Text(
             "Message: Warning. Matched \"Operator `Rx' with parameter `x' against variable "
             "`ARGS:q' (Value: `hello' ) [data \"Matched Data: x found within REQUEST_BODY: "
             "{user: bob, pw: " +
             s + "}\"]");
       },
       false},
      {"ModSecurity note on an unnamed argument", s,
       [s] { return Text("against variable `ARGS:q' (Value: `" + s + "' )"); }, false},
  });
}

}  // namespace
}  // namespace nv::logmask
