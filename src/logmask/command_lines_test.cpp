// The command-line pass: flags with a secret name, the one-letter flags of
// the programs that take a password so, and the programs whose password is
// one of their words.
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

// The one-letter password flags, each read by the program that takes it so.
TEST(CommandLines, PasswordFlagsOfProgramsNeverLeave) {
  const std::string s = kFormPlanted;
  ExpectRows({
      // The password flags of other programs, each read by its program.
      {"redis-cli -a", kFormPlanted, [s] { return Text("redis-cli -h cache -a " + s + " ping"); }},
      {"ldapsearch -w", kFormPlanted,
       [s] { return Text("ldapsearch -x -D cn=admin,dc=ex -w " + s + " -b dc=ex"); }},
      {"ldapwhoami -w attached", kFormPlanted, [s] { return Text("ldapwhoami -x -w" + s); }},
      {"openssl enc -k", kFormPlanted,
       [s] { return Text("openssl enc -aes-256-cbc -k " + s + " -in a"); }},
      {"zip -P", kFormPlanted, [s] { return Text("zip -r -P " + s + " backup.zip /srv"); }},
      {"7z -p attached", kFormPlanted, [s] { return Text("7z a -p" + s + " backup.7z /srv"); }},
      {"mosquitto_pub -P", kFormPlanted,
       [s] { return Text("mosquitto_pub -h broker -u bob -P " + s + " -t t -m hi"); }},
      {"smbclient -U user%password", kFormPlanted,
       [s] { return Text("smbclient //srv/share -U bob%" + s); }},
      {"lftp -u user,password", kFormPlanted,
       [s] { return Text("lftp -u bob," + s + " ftp.example"); }},
      {"openssl passwd with a salt", kFormPlanted,
       [s] { return Text("openssl passwd -6 -salt xyz " + s); }},
      {"mysqladmin password before another command", kFormPlanted,
       [s] { return Text("mysqladmin -u root password " + s + " && echo ok"); }},
  });
}

// Passwords that are one of a command's words, by the program's own rule.
TEST(CommandLines, PositionalPasswordsNeverLeave) {
  const std::string s = kFormPlanted;
  ExpectRows({
      // Passwords as positional arguments.
      {"htpasswd -b in a command line", s,
       [s] { return Text("htpasswd -b /etc/nginx/.htpasswd bob " + s); }, false},
      {"htpasswd -b as an argument vector", s,
       [s] {
         return OutgoingText(R"({"argv":["htpasswd","-b","/etc/nginx/.htpasswd","bob",")" + s +
                             "\"]}");
       },
       false},
      // Passwords among a command's words.
      {"htpasswd -nb", s, [s] { return Text("htpasswd -nb bob " + s); }, false},
      {"htpasswd -bc with sudo and a path", s,
       [s] { return Text("sudo /usr/bin/htpasswd -bcB /etc/nginx/.htpasswd bob '" + s + "'"); },
       false},
      {"htpasswd -nb as an argument vector", s,
       [s] { return OutgoingText(R"({"argv":["htpasswd","-nb","bob",")" + s + "\"]}"); }, false},
      {"chpasswd fed by echo", s, [s] { return Text("echo 'bob:" + s + "' | chpasswd"); }, false},
      {"chpasswd fed by a here-string", s,
       [s] { return Text("sudo chpasswd <<< \"bob:" + s + "\""); }, false},
      {"openssl -pass pass:", s, [s] { return Text("openssl enc -aes256 -pass pass:" + s); },
       false},
      {"openssl -passin pass:", s, [s] { return Text("openssl rsa -in k.pem -passin pass:" + s); },
       false},
      {"long password flag", s, [s] { return Text("tool --password " + s + " --verbose"); }, false},
      {"mysql -p attached", s, [s] { return Text("mysql -uroot -p" + s + " app"); }, false},
  });
}

}  // namespace
}  // namespace nv::logmask
