// MySQLAccessor: user accounts.

#include "core/internal/storage/mariadb_accessor_reads.h"

namespace zorian::storage {

using namespace model;
using tables::kUsers;

Result<User> MySQLAccessor::GetUserByUsername(const std::string& login) {
  return row(kUsers, "WHERE login = ?", {login});
}

Result<std::vector<User>> MySQLAccessor::GetAllUsers() { return rows(kUsers); }

// Each ? is matched by position, so the value list has to keep the order of the column list. The
// password column receives PasswordHash.
Status MySQLAccessor::AddUser(const User& u) {
  return run("INSERT INTO `user` (login, name, email, password, admin) VALUES (?, ?, ?, ?, ?)",
             {u.Username, u.Name, OptionalParam(u.Email), u.PasswordHash, u.IsAdmin});
}

// The row is found by its old login, so the login itself can change.
Status MySQLAccessor::UpdateUser(const std::string& login, const User& u) {
  // The new login is bound first and the old one last; swapping them would look for the row under
  // its new name.
  return run(
      "UPDATE `user` SET login = ?, name = ?, email = ?, password = ?, admin = ? WHERE login = ?",
      {u.Username, u.Name, OptionalParam(u.Email), u.PasswordHash, u.IsAdmin, login});
}

Status MySQLAccessor::DeleteUserByUsername(const std::string& login) {
  // Binding the login as a parameter keeps quotes in it from changing the statement.
  return run("DELETE FROM `user` WHERE login = ?", {login});
}

}  // namespace zorian::storage
